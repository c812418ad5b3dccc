// The process entry: makes the standard descriptors and signals safe to rely on, then
// hands the main thread to the launcher.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "launcher.hpp"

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

int main() {
  ensure_standard_descriptors();
  // A write to a pipe or socket whose reader has gone must fail with EPIPE, not end
  // the launcher (and leave the backend behind).
  std::signal(SIGPIPE, SIG_IGN);
  tarnwick::run_launcher();
  std::fflush(stdout);
  return 0;
}
