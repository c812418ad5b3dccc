// What the GTK 3 side's files share.
#pragma once

#include <string>

namespace shell::detail::toolkit {

// The window's size while it was last neither maximised nor in full screen, a Size kept
// on the window by its events.
constexpr const char* NORMAL_SIZE_KEY = "shell-normal-size";

// Names the class of the hidden window that GTK 3 makes for the application on X11 as
// it opens the display (the client leader, which its windows point to), as the windows'
// own class is named.
void name_client_leader(const std::string& name);

}  // namespace shell::detail::toolkit
