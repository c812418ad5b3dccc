#pragma once

#include <cstdlib>
#include <string>

// Runs an xdotool command that ends by typing `keys` into a window, and returns whether
// it succeeded.
//
// Into the window that has the focus, xdotool types through the X server's test
// extension, each press and each release on its own, and it checks the focus again
// before each. When a key closes the window it goes to (Ctrl+Q, Return in a dialog),
// the release that follows is sent to a window that is gone: xdotool ends on the X
// error, and the key it had pressed stays held in the X server, repeating into whichever
// window has the focus next, such as the next launch's. So when the command fails, the
// keys are released again, without a window, which is how they were pressed.
inline bool type_into_window(const std::string& command, const std::string& keys) {
  if (std::system(command.c_str()) == 0) return true;
  (void)std::system(("xdotool keyup " + keys + " 2>/dev/null").c_str());
  return false;
}
