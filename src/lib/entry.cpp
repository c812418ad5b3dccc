// The process entry's work, shared by the launcher's main and the builds of it that
// tests drive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "environment.hpp"
#include "launcher.hpp"
#include "lifeline.hpp"
#include "log.hpp"

namespace tarnwick {
namespace {

// A closed standard descriptor would be taken by the next file the process opens, and
// a line meant for standard error could land in it; the backend also inherits these.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) std::abort();
    if (null_fd != fd) {
      if (dup2(null_fd, fd) < 0) std::abort();
      close(null_fd);
    }
  }
}

}  // namespace

int launcher_main(const LauncherOptions& options) {
  ensure_standard_descriptors();
  // The backend gets the user's environment as it is now; whatever the launcher sets
  // for itself or its web processes from here on stays with them.
  capture_entry_environment();
  // A write to a pipe or socket whose reader has gone must fail with EPIPE, not end
  // the launcher (and leave the backend behind).
  // Ignoring a valid signal number cannot fail.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Both of these need a process with a single thread: the watcher is forked, and the
  // environment must not be written while another thread may read it.
  if (auto watcher = lifeline::start_watcher(); !watcher) {
    log_line("backend watcher unavailable", watcher.error().text);
  }
  shell::prepare_process();
  if (options.before_threads) options.before_threads();

  run_launcher(options);
  // Only a start that failed comes back here; the line that says why is written. A
  // script or session manager that started the launcher must not take it for success.
  (void)std::fflush(stdout);
  return 1;
}

}  // namespace tarnwick
