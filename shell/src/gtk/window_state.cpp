#include "window_state.hpp"

#include <cerrno>

#include "../own_file.hpp"
#include "decorations.hpp"
#include "gobject.hpp"

namespace shell::detail {
namespace {

// The minimum a restored window keeps while it waits for its monitor; set by
// restore_window_state, taken by fit_to_monitor.
constexpr const char* PENDING_FIT_KEY = "shell-window-state-pending-fit";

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

}  // namespace

std::filesystem::path window_state_file(const std::string& identifier) {
  return std::filesystem::path(g_get_user_state_dir()) / identifier / WINDOW_STATE_FILE_NAME;
}

void WindowStateStore::warn(const std::string& description, const std::string& text) const {
  if (warn_) warn_(description, text);
}

void WindowStateStore::load() {
  if (loaded_) return;
  loaded_ = true;
  const std::string ignored = "window state ignored";
  auto text = read_own_file(file_, MAX_WINDOW_STATE_BYTES);
  if (!text) return warn(ignored, file_.string() + ": " + text.error().text);
  // No file is the first run, which is nothing to report.
  if (!*text) return;
  auto parsed = parse_window_state(**text);
  if (!parsed) return warn(ignored, file_.string() + ": " + parsed.error().text);
  windows_ = std::move(*parsed);
}

std::optional<RememberedWindow> WindowStateStore::find(const std::string& label) {
  load();
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

void WindowStateStore::remember(const std::string& label, const RememberedWindow& window) {
  load();
  windows_[label] = window;
  const std::string text = format_window_state(windows_);
  const std::string directory = file_.parent_path().string();
  const std::string description = "window state not saved";
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
    return warn(description, directory + ": " + os_error_text(errno));
  }
  GError* failure = nullptr;
  // Written to a temporary file, flushed and renamed over the old one.
  if (!g_file_set_contents_full(file_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &failure)) {
    warn(description, failure->message);
    g_error_free(failure);
  }
}

void restore_window_state(WindowStateStore& store, GtkWindow* window, const std::string& label,
                          std::optional<Size> minimum) {
  if (!gtk_window_get_resizable(window)) return;
  auto remembered = store.find(label);
  if (!remembered) return;
  const Size size = fit_remembered_size(remembered->size, std::nullopt, minimum);
  gtk_window_set_default_size(window, size.width, size.height);
  if (remembered->maximized) gtk_window_maximize(window);
  g_object_set_data_full(G_OBJECT(window), PENDING_FIT_KEY, new std::optional<Size>(minimum),
                         [](gpointer data) { delete static_cast<std::optional<Size>*>(data); });
}

void fit_to_monitor(GtkWindow* window) {
  auto* pending = static_cast<std::optional<Size>*>(g_object_get_data(G_OBJECT(window), PENDING_FIT_KEY));
  if (pending == nullptr) return;
  const std::optional<Size> minimum = *pending;
  g_object_set_data(G_OBJECT(window), PENDING_FIT_KEY, nullptr);
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window, &width, &height);
  // By now the default size includes any title bar the toolkit draws, and it is the
  // whole window that must fit on the monitor.
  const DecorationExtent extra = decoration_extent(window);
  const std::optional<Size> whole_minimum =
      minimum ? std::optional<Size>(Size{minimum->width + extra.width, minimum->height + extra.height}) : std::nullopt;
  const Size fitted = fit_remembered_size(Size{width, height}, monitor_size(window), whole_minimum);
  if (fitted != Size{width, height}) gtk_window_set_default_size(window, fitted.width, fitted.height);
}

void save_window_state(WindowStateStore& store, GtkWindow* window, const std::string& label) {
  if (!gtk_window_get_resizable(window)) return;
  int width = 0;
  int height = 0;
  // The default size follows the user's resizing but not maximising or fullscreen, so
  // it is the size to come back to when the window is no longer maximised.
  gtk_window_get_default_size(window, &width, &height);
  const DecorationExtent extra = decoration_extent(window);
  // The default size catches up with the window system only when the toolkit next lays
  // the window out, so a close that follows a resize at once would keep the size before
  // it. Without decorations of the toolkit's own the surface is the window, and the
  // surface has the size the window system gave it already.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface != nullptr && extra.width == 0 && extra.height == 0 && !gtk_window_is_maximized(window) &&
      !gtk_window_is_fullscreen(window)) {
    width = gdk_surface_get_width(surface);
    height = gdk_surface_get_height(surface);
  }
  // The file keeps the page's size, as configuration gives it; a title bar that the
  // toolkit draws is added again when the window next opens.
  width -= extra.width;
  height -= extra.height;
  if (width < 1 || height < 1 || width > MAX_WINDOW_SIDE || height > MAX_WINDOW_SIDE) return;
  store.remember(label, RememberedWindow{Size{width, height}, gtk_window_is_maximized(window) != FALSE});
}

}  // namespace shell::detail
