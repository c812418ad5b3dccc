// A window to drag files from, as a file manager offers them: tests press the mouse on it,
// move onto the launcher's window and let go (xdotool, XTEST), so that the drop goes
// through the display's real drag-and-drop protocol.
//
//   tarnwick-drag-source <title> <file>...
//
// The window, titled <title>, is a small square whose whole area drags the named files
// as one file list, the way the toolkit offers them to other programs (a URI list among
// its formats). It stays open until it is closed or killed.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

struct Source {
  int argc;
  char** argv;
};

GdkContentProvider* on_prepare_cb(GtkDragSource*, double, double, gpointer data) {
  const auto* source = static_cast<const Source*>(data);
  GSList* files = nullptr;
  for (int i = 2; i < source->argc; ++i) files = g_slist_append(files, g_file_new_for_path(source->argv[i]));
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GDK_TYPE_FILE_LIST);
  g_value_take_boxed(&value, gdk_file_list_new_from_list(files));
  g_slist_free_full(files, g_object_unref);
  GdkContentProvider* provider = gdk_content_provider_new_for_value(&value);
  g_value_unset(&value);
  return provider;
}

void on_activate_cb(GtkApplication* app, gpointer data) {
  const auto* source = static_cast<const Source*>(data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), source->argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* area = gtk_label_new("files");
  gtk_widget_set_hexpand(area, TRUE);
  gtk_widget_set_vexpand(area, TRUE);
  GtkDragSource* drag = gtk_drag_source_new();
  gtk_drag_source_set_actions(drag, GDK_ACTION_COPY);
  g_signal_connect(drag, "prepare", G_CALLBACK(on_prepare_cb), data);
  gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(drag));
  gtk_window_set_child(GTK_WINDOW(window), area);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fprintf(stderr, "usage: %s <title> <file>...\n", argv[0]);
    return 2;
  }
  Source source{argc, argv};
  // No application id: several of these may run at once, each on a display of its own.
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate_cb), &source);
  // The toolkit must not read the files as its own command-line arguments.
  char* own_argv[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, own_argv);
  g_object_unref(app);
  return status;
}
