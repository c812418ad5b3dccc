// What the backend is given of the launcher's own start: the user's environment and
// limit on open descriptors, as they were when the launcher started.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// Saves a copy of the process's environment. The process entry calls it first thing,
// before the launcher or its libraries set anything for themselves or their web
// processes, and before any thread exists. Later calls change nothing.
void capture_entry_environment();

// The saved environment, "NAME=value" entries in their original order. A process that
// never called capture_entry_environment (a test that assembles the launcher itself)
// gets the environment as it is at the first call. Any thread.
const std::vector<std::string>& entry_environment();

// The fewest open descriptors the launcher runs with: the web engine starts its
// processes through pipes and sockets of its own, and a spawn that finds no descriptor
// free ends the process with an assertion of the toolkit's.
inline constexpr rlim_t MIN_DESCRIPTOR_LIMIT = 64;

// Raises this process's soft limit on open descriptors to its hard limit, as a program
// that holds a window, a web engine and its processes' pipes needs, and saves the
// user's limit for the backend. For the process entry, before any thread exists.
// Returns the soft limit in force afterwards.
rlim_t raise_descriptor_limit();

// The user's limit on open descriptors, when raise_descriptor_limit changed it;
// nothing when the launcher runs with the limit it was started with. Any thread.
std::optional<rlimit> entry_descriptor_limit();

}  // namespace tarnwick
