// The embedded-asset server as the web engine sees it: the shell's own URI scheme.
#pragma once

#include <memory>

#include "state.hpp"

namespace shell::detail {

// Registers the local scheme on the application's web context, as a secure scheme
// served from the application's assets. Event-loop thread.
void register_local_scheme(const std::shared_ptr<AppCore>& app);

}  // namespace shell::detail
