// BackendChild: the launcher's only managed state, shared by the supervisor thread and
// the shutdown hooks.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "process.hpp"
#include "shell/shell.hpp"

namespace tarnwick {

// How long the supervisor waits at each stage of a start. The launcher uses the
// defaults; tests that are about what happens at a deadline shorten them.
struct SupervisorTimings {
  // From the spawn until the port announcement.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // From the announcement until the port accepts a connection.
  std::chrono::milliseconds readiness{std::chrono::seconds(30)};
  // Between two readiness probes.
  std::chrono::milliseconds probe_pause{300};
};

// The backend, from the moment it is spawned until a shutdown hook takes it out.
//
// The supervisor spawns the backend and puts it in `child` under one hold of `mutex`,
// so there is no moment in which a running backend is out of the shutdown hooks'
// reach. `closed` is set by the first termination, under the same mutex, and stays
// set: from then on no backend is spawned, and the supervisor does nothing more (no
// probe, no navigation, no event). The termination also makes `wake` readable, so a
// supervisor that waits for the backend learns of it at once.
struct BackendChild {
  BackendChild();

  std::mutex mutex;
  std::optional<ChildProcess> child;
  bool closed = false;
  // Set when the window offers to start the backend again: the backend that had the
  // window has ended, or a start has failed. Taken by the start again (backend_end.hpp).
  bool restart_offered = false;
  // Set with `restart_offered` when the start that failed left its backend running (a
  // deadline passed, its address was refused): the supervisor still stays with that
  // backend, so the start again is the supervisor's, which ends the backend first. The
  // start again tells it through `again`.
  bool restart_ends_backend = false;
  UniqueFd wake;   // an eventfd; readable once `closed` is set
  UniqueFd again;  // an eventfd; readable once a start again is asked of the supervisor
  // An eventfd; readable, for good, once the application's windows exist. The backend
  // is started while the toolkit is still making them, and a backend that is ready
  // first waits on this for the window that will show it.
  UniqueFd windows_made;
  // Set by the setup hook, with `windows_made`, once the windows exist.
  bool windows_exist = false;
  // The backend's address, when it was ready before the windows existed: the setup hook
  // sends the main window there as it runs, before the window is first shown, takes it
  // out, and sets `handed_over_early` if the window went there.
  std::optional<shell::Url> address_for_windows;
  bool handed_over_early = false;
};

// The application's BackendChild. The launcher registers it before the application
// exists, so a missing one is an internal failure (a panic).
BackendChild& backend_child(const shell::AppHandle& app);

// Makes the eventfd `event` readable, for whoever waits on it.
void signal_event(const UniqueFd& event);

// Makes the eventfd `event` unreadable again, so that it can be signalled anew.
void clear_event(const UniqueFd& event);

}  // namespace tarnwick
