// What the GTK 3 side's files share.
#pragma once

namespace shell::detail::toolkit {

// The window's size while it was last neither maximised nor in full screen, a Size kept
// on the window by its events.
constexpr const char* NORMAL_SIZE_KEY = "shell-normal-size";

}  // namespace shell::detail::toolkit
