// BackendChild: the launcher's only managed state, shared by the supervisor thread and
// the shutdown hooks.
#pragma once

#include <mutex>
#include <optional>

#include "process.hpp"
#include "shell/shell.hpp"

namespace tarnwick {

// The backend, from the moment it is spawned until a shutdown hook takes it out.
//
// The supervisor spawns the backend and puts it in `child` under one hold of `mutex`,
// so there is no moment in which a running backend is out of the shutdown hooks'
// reach. `closed` is set by the first termination, under the same mutex, and stays
// set: from then on no backend is spawned, and a supervisor still in the hand-shake
// ends quietly.
struct BackendChild {
  std::mutex mutex;
  std::optional<ChildProcess> child;
  bool closed = false;
};

// The application's BackendChild. The launcher registers it before the application
// exists, so a missing one is an internal failure (a panic).
BackendChild& backend_child(const shell::AppHandle& app);

}  // namespace tarnwick
