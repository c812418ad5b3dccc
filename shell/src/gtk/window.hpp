// Windows: creation from configuration, navigation, and the window's own signals.
#pragma once

#include <memory>
#include <string>

#include "state.hpp"

namespace shell::detail {

// Creates a window with its web view on the configured address and registers it with
// the application. Fails for a label that is taken or an address the shell does not
// load. The window is shown, if its configuration says so, only when `show` is true;
// show_window shows it later. Event-loop thread.
Result<std::shared_ptr<WindowCore>> create_window(AppCore& app, const WindowConfig& config, bool show = true);

// Shows a window that create_window left hidden. Event-loop thread.
void show_window(const std::shared_ptr<WindowCore>& window);

// Loads `url` into the window's web view. Event-loop thread.
void navigate(const std::shared_ptr<WindowCore>& window, const std::string& url);

}  // namespace shell::detail
