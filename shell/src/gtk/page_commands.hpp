// What each page command does once the bridge has checked and decoded it.
#pragma once

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace shell::detail {

// Runs a decoded command for the window whose page sent it. Event-loop thread.
Result<nlohmann::json> run_page_command(const LiveWindow& live, const Command& command);

}  // namespace shell::detail
