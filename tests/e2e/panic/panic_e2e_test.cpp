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
#include "panicking_launcher.hpp"

#if !defined(LAUNCHER_PATH) || !defined(SHIM_PATH) || !defined(TEST_REPORT_PORT) || !defined(TEST_PROJECT_VERSION)
#error "LAUNCHER_PATH, SHIM_PATH, TEST_REPORT_PORT and TEST_PROJECT_VERSION must be defined by the build"
#endif

namespace {

using namespace observability_test;

using panic_test::LauncherRun;

TEST(LauncherPanic, ThreadCreationFailureIsPrintedReportedAndAborts) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok, TEST_REPORT_PORT});
  LauncherRun run = panic_test::run_launcher_refusing_8mib_threads(LAUNCHER_PATH, SHIM_PATH);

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
  EXPECT_EQ(report["release"], TEST_PROJECT_VERSION);
  // Relative to the project's root, whichever directory the launcher was built in.
  EXPECT_TRUE(report["context"]["location"].get<std::string>().starts_with("src/lib/launcher.cpp:")) << report.dump();
}

}  // namespace
