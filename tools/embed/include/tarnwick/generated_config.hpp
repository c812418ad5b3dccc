// The compiled-in application configuration, generated at build time by tarnwick-embed
// from tarnwick.conf.json, the embedded pages and the window icon. It needs nothing but
// the shell's configuration types.
#pragma once

#include "shell/config.hpp"

namespace tarnwick {

// A fresh copy of the configuration; the embedded bytes it points to live for the
// whole process.
shell::Config generated_config();

}  // namespace tarnwick
