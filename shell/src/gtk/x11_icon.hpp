// A window's icon as X11 takes it, for both toolkits' sides: GTK 4 takes icons by theme
// name only, and GTK 3 leaves out icons as large as the application's.
#pragma once

// Xlib's macros (None, Status, Bool) clash with ordinary code: include this after the
// toolkit's and the engine's headers, in the files that set the icon only.
#include <X11/Xlib.h>

#include "shell/shell.hpp"

namespace shell::detail {

// Sets the `_NET_WM_ICON` property of the X11 window `xid` to the icon's pixels; does
// nothing for an icon whose pixels do not match its size.
void set_x11_icon(Display* display, unsigned long xid, const Image& icon);

}  // namespace shell::detail
