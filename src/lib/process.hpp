// Owned descriptors and child processes: the two operating-system handles that the
// backend supervisor holds.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/result.hpp"

namespace tarnwick {

// A file descriptor with exactly one owner, closed when the owner lets go of it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A started child process, the leader of a process group of its own: its pid (which is
// also the group's id), its wait status once it has been reaped, and the launcher's
// ends of those of its standard streams that are pipes.
//
// The handle is the only thing that may signal or wait for the pid. Once the child has
// been reaped its pid, and with it the group's id, may belong to an unrelated process,
// so a reaped handle never sends a signal again. Destroying a handle whose child has
// not been reaped kills its group and reaps it, so nothing of the child outlives its
// handle.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd stdout_pipe) : pid_(pid), stdout_pipe_(std::move(stdout_pipe)) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        exit_status_(std::exchange(other.exit_status_, std::nullopt)),
        waited_(std::exchange(other.waited_, false)),
        stdout_pipe_(std::move(other.stdout_pipe_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The raw wait status, once the child has been reaped.
  std::optional<int> exit_status() const { return exit_status_; }
  // True once the handle has waited for its child (successfully or not); from then on
  // it never signals the pid again.
  bool waited() const { return waited_; }

  // Moves the read end of the child's standard-output pipe out of the handle; empty
  // when the handle holds none (any more).
  UniqueFd take_stdout() { return std::move(stdout_pipe_); }

  // Sends SIGKILL to the child's whole process group unless the child has been reaped
  // already, then waits for the child, repeating a wait that a signal interrupted.
  // Failures are ignored, and afterwards the handle counts as waited for either way; a
  // second call does nothing. While the child is unreaped its pid keeps the group's id
  // from being reused, so the group signal cannot reach a stranger.
  void kill_and_reap() noexcept;

  // The same, waiting at most `limit` for the child to end. A process in an
  // uninterruptible sleep takes a SIGKILL only when it wakes, which may be never; a
  // caller that must not wait for that gets false back and a handle that is still
  // unreaped, still armed with the watcher, and still its to reap. True once reaped.
  bool kill_and_reap(std::chrono::milliseconds limit) noexcept;

  // A descriptor that becomes readable once the child has ended (a pidfd), or an empty
  // one where the system offers none. It refers to this child alone, even after the
  // child has been reaped and its pid reused.
  UniqueFd exit_notifier() const;

 private:
  pid_t pid_ = -1;  // -1 in a moved-from handle
  std::optional<int> exit_status_;
  bool waited_ = false;
  UniqueFd stdout_pipe_;
};

// Starts `program` with no arguments as the leader of a new process group: standard
// input inherited (the null device where it is a terminal), standard output to a new
// pipe whose read end the returned handle holds, standard error to the null device,
// SIGPIPE at its default disposition and no signal blocked, exactly `environment`
// ("NAME=value" entries) as its environment, `descriptor_limit` (when given) as its
// RLIMIT_NOFILE, the working directory of this process, and no descriptor besides 0, 1
// and 2. Returns once the program runs, or fails with the display text of the
// operating-system error that kept it from running.
shell::Result<ChildProcess> spawn_with_stdout_pipe(const std::filesystem::path& program,
                                                   const std::vector<std::string>& environment,
                                                   const std::optional<rlimit>& descriptor_limit = std::nullopt);

}  // namespace tarnwick
