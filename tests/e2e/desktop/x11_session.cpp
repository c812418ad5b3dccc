/*
 * Reads what the X server shows, for the tests: window titles from the UTF-8 _NET_WM_NAME
 * property, mapped children of the root window, and the keyboard focus traced up to its top-level
 * window. X11Session owns one display connection, and every query goes through display_.
 * take_focus maps a window of its own and then moves the focus to it.
 */
#include "x11_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tarnwick::testing {
namespace {

// Gives an empty string when the window has no UTF-8 _NET_WM_NAME; at most 1024 32-bit units (4096
// bytes) are read.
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
  }
  return title;
}

}  // namespace

// The deleter skips XCloseDisplay on a failed open, which leaves display_ null and connected()
// false.
X11Session::X11Session() : owner_(XOpenDisplay(nullptr), [](Display* display) { return display ? XCloseDisplay(display) : 0; }) {
  display_ = owner_.get();
}

std::vector<Window> X11Session::windows_titled(const std::string& prefix) const {
  std::vector<Window> found;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    // Override-redirect windows, such as menus and tooltips, are not top-level windows of an
    // application.
    if (attributes.override_redirect) continue;
    if (window_title(display_, children[i]).starts_with(prefix)) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

Window X11Session::toplevel_of(Window window) const {
  Window root = DefaultRootWindow(display_);
  // XGetInputFocus reports None or PointerRoot when no window has the focus, and both give None.
  while (window != None && window != root && window != PointerRoot) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return None;
    if (children != nullptr) XFree(children);
    // Climbs until the parent is the root; focus on a child of the launcher's window returns that
    // window.
    if (parent == root) return window;
    window = parent;
  }
  return None;
}

Window X11Session::focused_toplevel() const {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return toplevel_of(focus);
}

Window X11Session::take_focus() {
  Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(display_, window, "another application");
  XSelectInput(display_, window, StructureNotifyMask);
  XMapRaised(display_, window);
  // XSetInputFocus fails on a window that is not yet viewable, so this waits for its MapNotify.
  for (XEvent event; XNextEvent(display_, &event) == 0;) {
    if (event.type == MapNotify && event.xmap.window == window) break;
  }
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  // Flushes the focus change to the server before the caller checks it.
  XSync(display_, False);
  return window;
}

}  // namespace tarnwick::testing
