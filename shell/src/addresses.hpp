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

}  // namespace shell::detail
