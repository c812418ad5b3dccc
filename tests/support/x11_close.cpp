// tarnwick-x11-close <title> [timeout-ms]
//
// Asks the top-level window whose title is <title> to close, the way a window manager
// does when the user clicks the close button: a WM_DELETE_WINDOW client message. Tests
// run under a bare X server without a window manager, so nothing else can send it.
// Waits up to timeout-ms (default 10000) for such a window to be shown. Exits 0 once the
// message is sent, 1 when no such window showed up, 2 on bad usage or no display.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "x11_close_request.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string window_title(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8_string, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// A window that a user could close: shown, and taking part in the WM_DELETE_WINDOW
// protocol. (A toolkit's hidden client-leader window may carry the same title.)
bool closable(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == delete_window;
    XFree(protocols);
  }
  return found;
}

// Depth-first search below `root` for a closable window with the title.
Window find_window(Display* display, Window root, const std::string& wanted) {
  if (window_title(display, root) == wanted && closable(display, root)) return root;
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], wanted);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: %s <title> [timeout-ms]\n", argv[0]);
    return 2;
  }
  std::string title = argv[1];
  auto timeout = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 10000);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    (void)std::fprintf(stderr, "tarnwick-x11-close: cannot open display\n");
    return 2;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Window window = 0;
  while ((window = find_window(display, DefaultRootWindow(display), title)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)std::fprintf(stderr, "tarnwick-x11-close: no window titled '%s'\n", title.c_str());
      XCloseDisplay(display);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  send_close_request(display, window);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
