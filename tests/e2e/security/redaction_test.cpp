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
#include "panicking_launcher.hpp"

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

// The launcher built with the loopback report endpoint, made to panic on its main
// thread, with the secrets in its environment.
panic_test::LauncherRun run_panicking_launcher() {
  std::vector<std::string> extra{"TNWK_ENV=staging"};
  for (const auto& [name, value] : SECRETS) extra.push_back(name + "=" + value);
  return panic_test::run_launcher_refusing_8mib_threads(REPORT_LAUNCHER_PATH, SHIM_PATH, extra);
}

TEST(Redaction, APanicReportAndItsLinesCarryNoEnvironmentValue) {
  using namespace observability_test;
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok, TEST_REPORT_PORT});
  panic_test::LauncherRun run = run_panicking_launcher();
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
