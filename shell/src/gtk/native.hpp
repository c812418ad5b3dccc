// Pieces of the GTK backend that need the windowing system's own headers, kept apart
// because those headers define macros (None, Status, Bool) that clash with ordinary code.
#pragma once

#include <string>

#include "shell/config.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell::detail {

// Gives the window the configured icon from its compiled-in pixels. GTK 4 only takes
// icons by theme name, which an application run from its build tree or a plain prefix
// may not have installed; on X11 the pixels are set directly.
void set_native_window_icon(GtkWindow* window, const Image& icon);

// Gives a Wayland window the application id as its app id, the name of the desktop
// entry, so that docks show the entry's name and icon for it. Does nothing on X11.
void set_native_app_id(GtkWindow* window, const std::string& app_id);

}  // namespace shell::detail
