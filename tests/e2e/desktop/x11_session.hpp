// What a desktop user's X session shows of the launcher, read from the X server itself:
// its windows by title and which window has the keyboard focus. The tests' X servers
// run without a window manager, so a window that takes the focus sets it itself.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

class X11Session {
 public:
  // Connects to $DISPLAY; connected() is false when that fails.
  X11Session();
  bool connected() const { return display_ != nullptr; }

  // Mapped top-level windows whose title starts with `prefix`.
  std::vector<Window> windows_titled(const std::string& prefix) const;

  // The top-level window that holds the keyboard focus, or None.
  Window focused_toplevel() const;

  // Maps a small window of this client's own and gives it the keyboard focus, as a
  // user who turned to another application would. Returns the window.
  Window take_focus();

 private:
  Window toplevel_of(Window window) const;
  std::unique_ptr<Display, int (*)(Display*)> owner_;
  Display* display_ = nullptr;
};

}  // namespace tarnwick::testing
