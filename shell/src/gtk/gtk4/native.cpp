// The GTK 4 side of the window's icon and app id.
// Before the window system's own headers, whose macros (None, Status, Bool) would
// clash with the toolkit's and the engine's.
#include "../toolkit.hpp"
#include "../x11_icon.hpp"

#include <gdk/wayland/gdkwayland.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace shell::detail::toolkit {

void set_window_icon(GtkWindow* window, const Image& icon) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return;
  set_x11_icon(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)), gdk_x11_surface_get_xid(surface), icon);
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
