// A window to drag files from, as a file manager offers them: tests press the mouse on it,
// move onto the launcher's window and let go (xdotool, XTEST), so that the drop goes
// through the display's real drag-and-drop protocol.
//
//   tarnwick-drag-source <title> <file>...
//
// The window, titled <title>, is a small square whose whole area drags the named files
// as one file list, the way the toolkit offers them to other programs (a URI list among
// its formats), built with the same toolkit as the launcher. It stays open until it is
// closed or killed.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

struct Source {
  int argc;
  char** argv;
};

#if defined(TARNWICK_GTK4)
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

void offer_files(GtkWidget* area, Source* source) {
  GtkDragSource* drag = gtk_drag_source_new();
  gtk_drag_source_set_actions(drag, GDK_ACTION_COPY);
  g_signal_connect(drag, "prepare", G_CALLBACK(on_prepare_cb), source);
  gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(drag));
}

void show_in(GtkWindow* window, GtkWidget* area) {
  gtk_window_set_child(window, area);
  gtk_window_present(window);
}
#else
void on_drag_data_get_cb(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user_data) {
  const auto* source = static_cast<const Source*>(user_data);
  GPtrArray* uris = g_ptr_array_new_with_free_func(g_free);
  for (int i = 2; i < source->argc; ++i) g_ptr_array_add(uris, g_filename_to_uri(source->argv[i], nullptr, nullptr));
  g_ptr_array_add(uris, nullptr);
  gtk_selection_data_set_uris(data, reinterpret_cast<char**>(uris->pdata));
  g_ptr_array_unref(uris);
}

void offer_files(GtkWidget* area, Source* source) {
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get_cb), source);
}

void show_in(GtkWindow* window, GtkWidget* area) {
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}
#endif

void on_activate_cb(GtkApplication* app, gpointer data) {
  auto* source = static_cast<Source*>(data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), source->argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* label = gtk_label_new("files");
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_set_vexpand(label, TRUE);
#if defined(TARNWICK_GTK4)
  GtkWidget* area = label;
#else
  // A label has no window of its own to take the pointer; an event box gives it one.
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), label);
#endif
  offer_files(area, source);
  show_in(GTK_WINDOW(window), area);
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
