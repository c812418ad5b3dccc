// Remembered window state on this toolkit: the state file in the application's state
// folder, a window opened at its remembered size, and the state taken when it closes.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../window_state.hpp"
#include "shell/shell.hpp"

namespace shell::detail {

// The application's remembered windows. The file is read once, when the first window
// asks, and written whole, through a temporary file renamed over it, whenever a window
// closes, so a run that ends at any moment leaves the old file or the new one. A file
// that cannot be used is reported once, through the warning hook, and replaced by the
// next write. Event-loop thread only.
class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path file, WarningHook warn) : file_(std::move(file)), warn_(std::move(warn)) {}

  std::optional<RememberedWindow> find(const std::string& label);
  void remember(const std::string& label, const RememberedWindow& window);

 private:
  void load();
  void warn(const std::string& description, const std::string& text) const;

  std::filesystem::path file_;
  WarningHook warn_;
  bool loaded_ = false;
  RememberedWindows windows_;
};

// Where the store keeps its file: <state folder>/<identifier>/window-state.json, the
// state folder being $XDG_STATE_HOME or ~/.local/state.
std::filesystem::path window_state_file(const std::string& identifier);

// Gives a new, not yet shown window its remembered size and maximised state; the size
// is brought within the monitor once the window is realized (fit_to_monitor). Only
// windows the user can resize are remembered.
void restore_window_state(WindowStateStore& store, GtkWindow* window, const std::string& label,
                          std::optional<Size> minimum);

// Grows the window's size by what decorations that the toolkit draws itself take, so
// that its child gets the size that was set. Call once, when the window is realized
// and before it is first shown.
void make_room_for_decorations(GtkWindow* window);

// Brings a restored window's size within the monitor it opens on. Called when the
// window is realized, the first moment it has a monitor; does nothing for a window
// that restore_window_state did not size. GTK keeps a window within the bounds that
// the window system gives it (on X11 the monitor's work area), but a Wayland compositor
// need not give any, and the remembered size must not depend on it.
void fit_to_monitor(GtkWindow* window);

// Records the window's state as it closes. Called when the window is unrealized, before
// the toolkit forgets its size and state.
void save_window_state(WindowStateStore& store, GtkWindow* window, const std::string& label);

}  // namespace shell::detail
