// Which addresses a window may show and which of its pages are the shell's own.
#pragma once

#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::detail {

// Whether the address is one of the pages the shell serves itself: the local scheme on
// the host "localhost". Anything else, the backend's pages included, is not.
bool is_local_page(std::string_view uri);

// The address a window is created with: an app-relative path becomes a local address;
// an absolute http, https or local address stays as it is. Other schemes are refused.
Result<std::string> window_address(std::string_view configured);

// How a navigation of a window's top frame came about, as far as the decision below
// needs to know.
enum class NavigationOrigin {
  LinkClick,  // the user followed a link in the page
  Other,      // anything else: a script, a form, a reload, or the web view itself
};

// Whether the top frame may go to `uri`. Files are never opened on their own: a file
// dropped on the window belongs to the shell, and the web view's own habit of showing a
// dropped file would take the window away from the application's page.
bool navigation_allowed(std::string_view uri, NavigationOrigin origin);

}  // namespace shell::detail
