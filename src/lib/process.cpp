#include "process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// Everything the child does between the spawn and the exec, prepared beforehand: the
// child shares the launcher's memory until the exec, so it allocates nothing, takes no
// lock and reads nothing that another thread may change.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;  // -1: the launcher's own standard input stays
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // close-on-exec: it closes by itself when the exec succeeds
  int watcher_fd;
  const rlimit* descriptor_limit;
};

// The kernel's own layout of a signal action, for rt_sigaction without the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Keeps the first failure among the child's system calls. A helper of run_child's
// must carry its attributes and be inlined into it: a lambda, or any function of its
// own, would be compiled with the sanitizers' instrumentation, which keeps state in
// the memory the child shares with the launcher.
__attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline void keep_first_error(
    long result, long& error) {
  if (result < 0 && error == 0) error = errno;
}

// The child's side of the spawn. Whatever fails is written to the report descriptor
// as an errno value, and the child ends without running anything of the launcher's.
// Only raw system calls: the C library's wrappers and the sanitizers' versions of them
// keep state in the memory the child shares with the launcher.
__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child(void* data) {
  const ChildSetup& setup = *static_cast<const ChildSetup*>(data);
  // A handler of the launcher's must not run in the child (the exec resets handlers,
  // but a signal could come before it), and SIGPIPE, which the launcher ignores, is
  // back at its default for the backend. Other ignored signals stay ignored, as an
  // exec leaves them.
  constexpr long SIGSET_BYTES = sizeof(std::uint64_t);
  for (int sig = 1; sig < NSIG; ++sig) {
    KernelSigaction action{};
    if (sig == SIGKILL || sig == SIGSTOP || ::syscall(SYS_rt_sigaction, sig, nullptr, &action, SIGSET_BYTES) != 0)
      continue;
    if (sig != SIGPIPE && (action.handler == SIG_DFL || action.handler == SIG_IGN)) continue;
    KernelSigaction default_action{};
    default_action.handler = SIG_DFL;
    (void)::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, SIGSET_BYTES);
  }
  long error = 0;
  // A group of its own lets the launcher end the backend together with everything the
  // backend started, and keeps a terminal's signals to the launcher's group (an
  // interrupt, a hang-up) from reaching the backend before the launcher has decided.
  keep_first_error(::syscall(SYS_setpgid, 0, 0), error);
  // The group is in the watcher's care before the program runs: a launcher killed at any
  // moment from here on takes the backend along.
  if (error == 0) tarnwick::lifeline::arm_in_child(setup.watcher_fd);
  // The launcher raised its own limit on open descriptors at entry; the backend gets
  // the user's, as it gets the user's environment.
  if (error == 0 && setup.descriptor_limit != nullptr)
    keep_first_error(::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, setup.descriptor_limit, nullptr), error);
  // The copies on 0, 1 and 2 are without close-on-exec; everything we opened ourselves
  // is close-on-exec, and above the standard descriptors.
  if (error == 0 && setup.stdin_fd >= 0) keep_first_error(::syscall(SYS_dup3, setup.stdin_fd, STDIN_FILENO, 0), error);
  if (error == 0) keep_first_error(::syscall(SYS_dup3, setup.stdout_fd, STDOUT_FILENO, 0), error);
  if (error == 0) keep_first_error(::syscall(SYS_dup3, setup.stderr_fd, STDERR_FILENO, 0), error);
  if (error == 0) {
    // Our own descriptors are all close-on-exec, but libraries loaded into the
    // launcher (or the program that started it) may hold some that are not; the
    // backend gets none of them. The report descriptor stays until the exec.
    auto report = static_cast<unsigned>(setup.report_fd);
    if (report > STDERR_FILENO + 1) (void)::syscall(SYS_close_range, STDERR_FILENO + 1, report - 1, 0);
    (void)::syscall(SYS_close_range, report + 1, ~0U, 0);
    // The spawning thread's signal mask is an accident of which thread spawns (and the
    // spawn blocks everything around it); the backend starts with nothing blocked.
    std::uint64_t no_signals = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, SIGSET_BYTES);
    keep_first_error(::syscall(SYS_execve, setup.path, setup.argv, setup.envp), error);
  }
  auto code = static_cast<int>(error);
  while (::syscall(SYS_write, setup.report_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::syscall(SYS_exit_group, 127);
  return 127;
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
                         .watcher_fd = lifeline::watcher_fd(),
                         .descriptor_limit = descriptor_limit ? &*descriptor_limit : nullptr};

  // posix_spawn cannot give the child a resource limit other than the launcher's, so the
  // spawn is made here the way it makes its own: a child that shares the launcher's
  // memory, on a stack of its own, while this thread waits until the exec. A fork would
  // copy the page tables of the whole web engine for a child that replaces them at once,
  // which costs the start a noticeable part of its time. Every signal is blocked across
  // the spawn, so that no handler of the launcher's runs in the child before it has reset
  // them.
  constexpr std::size_t CHILD_STACK_BYTES = std::size_t{64} * 1024;
  void* stack = ::mmap(nullptr, CHILD_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) return shell::fail_os(errno);
  sigset_t all_signals, previous_mask;
  sigfillset(&all_signals);
  (void)::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  // The stack grows down on every architecture this runs on.
  pid_t pid = ::clone(run_child, static_cast<char*>(stack) + CHILD_STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ChildSetup*>(&setup));
  int spawn_error = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  (void)::munmap(stack, CHILD_STACK_BYTES);
  if (pid < 0) return shell::fail_os(spawn_error);
  // The child has armed its group itself; the panic path learns of it here.
  lifeline::adopt(pid);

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
