// The process entry's work, shared by the launcher's main and the builds of it that
// tests drive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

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
  // A session that ends, or a user who presses Ctrl+C, may ask the launcher to end at
  // any moment of its start; it must then end as it does once running (the backend
  // stopped, status 0), not by the signal's default action. First, so that the moment
  // without it is as short as can be; before any thread, as it installs handlers.
  shell::keep_terminating_signals();
  ensure_standard_descriptors();
  // The user's soft limit may be far below what the window's web engine needs to start
  // its processes; the backend gets the user's limit back at its spawn. Below the
  // least the launcher can run with, a clear line is better than the toolkit's abort
  // half-way through the start.
  if (rlim_t limit = raise_descriptor_limit(); limit < MIN_DESCRIPTOR_LIMIT) {
    log_line("descriptor limit too low",
             std::to_string(limit) + " open files allowed, " + std::to_string(MIN_DESCRIPTOR_LIMIT) + " needed");
    return 1;
  }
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
