// The GTK 3 side of a window's events: its close request, size, realization and the
// files dropped on it.
#include "../toolkit.hpp"

#include "gtk3.hpp"

namespace shell::detail::toolkit {
namespace {

gboolean on_delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live) return FALSE;
  return close_requested(live) ? FALSE : TRUE;
}

// The size is taken from every configure event, in order with the window's other events:
// a close that follows a resize at once still finds the new size.
gboolean on_configure_cb(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = GTK_WINDOW(widget);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  if (!is_maximized(window) && !is_fullscreen(window)) {
    g_object_set_data_full(G_OBJECT(window), NORMAL_SIZE_KEY, new Size{width, height},
                           [](gpointer size) { delete static_cast<Size*>(size); });
  }
  if (LiveWindow live = live_window(data)) resized(live, Size{width, height});
  return FALSE;
}

void on_realize_cb(GtkWidget* widget, gpointer data) {
  LiveWindow live = live_window(data);
  if (live) realized(live, GTK_WINDOW(widget));
}

// A Wayland toplevel takes its app id once the compositor knows it, which it does from
// the window's map on.
void on_map_cb(GtkWidget* widget, gpointer data) {
  LiveWindow live = live_window(data);
  if (live) set_app_id(GTK_WINDOW(widget), live.app->identifier);
}

// Handlers run before the toolkit's own unrealize, while it still has the window's size
// and state.
void on_unrealize_cb(GtkWidget* widget, gpointer data) {
  LiveWindow live = live_window(data);
  if (live) unrealized(live, GTK_WINDOW(widget));
}

// Files come as a list of addresses; only a drag that offers one is the shell's.
constexpr const char* URI_LIST = "text/uri-list";
// Marks a drag whose drop the shell has taken.
constexpr const char* DROP_KEY = "shell-drop";

bool offers_files(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (gdk_atom_intern_static_string(URI_LIST) == GDK_POINTER_TO_ATOM(target->data)) return true;
  }
  return false;
}

// The web view is a drop site of its own, under the pointer before the window is. The
// drag passes over the page as in a browser (the page sees it and says whether it would
// take it), and the shell takes the drop itself, before the view's own handlers: the
// view never opens one of the files in place of the application's page.
gboolean on_drag_drop_cb(GtkWidget* view, GdkDragContext* context, int, int, guint time, gpointer) {
  if (!offers_files(context)) return FALSE;
  g_signal_stop_emission_by_name(view, "drag-drop");
  // The view asks for the data too, as the drag passes over the page; only the data
  // asked for here is the drop's.
  g_object_set_data(G_OBJECT(context), DROP_KEY, GINT_TO_POINTER(1));
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string(URI_LIST), time);
  return TRUE;
}

void on_drag_data_received_cb(GtkWidget* view, GdkDragContext* context, int x, int y, GtkSelectionData* data,
                              guint, guint time, gpointer window_data) {
  if (g_object_get_data(G_OBJECT(context), DROP_KEY) == nullptr) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> paths;
  if (char** uris = gtk_selection_data_get_uris(data)) {
    for (char** uri = uris; *uri != nullptr; ++uri) {
      // Only files with a local path can be named by one; others are left out.
      if (char* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  LiveWindow live = live_window(window_data);
  if (!live || !live.window->window) return;
  // The shared code takes the point in the window's coordinates.
  double window_x = x;
  double window_y = y;
  translate_point(view, GTK_WIDGET(live.window->window.get()), x, y, &window_x, &window_y);
  files_dropped(live, std::move(paths), window_x, window_y);
}

}  // namespace

void watch_window(const std::shared_ptr<WindowCore>& window) {
  GtkWindow* gtk_window = window->window.get();
  connect_to_window(gtk_window, "delete-event", on_delete_event_cb, window);
  connect_to_window(gtk_window, "configure-event", on_configure_cb, window);
  connect_to_window(gtk_window, "realize", on_realize_cb, window);
  connect_to_window(gtk_window, "map", on_map_cb, window);
  connect_to_window(gtk_window, "unrealize", on_unrealize_cb, window);
  GtkWidget* view = GTK_WIDGET(window->view.get());
  connect_to_window(view, "drag-drop", on_drag_drop_cb, window);
  connect_to_window(view, "drag-data-received", on_drag_data_received_cb, window);
}

}  // namespace shell::detail::toolkit
