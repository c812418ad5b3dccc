// The web view's context menu (a right click on the page), fitted to a window that is
// the application's and not a browser.
#pragma once

#include <memory>

#include "state.hpp"

namespace shell::detail {

// Fits the context menu of the window's view: a link that leaves the window's own
// pages gets the browser's action in place of the engine's (which would load it inside
// the window), and the menu offers no link to a text highlight (an address of the
// window's own local origin, which means nothing outside the application). Event-loop
// thread; the window must have its view.
void fit_context_menu(const std::shared_ptr<WindowCore>& window);

}  // namespace shell::detail
