// Secrets in the launcher's environment stay out of what it writes: the report of a
// panic and its standard-error lines (of a panic and of start-up failures) carry only
// the two report labels, never another variable's value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "https_test_server.hpp"
#include "launcher_process.hpp"

namespace tarnwick::testing {
namespace {

const Environment SECRETS = {
    {"PASSWORD", "sentinel-password-5e1f"},
    {"API_KEY", "sentinel-api-key-77aa"},
    {"AUTHORIZATION", "Bearer sentinel-bearer-90c3"},
    {"TNWK_SECRET_PROBE", "sentinel-probe-12bd"},
};

void expect_no_secret(const std::string& text, const std::string& where) {
  for (const auto& [name, value] : SECRETS) EXPECT_EQ(text.find(value), std::string::npos) << name << " in " << where;
  EXPECT_EQ(text.find("sentinel-"), std::string::npos) << where << ":\n" << text;
}

struct PanicRun {
  int status = 0;
  std::string error_output;
};

// The launcher built with the loopback report endpoint, made to panic on its main
// thread (its 8 MiB configuration thread is refused by a preloaded shim).
PanicRun run_panicking_launcher() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (!variable.starts_with("LD_PRELOAD=") && !variable.starts_with("ASAN_OPTIONS=")) environment.emplace_back(variable);
  }
  for (const auto& [name, value] : SECRETS) environment.push_back(name + "=" + value);
  environment.push_back("TNWK_ENV=staging");
  environment.push_back("LD_PRELOAD=" SHIM_PATH);
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(REPORT_LAUNCHER_PATH), nullptr};
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = std::min<rlim_t>(16L * 1024 * 1024, stack.rlim_max);

  PanicRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ends[1], STDERR_FILENO);
    ::setrlimit(RLIMIT_STACK, &stack);
    ::execve(REPORT_LAUNCHER_PATH, argv, envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    pollfd readable{ends[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.error_output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

TEST(Redaction, APanicReportAndItsLinesCarryNoEnvironmentValue) {
  using namespace observability_test;
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok, TEST_REPORT_PORT});
  PanicRun run = run_panicking_launcher();
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status << "\n" << run.error_output;
  EXPECT_NE(run.error_output.find("' panicked at "), std::string::npos) << run.error_output;
  expect_no_secret(run.error_output, "standard error");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_no_secret(requests[0].body, "the report");
  // The labels are the only environment values a report carries.
  EXPECT_NE(requests[0].body.find("\"environment\":\"staging\""), std::string::npos) << requests[0].body;
}

TEST(Redaction, StartFailureLinesCarryNoEnvironmentValue) {
  for (Layout layout : {Layout::Nothing, Layout::NoResourceDir}) {
    LauncherProcess launcher(layout, SECRETS);
    ASSERT_TRUE(launcher.wait_for_standard_error("[tnwk] failed to start backend", 20s)) << launcher.standard_error();
    ASSERT_TRUE(launcher.request_close());
    ASSERT_TRUE(launcher.wait_for_exit(30s));
    expect_no_secret(launcher.standard_error(), "standard error");
  }
}

}  // namespace
}  // namespace tarnwick::testing
