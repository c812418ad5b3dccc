// The keys a desktop application answers to (reload, zoom, quit, find, print, full
// screen, back and forward) and the page's script dialogs shown as the application's own.
#pragma once

#include <string>

#include "state.hpp"

namespace shell::detail {

// Gives the window its keys and its web view the application's zoom level and script
// dialogs. Event-loop thread, once the window and its view exist.
void install_app_keys(AppCore& app, const std::shared_ptr<WindowCore>& window);

// The zoom level one step in `direction` (+1 larger, -1 smaller) from `level`, on the
// steps that browsers use; 0 gives the original size.
double next_zoom_level(double level, int direction);

}  // namespace shell::detail
