// Events from the shell to its pages: payloads and the script that hands one to a
// page's listeners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::detail {

// The payload parsed and written out again, compactly, so that what reaches a page's
// script is JSON and never code. Fails for text that is not JSON.
Result<std::string> normalise_payload(std::string_view json_text);

// The script that hands an event to the page's listeners: all of them, or only the one
// with `handler` when a kept event is replayed to a new listener. It is run in the
// script world of the shell's bridge, which only the shell's own pages have, so in any
// other page it does nothing. `payload_json` must come from normalise_payload.
std::string dispatch_script(std::string_view event, std::string_view payload_json,
                            std::optional<std::int64_t> handler);

}  // namespace shell::detail
