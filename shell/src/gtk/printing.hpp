// Printing the window's page: the toolkit's print dialog, shown without a loop of its own.
#pragma once

#include <memory>

#include "state.hpp"

namespace shell::detail {

// Shows the print dialog for the window's page (Ctrl+P). Event-loop thread.
void print_page(WindowCore& window);

// Answers the page's own print requests (window.print(), a print button) with the same
// dialog. Event-loop thread, once, when the window and its view exist.
void watch_print_requests(const std::shared_ptr<WindowCore>& window);

}  // namespace shell::detail
