#include <gdk/wayland/gdkwayland.h>
#include <gtk/gtk.h>

#include "native.hpp"

namespace shell::detail {
namespace {

void on_map_cb(GtkWidget* widget, gpointer data) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (surface == nullptr || !GDK_IS_WAYLAND_TOPLEVEL(surface)) return;
  gdk_wayland_toplevel_set_application_id(GDK_TOPLEVEL(surface), static_cast<const char*>(data));
}

}  // namespace

void set_native_app_id(GtkWindow* window, const std::string& app_id) {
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

}  // namespace shell::detail
