// Runs a launcher binary with the shim that refuses its 8 MiB configuration thread
// preloaded, so that it panics on its main thread, and collects its standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "preloaded_launcher.hpp"

extern char** environ;

namespace panic_test {

struct LauncherRun {
  int status = 0;
  std::string error_output;
  bool timed_out = false;
};

// `extra` ("NAME=value") is added to this process's environment, from which
// LD_PRELOAD, ASAN_OPTIONS, TNWK_ENV and TNWK_VERSION are dropped first. The default
// thread stack is 16 MiB, so that only a thread that asks for 8 MiB explicitly is
// refused. A launcher that has not ended after 30 s is killed, so the test fails
// instead of hanging.
inline LauncherRun run_launcher_refusing_8mib_threads(const char* launcher, const char* shim,
                                                      const std::vector<std::string>& extra = {}) {
  // Everything the child needs is prepared before fork: the parent has threads, so the
  // child may only make plain system calls until it execs.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    for (std::string_view dropped : {"LD_PRELOAD=", "ASAN_OPTIONS=", "TNWK_ENV=", "TNWK_VERSION="}) {
      if (variable.starts_with(dropped)) variable = {};
    }
    if (!variable.empty()) environment.emplace_back(variable);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  environment.push_back(std::string("LD_PRELOAD=") + shim);
  environment.push_back("ASAN_OPTIONS=" + asan_options_allowing_preload());
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string path = launcher;
  char* argv[] = {path.data(), nullptr};

  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = std::min<rlim_t>(16L * 1024 * 1024, stack.rlim_max);

  LauncherRun run;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {-1, "pipe2 failed", false};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::setrlimit(RLIMIT_STACK, &stack);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char chunk[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = ::read(pipe_ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.error_output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace panic_test
