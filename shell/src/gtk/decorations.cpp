#include "decorations.hpp"

#include <gtk/gtk.h>

namespace shell::detail {

DecorationExtent decoration_extent(GtkWindow* window) {
  // What the decorations take is what the window asks for beyond its child; GTK has
  // decided on them by the time the window is realized.
  GtkWidget* child = gtk_window_get_child(window);
  if (child == nullptr) return {};
  int window_width = 0, window_height = 0, child_width = 0, child_height = 0;
  gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_HORIZONTAL, -1, &window_width, nullptr, nullptr, nullptr);
  gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_VERTICAL, -1, &window_height, nullptr, nullptr, nullptr);
  gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &child_width, nullptr, nullptr, nullptr);
  gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, -1, &child_height, nullptr, nullptr, nullptr);
  return {window_width > child_width ? window_width - child_width : 0,
          window_height > child_height ? window_height - child_height : 0};
}

void make_room_for_decorations(GtkWindow* window) {
  // GTK 4 counts a title bar that it draws itself as part of the window's default
  // size. It draws one wherever the window system leaves decorations to the client, as
  // Wayland compositors without server-side decorations do (on a bare X server it draws
  // none, and nothing changes here). The configured size is the page's, so the title
  // bar comes on top.
  const DecorationExtent extra = decoration_extent(window);
  if (extra.width == 0 && extra.height == 0) return;
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  // A default size of -1 leaves the size to the content; there is nothing to grow.
  if (width > 0) width += extra.width;
  if (height > 0) height += extra.height;
  gtk_window_set_default_size(window, width, height);
}

}  // namespace shell::detail
