// The engine draws a window's page in a process of its own. When that process ends (a
// crash, or the engine ending it for using more memory than it allows a page), the view
// keeps its last frame, which looks alive and answers nothing. The window shows instead
// why the page stopped, with a button that loads it again.
#pragma once

#include <memory>
#include <string>

#include "state.hpp"

namespace shell::detail {

// Connects the handler for the end of the page's process to the window's view.
// Event-loop thread, once.
void watch_page_process(const std::shared_ptr<WindowCore>& window);

// The window's page for a page whose process ended at `uri`; `out_of_memory` tells the
// engine's memory limit from a crash. Its Reload button loads `uri` again.
std::string page_stopped_page(const std::string& product, const std::string& uri, bool out_of_memory);

}  // namespace shell::detail
