// The environment the backend is given: the user's, as it was when the launcher started.
#pragma once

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

}  // namespace tarnwick
