// The page bridge: messages from a window's pages in, replies and events out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "state.hpp"

namespace shell::detail {

// The script world of the bridge between the shell's own pages and the native side
// (shell/js/bridge.js); no script of a page runs in it.
inline constexpr const char* BRIDGE_WORLD = "shell-bridge";

// The content manager for a new window's web view: the global script interface, and
// the message handler that checks, decodes and runs the pages' commands through
// AppCore::run_command. Its handler is owned by the window. Event-loop thread.
GObjectPtr<WebKitUserContentManager> make_page_bridge(AppCore& app, const std::shared_ptr<WindowCore>& window);

// Runs a script in the window's page, on the event loop, unless a navigation replaced
// the page that was showing (`page`) when the work was posted. Any thread.
void run_in_page(std::weak_ptr<WindowCore> window, std::uint64_t page, std::string script);

}  // namespace shell::detail
