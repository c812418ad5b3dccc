// The launcher, built with a loopback report endpoint, panics when its configuration
// thread cannot be created: the panic reaches standard error, one report reaches the
// error service, and the process dies by SIGABRT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "https_test_server.hpp"

#if !defined(LAUNCHER_PATH) || !defined(SHIM_PATH) || !defined(TEST_REPORT_PORT)
#error "LAUNCHER_PATH, SHIM_PATH and TEST_REPORT_PORT must be defined by the build"
#endif

namespace {

using namespace observability_test;

struct LauncherRun {
  int status = 0;
  std::string error_output;
  bool timed_out = false;
};

// Runs the launcher with the shim preloaded and a default thread stack of 16 MiB, so
// that only a thread that asks for 8 MiB explicitly is refused.
LauncherRun run_launcher_refusing_8mib_threads() {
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
  environment.push_back("LD_PRELOAD=" SHIM_PATH);
  // The sanitiser runtime would refuse to start behind a preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(LAUNCHER_PATH), nullptr};

  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = std::min<rlim_t>(16L * 1024 * 1024, stack.rlim_max);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {-1, "pipe2 failed", false};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::setrlimit(RLIMIT_STACK, &stack);
    ::execve(LAUNCHER_PATH, argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);

  LauncherRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char chunk[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A launcher that did not panic would run on; end it so the test fails, not hangs.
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

TEST(LauncherPanic, ThreadCreationFailureIsPrintedReportedAndAborts) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok, TEST_REPORT_PORT});
  LauncherRun run = run_launcher_refusing_8mib_threads();

  ASSERT_FALSE(run.timed_out) << run.error_output;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status << "\n" << run.error_output;
  const std::string message = "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)";
  EXPECT_NE(run.error_output.find("' panicked at "), std::string::npos) << run.error_output;
  EXPECT_NE(run.error_output.find(":\n" + message + "\n"), std::string::npos) << run.error_output;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/telemetry/error");
  auto report = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(report["message"], message);
  EXPECT_EQ(report["environment"], "production");
  EXPECT_NE(report["context"]["location"].get<std::string>().find("launcher.cpp:"), std::string::npos) << report.dump();
}

}  // namespace
