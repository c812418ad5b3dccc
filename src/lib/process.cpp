#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

// Everything the child does between the fork and the exec, prepared beforehand: after
// a fork in a process with other threads the child may only make system calls, so it
// allocates nothing and takes no lock.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;  // -1: the launcher's own standard input stays
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // close-on-exec: it closes by itself when the exec succeeds
  const rlimit* descriptor_limit;
};

// The child's side of the spawn. Whatever fails is written to the report descriptor
// as an errno value, and the child ends without running anything of the launcher's.
[[noreturn]] void run_child(const ChildSetup& setup) {
  // A handler of the launcher's must not run in the child (the exec resets handlers,
  // but a signal could come before it), and SIGPIPE, which the launcher ignores, is
  // back at its default for the backend. Other ignored signals stay ignored, as an
  // exec leaves them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
    if (sig != SIGPIPE && (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) continue;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &default_action, nullptr);
  }
  int error = 0;
  // A group of its own lets the launcher end the backend together with everything the
  // backend started, and keeps a terminal's signals to the launcher's group (an
  // interrupt, a hang-up) from reaching the backend before the launcher has decided.
  if (::setpgid(0, 0) != 0) error = errno;
  // The launcher raised its own limit on open descriptors at entry; the backend gets
  // the user's, as it gets the user's environment.
  if (error == 0 && setup.descriptor_limit != nullptr && ::setrlimit(RLIMIT_NOFILE, setup.descriptor_limit) != 0)
    error = errno;
  // dup2 leaves the copies on 1 and 2 without close-on-exec; everything we opened
  // ourselves is close-on-exec.
  if (error == 0 && setup.stdin_fd >= 0 && ::dup2(setup.stdin_fd, STDIN_FILENO) < 0) error = errno;
  if (error == 0 && ::dup2(setup.stdout_fd, STDOUT_FILENO) < 0) error = errno;
  if (error == 0 && ::dup2(setup.stderr_fd, STDERR_FILENO) < 0) error = errno;
  if (error == 0) {
    // Our own descriptors are all close-on-exec, but libraries loaded into the
    // launcher (or the program that started it) may hold some that are not; the
    // backend gets none of them. The report descriptor stays until the exec.
    auto report = static_cast<unsigned>(setup.report_fd);
    if (report > STDERR_FILENO + 1) (void)::close_range(STDERR_FILENO + 1, report - 1, 0);
    (void)::close_range(report + 1, ~0U, 0);
    // The forking thread's signal mask is an accident of which thread spawns (and the
    // spawn blocks everything around the fork); the backend starts with nothing
    // blocked.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    (void)::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::execve(setup.path, setup.argv, setup.envp);
    error = errno;
  }
  while (::write(setup.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Opens `path` as a descriptor above the standard ones.
shell::Result<UniqueFd> open_above_standard(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_CLOEXEC));
  if (!fd) return shell::fail_os(errno);
  return above_standard(std::move(fd));
}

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
                                                   const std::vector<std::string>& environment,
                                                   const std::optional<rlimit>& descriptor_limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return shell::fail_os(errno);
  auto read_end = above_standard(UniqueFd(ends[0]));
  auto write_end = above_standard(UniqueFd(ends[1]));
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  auto null_device = open_above_standard("/dev/null", O_WRONLY);
  if (!null_device) return std::unexpected(null_device.error());
  // The backend's group is never the terminal's foreground group, so a backend that read
  // a terminal on its standard input would be stopped by SIGTTIN, together with its
  // whole group. It gets what a start from the desktop's menu gives it instead.
  UniqueFd stdin_device;
  if (::isatty(STDIN_FILENO) == 1) {
    auto opened = open_above_standard("/dev/null", O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    stdin_device = std::move(*opened);
  }
  // The child tells through this pipe why it could not run the program; when the exec
  // succeeds, the pipe closes without a word.
  if (::pipe2(ends, O_CLOEXEC) != 0) return shell::fail_os(errno);
  auto report_read = above_standard(UniqueFd(ends[0]));
  auto report_write = above_standard(UniqueFd(ends[1]));
  if (!report_read) return std::unexpected(report_read.error());
  if (!report_write) return std::unexpected(report_write.error());

  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const ChildSetup setup{.path = path.c_str(),
                         .argv = argv,
                         .envp = envp.data(),
                         .stdin_fd = stdin_device.get(),
                         .stdout_fd = write_end->get(),
                         .stderr_fd = null_device->get(),
                         .report_fd = report_write->get(),
                         .descriptor_limit = descriptor_limit ? &*descriptor_limit : nullptr};

  // posix_spawn cannot give the child a resource limit other than the launcher's, so
  // the spawn forks. Every signal is blocked across the fork, so that no handler of
  // the launcher's runs in the child before it has reset them.
  sigset_t all_signals, previous_mask;
  sigfillset(&all_signals);
  (void)::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  pid_t pid = ::fork();
  if (pid == 0) run_child(setup);
  int fork_error = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (pid < 0) return shell::fail_os(fork_error);
  // The group is in the watcher's care from the fork on, not only once the exec has been
  // reported: a launcher killed in between must not leave a backend that is already
  // running. The child makes the group itself as well; whichever comes first makes it
  // (the parent's call fails harmlessly once the child has executed the program).
  (void)::setpgid(pid, pid);
  lifeline::arm(pid);

  report_write->reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read->get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child did not get as far as the program, and has ended or is about to. A panic
    // under way may be about to signal its group: the leader then stays unreaped.
    if (lifeline::disarm(pid)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return shell::fail_os(child_error);
  }
  return ChildProcess(pid, std::move(*read_end));
}

}  // namespace tarnwick
