// The GTK 4 side of the window's icon and app id.
// Before the window system's own headers, whose macros (None, Status, Bool) would
// clash with the toolkit's and the engine's.
#include "../toolkit.hpp"

#include <gdk/wayland/gdkwayland.h>
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

namespace shell::detail::toolkit {

void set_window_icon(GtkWindow* window, const Image& icon) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return;
  const std::size_t pixels = std::size_t(icon.width) * icon.height;
  if (icon.rgba.size() != pixels * 4) return;

  // _NET_WM_ICON is width, height, then one ARGB value per pixel; Xlib wants each
  // 32-bit item in a long.
  std::vector<unsigned long> data;
  data.reserve(2 + pixels);
  data.push_back(icon.width);
  data.push_back(icon.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto* p = &icon.rgba[i * 4];
    data.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  Window xid = gdk_x11_surface_get_xid(surface);
  Atom property = XInternAtom(display, "_NET_WM_ICON", False);
  XChangeProperty(display, xid, property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

namespace {

void on_map_cb(GtkWidget* widget, gpointer data) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (surface == nullptr || !GDK_IS_WAYLAND_TOPLEVEL(surface)) return;
  gdk_wayland_toplevel_set_application_id(GDK_TOPLEVEL(surface), static_cast<const char*>(data));
}

}  // namespace

void set_app_id(GtkWindow* window, const std::string& app_id) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  // On X11 GTK publishes the id itself, and the window's class comes from the program
  // name; only a Wayland toplevel needs it.
  if (surface == nullptr || !GDK_IS_WAYLAND_TOPLEVEL(surface)) return;
  // GTK sends the application id as the toplevel's app id only when the application is
  // registered on a session bus; without one it sends the program name, and a dock then
  // finds no desktop entry of that name. GTK takes an id only for a toplevel that the
  // compositor already knows, which it does from the window's map on (the class handler
  // presents the surface before handlers connected here run), and the id then goes out
  // before the window's first frame.
  g_signal_connect_data(window, "map", G_CALLBACK(on_map_cb), g_strdup(app_id.c_str()),
                        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
}

}  // namespace shell::detail::toolkit
