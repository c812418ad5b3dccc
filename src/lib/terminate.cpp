#include <mutex>
#include <optional>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "observability/panic.hpp"

namespace tarnwick {

BackendChild& backend_child(const shell::AppHandle& app) {
  auto* state = app.try_state<BackendChild>();
  if (state == nullptr) observability::panic("BackendChild is not managed by the application");
  return *state;
}

void terminate_backend(const shell::AppHandle& app) {
  BackendChild& state = backend_child(app);
  std::optional<ChildProcess> child;
  {
    // The lock is held only to take the handle out (and to close the door on later
    // spawns); the signal and the wait happen without it.
    std::lock_guard lock(state.mutex);
    state.closed = true;
    child.swap(state.child);
  }
  if (child) child->kill_and_reap();
}

}  // namespace tarnwick
