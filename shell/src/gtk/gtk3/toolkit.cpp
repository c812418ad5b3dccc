// The GTK 3 side of the toolkit seam: widgets and a window's size and state.
#include "../toolkit.hpp"

#include "gtk3.hpp"

namespace shell::detail::toolkit {

bool open_display(const PackageInfo&) { return gdk_init_check(nullptr, nullptr) != FALSE; }

bool init(const PackageInfo& package) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  // GTK 3 names the windows' class on X11 after the program, with a capital, and the
  // desktop entry names the class in lower case: the windows to come are named here, and
  // the client leader, made as the display opened, after them. (GTK 3's command-line
  // option for the class forgets the name when the display is opened on its own, and
  // then keeps it from being set again.)
  gdk_set_program_class(package.package_name.c_str());
  name_client_leader(package.package_name);
  return true;
}

void name_program(const PackageInfo& package) {
  g_set_prgname(package.package_name.c_str());
  g_set_application_name(package.product_name.c_str());
  gtk_window_set_default_icon_name(package.package_name.c_str());
}

void destroy_window(GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); }

GtkWidget* child_of(GtkWidget* container) { return GTK_IS_BIN(container) ? gtk_bin_get_child(GTK_BIN(container)) : nullptr; }

void set_content(GtkWindow* window, GtkWidget* content) {
  gtk_container_add(GTK_CONTAINER(window), content);
  gtk_widget_show(content);
}

// GTK 3 makes widgets hidden and GTK 4 shown; the shared code is written for the latter,
// so every widget is shown as it is added, and hidden afterwards where the code says so.
void add_child(GtkWidget* container, GtkWidget* child) {
  if (GTK_IS_BOX(container)) {
    gtk_box_pack_start(GTK_BOX(container), child, FALSE, FALSE, 0);
  } else {
    gtk_container_add(GTK_CONTAINER(container), child);
  }
  gtk_widget_show(child);
}

void add_overlay(GtkOverlay* overlay, GtkWidget* child, bool pass_pointer) {
  gtk_overlay_add_overlay(overlay, child);
  gtk_overlay_set_overlay_pass_through(overlay, child, pass_pointer ? TRUE : FALSE);
  gtk_widget_show(child);
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> children;
  if (!GTK_IS_CONTAINER(container)) return children;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* item = list; item != nullptr; item = item->next) children.push_back(GTK_WIDGET(item->data));
  g_list_free(list);
  return children;
}

void remove_child(GtkWidget* container, GtkWidget* child) { gtk_container_remove(GTK_CONTAINER(container), child); }

void add_style_class(GtkWidget* widget, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

void remove_style_class(GtkWidget* widget, const char* name) {
  gtk_style_context_remove_class(gtk_widget_get_style_context(widget), name);
}

void add_display_style(GtkWidget* widget, const std::string& css) {
  GdkScreen* screen = gtk_widget_get_screen(widget);
  // The mark lives and dies with the screen, so a display opened later at the same
  // address gets its own rule.
  const std::string mark = "shell-style:" + css;
  if (g_object_get_data(G_OBJECT(screen), mark.c_str()) != nullptr) return;
  g_object_set_data(G_OBJECT(screen), mark.c_str(), GINT_TO_POINTER(1));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);  // the screen keeps its own reference
}

GtkWidget* icon_button(const char* icon_name) { return gtk_button_new_from_icon_name(icon_name, GTK_ICON_SIZE_BUTTON); }

void wrap_anywhere(GtkLabel* label) {
  gtk_label_set_line_wrap(label, TRUE);
  gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
}

bool focus_within(GtkWidget* widget) {
  GtkWindow* window = window_of(widget);
  GtkWidget* focus = window != nullptr ? gtk_window_get_focus(window) : nullptr;
  return focus != nullptr && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// GTK 3 tells where the pointer is at any moment, so there is nothing to track.
void track_pointer(GtkWidget*) {}

bool pointer_within(GtkWidget* widget) {
  if (!gtk_widget_get_mapped(widget)) return false;
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  if (window == nullptr || pointer == nullptr) return false;
  int x = 0;
  int y = 0;
  // In the coordinates of the widget's window, in which a widget without a window of
  // its own has its allocation.
  gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
  GtkAllocation area{};
  gtk_widget_get_allocation(widget, &area);
  if (gtk_widget_get_has_window(widget)) area.x = area.y = 0;
  return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

GtkWindow* window_of(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return top != nullptr && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

bool translate_point(GtkWidget* from, GtkWidget* to, double x, double y, double* out_x, double* out_y) {
  int to_x = 0;
  int to_y = 0;
  if (!gtk_widget_translate_coordinates(from, to, static_cast<int>(x), static_cast<int>(y), &to_x, &to_y)) return false;
  *out_x = to_x;
  *out_y = to_y;
  return true;
}

std::string entry_text(GtkWidget* entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }

void set_entry_text(GtkWidget* entry, const std::string& text) { gtk_entry_set_text(GTK_ENTRY(entry), text.c_str()); }

GtkWidget* search_entry() { return gtk_search_entry_new(); }

void set_entry_width(GtkWidget* entry, int characters) { gtk_entry_set_width_chars(GTK_ENTRY(entry), characters); }

Size allocated_size(GtkWidget* widget) {
  return Size{gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

Size window_size(GtkWindow* window) {
  // The size the window last had while neither maximised nor in full screen, which the
  // window's events keep; before the window is first shown, the size it will open at.
  if (const auto* normal = static_cast<const Size*>(g_object_get_data(G_OBJECT(window), NORMAL_SIZE_KEY))) {
    return *normal;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window, &width, &height);
  return Size{width, height};
}

// The events keep the size as they come, in order with the close.
Size size_to_remember(GtkWindow* window) { return window_size(window); }

void set_window_size(GtkWindow* window, Size size) {
  gtk_window_set_default_size(window, size.width, size.height);
  // A window on screen takes a new default size only at its next showing.
  if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_resize(window, size.width, size.height);
}

bool is_maximized(GtkWindow* window) { return gtk_window_is_maximized(window) != FALSE; }

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  return native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<Size> monitor_size(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native) : nullptr;
  // Before it is mapped, a window may have no monitor yet; the first monitor is where a
  // new window usually opens.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return Size{area.width, area.height};
}

Size decoration_extent(GtkWindow* window) {
  // GTK 3 keeps a window's title bar that it draws itself out of the sizes it is given
  // and reports, so the size set is the content's.
  (void)window;
  return {};
}

}  // namespace shell::detail::toolkit
