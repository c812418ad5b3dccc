// The GTK 3 side of the window's icon and app id.
//
// Before the window system's own headers, whose macros (None, Status, Bool) would clash
// with the toolkit's and the engine's.
#include "../toolkit.hpp"
#include "../x11_icon.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

#include <string>

#include "gtk3.hpp"

namespace shell::detail::toolkit {

void set_window_icon(GtkWindow* window, const Image& icon) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return;
  set_x11_icon(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), icon);
}

void set_app_id(GtkWindow* window, const std::string& app_id) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // On X11 the window's class comes from the program name, and the desktop entry says
  // which class is its own; only a Wayland toplevel needs the id. GTK 3 sends the
  // application id itself only when the application is registered on a session bus.
  if (native == nullptr || !GDK_IS_WAYLAND_WINDOW(native)) return;
  gdk_wayland_window_set_application_id(native, app_id.c_str());
}

void name_client_leader(const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* leader = gdk_display_get_default_group(display);
  if (leader == nullptr) return;
  std::string res_name = name;
  std::string res_class = name;
  XClassHint hint{res_name.data(), res_class.data()};
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(leader), &hint);
}

}  // namespace shell::detail::toolkit
