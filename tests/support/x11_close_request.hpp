// The close request a window manager sends when the user clicks a window's close
// button: a WM_DELETE_WINDOW client message. Tests and the benchmark run under a bare X
// server without a window manager, so they send it themselves.
#pragma once

#include <X11/Xlib.h>

inline void send_close_request(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}
