// The GTK 3 side of the window's icon and app id.
//
// Before the window system's own headers, whose macros (None, Status, Bool) would clash
// with the toolkit's and the engine's.
#include "../toolkit.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <vector>

namespace shell::detail::toolkit {

void set_window_icon(GtkWindow* window, const Image& icon) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return;
  const std::size_t pixels = std::size_t(icon.width) * icon.height;
  if (icon.rgba.size() != pixels * 4) return;
  // _NET_WM_ICON is width, height, then one ARGB value per pixel; Xlib wants each
  // 32-bit item in a long. Set directly: GTK 3 leaves out icons as large as the
  // application's.
  std::vector<unsigned long> data;
  data.reserve(2 + pixels);
  data.push_back(icon.width);
  data.push_back(icon.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto* p = &icon.rgba[i * 4];
    data.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  Display* display = GDK_WINDOW_XDISPLAY(native);
  Atom property = XInternAtom(display, "_NET_WM_ICON", False);
  XChangeProperty(display, GDK_WINDOW_XID(native), property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void set_app_id(GtkWindow* window, const std::string& app_id) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // On X11 the window's class comes from the program name, and the desktop entry says
  // which class is its own; only a Wayland toplevel needs the id. GTK 3 sends the
  // application id itself only when the application is registered on a session bus.
  if (native == nullptr || !GDK_IS_WAYLAND_WINDOW(native)) return;
  gdk_wayland_window_set_application_id(native, app_id.c_str());
}

}  // namespace shell::detail::toolkit
