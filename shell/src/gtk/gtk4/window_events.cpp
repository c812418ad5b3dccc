// The GTK 4 side of a window's events: its close request, size, realization and the
// files dropped on it.
#include "../toolkit.hpp"

namespace shell::detail::toolkit {
namespace {

gboolean on_close_request_cb(GtkWindow*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live) return FALSE;
  return close_requested(live) ? FALSE : TRUE;
}

void on_size_changed_cb(GObject* object, GParamSpec*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live) return;
  resized(live, Size{gtk_widget_get_width(GTK_WIDGET(object)), gtk_widget_get_height(GTK_WIDGET(object))});
}

void on_realize_cb(GtkWidget* widget, gpointer data) {
  LiveWindow live = live_window(data);
  if (live) realized(live, GTK_WINDOW(widget));
}

// Handlers run before the toolkit's own unrealize, while it still has the window's size
// and state.
void on_unrealize_cb(GtkWidget* widget, gpointer data) {
  LiveWindow live = live_window(data);
  if (live) unrealized(live, GTK_WINDOW(widget));
}

gboolean on_drop_cb(GtkDropTarget*, const GValue* value, double x, double y, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
  std::vector<std::string> paths;
  GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
  for (GSList* item = files; item != nullptr; item = item->next) {
    // Only files with a local path can be named by one; others are left out.
    if (char* path = g_file_get_path(G_FILE(item->data))) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free(files);
  files_dropped(live, std::move(paths), x, y);
  return TRUE;
}

}  // namespace

void watch_window(const std::shared_ptr<WindowCore>& window) {
  GtkWindow* gtk_window = window->window.get();
  connect_to_window(gtk_window, "close-request", on_close_request_cb, window);
  connect_to_window(gtk_window, "notify::default-width", on_size_changed_cb, window);
  connect_to_window(gtk_window, "notify::default-height", on_size_changed_cb, window);
  connect_to_window(gtk_window, "realize", on_realize_cb, window);
  connect_to_window(gtk_window, "unrealize", on_unrealize_cb, window);
  // On the window in the capture phase, the drop target sees a drop before the web
  // view's own target would.
  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
  connect_to_window(drop, "drop", on_drop_cb, window);
  gtk_widget_add_controller(GTK_WIDGET(gtk_window), GTK_EVENT_CONTROLLER(drop));
}

}  // namespace shell::detail::toolkit
