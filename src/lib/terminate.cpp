#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "observability/panic.hpp"

namespace tarnwick {

BackendChild::BackendChild() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BackendChild& backend_child(const shell::AppHandle& app) {
  auto* state = app.try_state<BackendChild>();
  if (state == nullptr) observability::panic("BackendChild is not managed by the application");
  return *state;
}

void terminate_backend(const shell::AppHandle& app) {
  BackendChild& state = backend_child(app);
  std::optional<ChildProcess> child;
  {
    // The lock is held only to take the handle out and to close the door on the
    // supervisor; the signal and the wait happen without it.
    std::lock_guard lock(state.mutex);
    if (!state.closed && state.wake) {
      std::uint64_t one = 1;
      // An eventfd write of 1 cannot block or fail short of overflow; the supervisor
      // wakes from whatever it waits for.
      (void)::write(state.wake.get(), &one, sizeof one);
    }
    state.closed = true;
    child.swap(state.child);
  }
  if (child) child->kill_and_reap();
}

}  // namespace tarnwick
