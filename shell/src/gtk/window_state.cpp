#include "window_state.hpp"

#include <cerrno>

#include "../own_file.hpp"
#include "toolkit.hpp"

namespace shell::detail {
namespace {

// The minimum a restored window keeps while it waits for its monitor; set by
// restore_window_state, taken by fit_to_monitor.
constexpr const char* PENDING_FIT_KEY = "shell-window-state-pending-fit";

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
  toolkit::set_window_size(window, size);
  if (remembered->maximized) gtk_window_maximize(window);
  g_object_set_data_full(G_OBJECT(window), PENDING_FIT_KEY, new std::optional<Size>(minimum),
                         [](gpointer data) { delete static_cast<std::optional<Size>*>(data); });
}

void make_room_for_decorations(GtkWindow* window) {
  // A title bar that the toolkit draws itself is part of the window's size. It draws
  // one wherever the window system leaves decorations to the client, as Wayland
  // compositors without server-side decorations do (on a bare X server it draws none,
  // and nothing changes here). The configured size is the page's, so the title bar
  // comes on top.
  const Size extra = toolkit::decoration_extent(window);
  if (extra.width == 0 && extra.height == 0) return;
  Size size = toolkit::window_size(window);
  // A size of -1 leaves the size to the content; there is nothing to grow.
  if (size.width > 0) size.width += extra.width;
  if (size.height > 0) size.height += extra.height;
  toolkit::set_window_size(window, size);
}

void fit_to_monitor(GtkWindow* window) {
  auto* pending = static_cast<std::optional<Size>*>(g_object_get_data(G_OBJECT(window), PENDING_FIT_KEY));
  if (pending == nullptr) return;
  const std::optional<Size> minimum = *pending;
  g_object_set_data(G_OBJECT(window), PENDING_FIT_KEY, nullptr);
  const Size size = toolkit::window_size(window);
  // By now the size includes any title bar the toolkit draws, and it is the whole
  // window that must fit on the monitor.
  const Size extra = toolkit::decoration_extent(window);
  const std::optional<Size> whole_minimum =
      minimum ? std::optional<Size>(Size{minimum->width + extra.width, minimum->height + extra.height}) : std::nullopt;
  const Size fitted = fit_remembered_size(size, toolkit::monitor_size(window), whole_minimum);
  if (fitted != size) toolkit::set_window_size(window, fitted);
}

void save_window_state(WindowStateStore& store, GtkWindow* window, const std::string& label) {
  if (!gtk_window_get_resizable(window)) return;
  // The size to come back to when the window is no longer maximised or in full screen.
  Size size = toolkit::size_to_remember(window);
  // The file keeps the page's size, as configuration gives it; a title bar that the
  // toolkit draws is added again when the window next opens.
  const Size extra = toolkit::decoration_extent(window);
  size.width -= extra.width;
  size.height -= extra.height;
  if (size.width < 1 || size.height < 1 || size.width > MAX_WINDOW_SIDE || size.height > MAX_WINDOW_SIDE) return;
  store.remember(label, RememberedWindow{size, toolkit::is_maximized(window)});
}

}  // namespace shell::detail
