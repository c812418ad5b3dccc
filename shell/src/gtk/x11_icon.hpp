// A window's icon as X11 takes it, for both toolkits' sides: GTK 4 takes icons by theme
// name only, and GTK 3 leaves out icons as large as the application's.
#pragma once

#include "shell/shell.hpp"

// Xlib's Display, declared here so that its headers, whose macros (None, Status, Bool)
// clash with ordinary code, stay in the file that sets the icon.
typedef struct _XDisplay Display;

namespace shell::detail {

// Sets the `_NET_WM_ICON` property of the X11 window `xid` to the icon's pixels; does
// nothing for an icon whose pixels do not match its size.
void set_x11_icon(Display* display, unsigned long xid, const Image& icon);

}  // namespace shell::detail
