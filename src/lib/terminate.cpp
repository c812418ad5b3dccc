#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "observability/panic.hpp"

namespace tarnwick {
namespace {

// How long a close waits on the main thread for the killed backend to end. A SIGKILL
// ends an ordinary process within milliseconds, a very large one within a second or so.
constexpr std::chrono::milliseconds CLOSE_REAP_LIMIT{2000};

}  // namespace

BackendChild::BackendChild()
    : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      again(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      windows_made(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void signal_event(const UniqueFd& event) {
  std::uint64_t one = 1;
  // A write of 1 to an eventfd fails only when interrupted or when its counter is about
  // to overflow; a counter that high is readable already, which is all a waiter needs.
  while (::write(event.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void clear_event(const UniqueFd& event) {
  std::uint64_t count = 0;
  // The read takes the whole counter at once; an unsignalled eventfd has nothing to take.
  while (::read(event.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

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
    // The supervisor wakes from whatever it waits for.
    if (!state.closed && state.wake) signal_event(state.wake);
    state.closed = true;
    child.swap(state.child);
  }
  if (!child || child->kill_and_reap(CLOSE_REAP_LIMIT)) return;
  // The backend took the signal but has not ended: it sleeps uninterruptibly (a hung
  // disk or network file system) and ends only when it wakes. The window must close
  // and the launcher end all the same, so the reap goes on on a thread of its own. The
  // group stays armed with the watcher until the reap, so should the launcher end
  // first, the watcher signals the group once more and nothing of it outlives us.
  auto orphan = std::make_shared<ChildProcess>(std::move(*child));
  try {
    std::thread([orphan] { orphan->kill_and_reap(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to take it, the reap happens here after all.
    orphan->kill_and_reap();
  }
}

}  // namespace tarnwick
