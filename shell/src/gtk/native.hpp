// Pieces of the GTK backend that need the windowing system's own headers, kept apart
// because those headers define macros (None, Status, Bool) that clash with ordinary code.
#pragma once

#include "shell/config.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell::detail {

// Gives the window the configured icon from its compiled-in pixels. GTK 4 only takes
// icons by theme name, which an application run from its build tree or a plain prefix
// may not have installed; on X11 the pixels are set directly.
void set_native_window_icon(GtkWindow* window, const Image& icon);

}  // namespace shell::detail
