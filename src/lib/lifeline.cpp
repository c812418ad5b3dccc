#include "lifeline.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarnwick::lifeline {
namespace {

// One message to the watcher: an operation byte and a process-group id. Five bytes are
// far below PIPE_BUF, so each write arrives whole and messages from different threads
// never mix.
constexpr char ARM = 'A';
constexpr char DISARM = 'D';
constexpr std::size_t MESSAGE_BYTES = 1 + sizeof(std::int32_t);
// The launcher starts one backend; a few slots leave room without any allocation.
constexpr std::size_t MAX_GROUPS = 8;

// The launcher's end of the pipe, -1 when there is no watcher.
std::atomic<int> watcher_pipe{-1};

// The group the panic path kills, 0 when none. `panicking` and `armed_group` together
// form a two-flag handshake with disarm(): whichever of the two comes second sees the
// other's write, so the panic path never signals a group whose leader disarm() let go.
std::atomic<pid_t> armed_group{0};
std::atomic<bool> panicking{false};

// One message as the watcher reads it, written whole. The spawned child writes one too,
// sharing the launcher's memory: so only a system call, and no sanitizer code.
__attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline void write_message(
    int fd, char operation, pid_t group) {
  char message[MESSAGE_BYTES] = {operation};
  auto value = static_cast<std::int32_t>(group);
  for (std::size_t i = 0; i < sizeof value; ++i) message[1 + i] = reinterpret_cast<const char*>(&value)[i];
  // A failed write means the watcher has gone; nothing better can be done about it.
  while (::syscall(SYS_write, fd, message, sizeof message) < 0 && errno == EINTR) {
  }
}

void send(char operation, pid_t group) {
  int fd = watcher_pipe.load();
  if (fd >= 0) write_message(fd, operation, group);
}

// The watcher's whole life: it reads messages until the launcher's end of the pipe
// closes, then kills what is still armed. Only system calls, no allocation.
[[noreturn]] void watch(int fd) {
  std::array<pid_t, MAX_GROUPS> groups{};
  std::array<char, 64 * MESSAGE_BYTES> buffer;
  std::size_t held = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; held - used >= MESSAGE_BYTES; used += MESSAGE_BYTES) {
      std::int32_t value;
      std::memcpy(&value, buffer.data() + used + 1, sizeof value);
      auto group = static_cast<pid_t>(value);
      if (group <= 0) continue;
      for (auto& slot : groups) {
        if (buffer[used] == ARM && slot == 0) {
          slot = group;
          break;
        }
        if (buffer[used] == DISARM && slot == group) {
          slot = 0;
          break;
        }
      }
    }
    std::memmove(buffer.data(), buffer.data() + used, held - used);
    held -= used;
  }
  for (pid_t group : groups) {
    if (group > 0) ::kill(-group, SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

shell::Result<> start_watcher() {
  int ends[2], ready[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return shell::fail(shell::os_error_text(errno));
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    int error = errno;
    for (int fd : ends) ::close(fd);
    return shell::fail(shell::os_error_text(error));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    for (int fd : {ends[0], ends[1], ready[0], ready[1]}) ::close(fd);
    return shell::fail(shell::os_error_text(error));
  }
  if (pid == 0) {
    // The watcher leaves the launcher's session, so a hang-up of the terminal or a
    // signal to the launcher's whole process group does not take it along: it must
    // outlive the launcher by the moment it takes to kill the backend. Its own name
    // keeps it out of the way of "pkill tarnwick".
    ::setsid();
    ::prctl(PR_SET_NAME, "tnwk-lifeline");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) (void)::signal(sig, SIG_IGN);
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd) ::dup2(null_fd, fd);
    // Only the read end stays open: holding the write end (or anything else of the
    // launcher's, such as its standard error pipe) would keep others waiting on us.
    // The process entry made sure that 0, 1 and 2 were open, so both pipes lie above
    // them.
    int keep[] = {std::min(ends[0], ready[1]), std::max(ends[0], ready[1])};
    ::close_range(3, static_cast<unsigned>(keep[0]) - 1, 0);
    ::close_range(static_cast<unsigned>(keep[0]) + 1, static_cast<unsigned>(keep[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(keep[1]) + 1, ~0U, 0);
    // Ready: from here on nothing can keep the watcher from its work.
    char byte = 1;
    while (::write(ready[1], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[1]);
    watch(ends[0]);
  }
  ::close(ends[0]);
  ::close(ready[1]);
  // The launcher must not believe in a watcher that has gone: it waits until the
  // watcher says it is ready, and a watcher that ended before that is reaped here.
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  if (n != 1) {
    ::close(ends[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return shell::fail("the watcher ended at start (wait status " + std::to_string(status) + ")");
  }
  watcher_pipe.store(ends[1]);
  return {};
}

int watcher_fd() { return watcher_pipe.load(); }

__attribute__((no_sanitize("address", "thread", "undefined"))) void arm_in_child(int fd) noexcept {
  if (fd >= 0) write_message(fd, ARM, static_cast<pid_t>(::syscall(SYS_getpid)));
}

void adopt(pid_t group) { armed_group.store(group); }

bool disarm(pid_t group) {
  pid_t expected = group;
  armed_group.compare_exchange_strong(expected, 0);
  send(DISARM, group);
  return !panicking.load();
}

void kill_armed_group() noexcept {
  panicking.store(true);
  pid_t group = armed_group.load();
  if (group > 0) ::kill(-group, SIGKILL);
}

}  // namespace tarnwick::lifeline
