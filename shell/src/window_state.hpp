// What the shell remembers of its windows between runs, as the desktop's own
// applications do: each window's size and whether it was maximised, never its position,
// which belongs to the window manager. This is the portable half: the file's text and
// the size a window opens at. Reading and writing the file is the toolkit backend's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/config.hpp"
#include "shell/result.hpp"

namespace shell::detail {

// The file's name in the application's state folder ($XDG_STATE_HOME/<identifier>/).
// Other state may share that folder, so the name says what the file holds.
inline constexpr std::string_view WINDOW_STATE_FILE_NAME = "window-state.json";

// A state file longer than this is not one the shell wrote; it is not read at all.
inline constexpr std::size_t MAX_WINDOW_STATE_BYTES = std::size_t{64} * 1024;

struct RememberedWindow {
  Size size;  // the inner size the window had when last neither maximised nor fullscreen
  bool maximized = false;
  bool operator==(const RememberedWindow&) const = default;
};

// Remembered windows by label.
using RememberedWindows = std::map<std::string, RememberedWindow>;

// Reads a state file's text. Anything that is not a state file this shell wrote (text
// that is not JSON, a truncated file, another program's file, a size that is not a
// whole number from 1 to MAX_WINDOW_SIDE) fails with a text that says what is wrong,
// and none of the file is used. Never throws.
Result<RememberedWindows> parse_window_state(std::string_view text) noexcept;

// The text parse_window_state reads back.
std::string format_window_state(const RememberedWindows& windows);

// The inner size a window opens at: the remembered size, brought within the monitor it
// opens on (when that is known), and never below the window's smallest size, which
// wins over the monitor as it does when the user resizes.
Size fit_remembered_size(Size remembered, std::optional<Size> monitor, std::optional<Size> minimum);

}  // namespace shell::detail
