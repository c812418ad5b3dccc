#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "lifeline.hpp"

namespace tarnwick {
namespace {

// Moves a descriptor that landed on 0, 1 or 2 (possible only when this process was
// started with one of them closed) above the standard ones, so that the dup2 actions
// of the spawn cannot overwrite one of our own ends before it has been duplicated.
shell::Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return shell::fail_os(errno);
  return UniqueFd(moved);
}

// posix_spawn's attribute and file-action objects, destroyed on every path on which
// they were initialised. `error` holds the initialisation's result.
struct SpawnAttr {
  posix_spawnattr_t value;
  int error = ::posix_spawnattr_init(&value);
  SpawnAttr() = default;
  ~SpawnAttr() {
    if (error == 0) ::posix_spawnattr_destroy(&value);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct SpawnActions {
  posix_spawn_file_actions_t value;
  int error = ::posix_spawn_file_actions_init(&value);
  SpawnActions() = default;
  ~SpawnActions() {
    if (error == 0) ::posix_spawn_file_actions_destroy(&value);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is released regardless,
  // and a second close could hit a descriptor another thread has just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    waited_ = std::exchange(other.waited_, false);
    stdout_pipe_ = std::move(other.stdout_pipe_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0 || waited_) return;
  // The child may have exited by itself already; as long as it has not been reaped its
  // pid, and so its group's id, is still ours, and the signal cannot reach another
  // process. Its failure (no member left) is of no interest either way.
  ::kill(-pid_, SIGKILL);
  // A panic under way may be about to signal the group as well: the leader then stays
  // unreaped, and with it the group's id, until the process aborts.
  if (!lifeline::disarm(pid_)) return;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) exit_status_ = status;
  waited_ = true;
}

bool ChildProcess::kill_and_reap(std::chrono::milliseconds limit) noexcept {
  if (pid_ <= 0 || waited_) return true;
  ::kill(-pid_, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // WNOWAIT leaves the child unreaped, so the reap itself still goes through
    // kill_and_reap() and the watcher's disarm that must come before it.
    siginfo_t info{};
    int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((result == 0 && info.si_pid == pid_) || (result < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill_and_reap();
  return true;
}

UniqueFd ChildProcess::exit_notifier() const {
  if (pid_ <= 0 || waited_) return {};
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

shell::Result<ChildProcess> spawn_with_stdout_pipe(const std::filesystem::path& program,
                                                   const std::vector<std::string>& environment) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return shell::fail_os(errno);
  auto read_end = above_standard(UniqueFd(ends[0]));
  auto write_end = above_standard(UniqueFd(ends[1]));
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());

  auto null_device = above_standard(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  if (null_device && !*null_device) return shell::fail(shell::os_error_text(errno));
  if (!null_device) return std::unexpected(null_device.error());

  SpawnAttr attr;
  SpawnActions actions;
  int error = attr.error != 0 ? attr.error : actions.error;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // The launcher ignores SIGPIPE; the backend gets the ordinary default.
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attr.value, &default_signals);
  // A group of its own lets the launcher end the backend together with everything the
  // backend started, and keeps a terminal's signals to the launcher's group (an
  // interrupt, a hang-up) from reaching the backend before the launcher has decided.
  if (error == 0) error = ::posix_spawnattr_setpgroup(&attr.value, 0);
  // The spawning thread's signal mask is an accident of which thread spawns; the
  // backend starts with nothing blocked.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attr.value, &no_signals);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(&attr.value,
                                       POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  }
  // dup2 leaves the copies on 1 and 2 without close-on-exec; everything we opened
  // ourselves is close-on-exec.
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions.value, write_end->get(), STDOUT_FILENO);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions.value, null_device->get(), STDERR_FILENO);
  // The backend's group is never the terminal's foreground group, so a backend that read
  // a terminal on its standard input would be stopped by SIGTTIN, together with its
  // whole group. It gets what a start from the desktop's menu gives it instead.
  if (error == 0 && ::isatty(STDIN_FILENO) == 1) {
    error = ::posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Our own descriptors are all close-on-exec, but libraries loaded into the launcher
  // (or the program that started it) may hold some that are not; the backend gets
  // none of them.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (error != 0) return shell::fail_os(error);

  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  error = ::posix_spawn(&pid, path.c_str(), &actions.value, &attr.value, argv, envp.data());
  if (error != 0) return shell::fail_os(error);
  // From here on the group is in the watcher's care too, should the launcher die.
  lifeline::arm(pid);
  return ChildProcess(pid, std::move(*read_end));
}

}  // namespace tarnwick
