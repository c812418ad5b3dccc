// The installed hook, end to end inside one program: this test binary is linked with
// an endpoint on a fixed loopback port, where the test runs its server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "https_test_server.hpp"
#include "observability/report.hpp"

#ifndef TEST_REPORT_PORT
#error "TEST_REPORT_PORT must be the port of the endpoint this binary is linked with"
#endif

namespace observability {
namespace {

using namespace std::chrono_literals;
using namespace observability_test;

void say(const std::string& text) {
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class InstalledHook : public ::testing::Test {
 protected:
  HttpsTestServer server{{server_cert_file(), server_key_file(), Answer::Ok, TEST_REPORT_PORT}};
};

TEST_F(InstalledHook, InstallingTwiceGivesOneReportAndOnePreviousHookCall) {
  SKIP_IF_THREADS_START_IN_A_FORKED_CHILD_UNDER_TSAN();
  ASSERT_EQ(compiled_in_endpoint().url, server.url());
  const int panic_line = __LINE__ + 5;
  auto outcome = run_in_child([] {
    set_hook([](const PanicInfo& info) { say("previous: " + info.message.value_or("?") + "\n"); });
    install_error_hook();
    install_error_hook();
    panic("installed twice");
  });
  EXPECT_TRUE(killed_by_abort(outcome));
  // Nothing but the previous hook writes to standard error.
  EXPECT_EQ(outcome.error_output, "previous: installed twice\n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto report = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(report["message"], "installed twice");
  // The build maps the source root away, so the location names the file from the
  // project's root and nothing of the machine that built it.
  EXPECT_EQ(report["context"]["location"],
            "tests/unit/observability/install_hook_test.cpp:" + std::to_string(panic_line));
}

TEST_F(InstalledHook, DefaultHookStillPrintsAndEscapingExceptionsAreReported) {
  SKIP_IF_THREADS_START_IN_A_FORKED_CHILD_UNDER_TSAN();
  auto outcome = run_in_child([] {
    install_error_hook();
    std::thread([] { throw std::logic_error("escaped from a thread"); }).join();
  });
  EXPECT_TRUE(killed_by_abort(outcome));
  EXPECT_EQ(count_of(outcome.error_output, "' panicked at an unknown location:\nescaped from a thread\n"), 1u)
      << outcome.error_output;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto report = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(report["message"], "escaped from a thread");
  EXPECT_EQ(report["context"]["location"], "unknown");
}

}  // namespace
}  // namespace observability
