// The GTK 4 side of the toolkit seam: widgets and a window's size and state.
#include "../toolkit.hpp"

namespace shell::detail::toolkit {

// GTK 4 opens the display and finishes its start in one call; its accessibility
// connects later, with the first window.
bool open_display(const PackageInfo&) { return gtk_init_check() != FALSE; }

bool init(const PackageInfo&) { return true; }

void name_program(const PackageInfo& package) {
  g_set_prgname(package.package_name.c_str());
  g_set_application_name(package.product_name.c_str());
  gtk_window_set_default_icon_name(package.package_name.c_str());
}

void destroy_window(GtkWindow* window) { gtk_window_destroy(window); }

GtkWidget* child_of(GtkWidget* container) {
  if (GTK_IS_WINDOW(container)) return gtk_window_get_child(GTK_WINDOW(container));
  if (GTK_IS_OVERLAY(container)) return gtk_overlay_get_child(GTK_OVERLAY(container));
  if (GTK_IS_REVEALER(container)) return gtk_revealer_get_child(GTK_REVEALER(container));
  return nullptr;
}

void set_content(GtkWindow* window, GtkWidget* content) { gtk_window_set_child(window, content); }

void add_child(GtkWidget* container, GtkWidget* child) {
  if (GTK_IS_BOX(container)) {
    gtk_box_append(GTK_BOX(container), child);
  } else if (GTK_IS_OVERLAY(container)) {
    gtk_overlay_set_child(GTK_OVERLAY(container), child);
  } else if (GTK_IS_REVEALER(container)) {
    gtk_revealer_set_child(GTK_REVEALER(container), child);
  } else {
    g_critical("shell: a %s takes no child here", G_OBJECT_TYPE_NAME(container));
  }
}

void add_overlay(GtkOverlay* overlay, GtkWidget* child, bool pass_pointer) {
  if (pass_pointer) gtk_widget_set_can_target(child, FALSE);
  gtk_overlay_add_overlay(overlay, child);
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> children;
  for (GtkWidget* child = gtk_widget_get_first_child(container); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    children.push_back(child);
  }
  return children;
}

void remove_child(GtkWidget* container, GtkWidget* child) {
  if (GTK_IS_BOX(container)) gtk_box_remove(GTK_BOX(container), child);
}

void add_style_class(GtkWidget* widget, const char* name) { gtk_widget_add_css_class(widget, name); }

void remove_style_class(GtkWidget* widget, const char* name) { gtk_widget_remove_css_class(widget, name); }

void add_display_style(GtkWidget* widget, const std::string& css) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  // The mark lives and dies with the display, so a display opened later at the same
  // address gets its own rule.
  const std::string mark = "shell-style:" + css;
  if (g_object_get_data(G_OBJECT(display), mark.c_str()) != nullptr) return;
  g_object_set_data(G_OBJECT(display), mark.c_str(), GINT_TO_POINTER(1));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);  // the display keeps its own reference
}

GtkWidget* icon_button(const char* icon_name) { return gtk_button_new_from_icon_name(icon_name); }

void wrap_anywhere(GtkLabel* label) {
  gtk_label_set_wrap(label, TRUE);
  gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
}

bool focus_within(GtkWidget* widget) { return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_FOCUS_WITHIN) != 0; }

namespace {
constexpr const char* POINTER_KEY = "shell-pointer";
}

void track_pointer(GtkWidget* widget) {
  GtkEventController* pointer = gtk_event_controller_motion_new();
  gtk_widget_add_controller(widget, pointer);
  g_object_set_data(G_OBJECT(widget), POINTER_KEY, pointer);
}

bool pointer_within(GtkWidget* widget) {
  auto* pointer = static_cast<GtkEventController*>(g_object_get_data(G_OBJECT(widget), POINTER_KEY));
  return pointer != nullptr && gtk_event_controller_motion_contains_pointer(GTK_EVENT_CONTROLLER_MOTION(pointer));
}

GtkWindow* window_of(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

bool translate_point(GtkWidget* from, GtkWidget* to, double x, double y, double* out_x, double* out_y) {
  graphene_point_t point;
  const graphene_point_t source = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  if (!gtk_widget_compute_point(from, to, &source, &point)) return false;
  *out_x = point.x;
  *out_y = point.y;
  return true;
}

std::string entry_text(GtkWidget* entry) { return gtk_editable_get_text(GTK_EDITABLE(entry)); }

void set_entry_text(GtkWidget* entry, const std::string& text) { gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str()); }

GtkWidget* search_entry() { return gtk_search_entry_new(); }

void set_entry_width(GtkWidget* entry, int characters) { gtk_editable_set_width_chars(GTK_EDITABLE(entry), characters); }

Size allocated_size(GtkWidget* widget) { return Size{gtk_widget_get_width(widget), gtk_widget_get_height(widget)}; }

Size window_size(GtkWindow* window) {
  int width = 0;
  int height = 0;
  // The default size follows the user's resizing but not maximising or full screen.
  gtk_window_get_default_size(window, &width, &height);
  return Size{width, height};
}

Size size_to_remember(GtkWindow* window) {
  // The default size catches up with the window system only when the toolkit next lays
  // the window out, so a close that follows a resize at once would keep the size before
  // it. Without decorations of the toolkit's own the surface is the window, and the
  // surface has the size the window system gave it already.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  const Size extra = surface != nullptr ? decoration_extent(window) : Size{};
  if (surface != nullptr && extra.width == 0 && extra.height == 0 && !gtk_window_is_maximized(window) &&
      !gtk_window_is_fullscreen(window)) {
    return Size{gdk_surface_get_width(surface), gdk_surface_get_height(surface)};
  }
  return window_size(window);
}

void set_window_size(GtkWindow* window, Size size) { gtk_window_set_default_size(window, size.width, size.height); }

bool is_maximized(GtkWindow* window) { return gtk_window_is_maximized(window) != FALSE; }

bool is_fullscreen(GtkWindow* window) { return gtk_window_is_fullscreen(window) != FALSE; }

std::optional<Size> monitor_size(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_surface(display, surface) : nullptr;
  GObjectPtr<GdkMonitor> first;
  if (monitor == nullptr) {
    // Before it is mapped, a window may have no monitor yet (on Wayland the compositor
    // alone knows); the first monitor is where a new window usually opens.
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) return std::nullopt;
    first = GObjectPtr<GdkMonitor>::adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
    monitor = first.get();
  }
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return Size{area.width, area.height};
}

Size decoration_extent(GtkWindow* window) {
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

}  // namespace shell::detail::toolkit
