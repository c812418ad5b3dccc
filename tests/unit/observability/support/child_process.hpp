// Runs a piece of a test in a forked child, for code that ends the process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

namespace observability_test {

// ThreadSanitizer does not follow a child forked from a process that already runs
// threads once the child starts threads of its own ("dup thread with used id"). A test
// whose child does that (the test server's threads run in the parent, the delivery
// thread in the child) skips itself in such a build; PanicFaults.ConcurrentReports...
// covers the shared delivery wait in one process instead.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREAD_SANITIZER_BUILD = true;
#else
inline constexpr bool THREAD_SANITIZER_BUILD = false;
#endif
#define SKIP_IF_THREADS_START_IN_A_FORKED_CHILD_UNDER_TSAN()                                     \
  if (::observability_test::THREAD_SANITIZER_BUILD)                                             \
  GTEST_SKIP() << "the child starts threads after a fork from a threaded process, which "     \
                  "ThreadSanitizer does not support"

struct ChildOutcome {
  int status = 0;            // as waitpid gives it
  std::string error_output;  // everything the child wrote to standard error
};

inline ChildOutcome run_in_child(const std::function<void()>& body) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    body();
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ChildOutcome outcome;
  char chunk[4096];
  while (true) {
    ssize_t got = ::read(pipe_ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.error_output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  while (::waitpid(child, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

inline bool killed_by_abort(const ChildOutcome& outcome) {
  return WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGABRT;
}

}  // namespace observability_test
