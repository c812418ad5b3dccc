// The hook body, in this process: what it sends, what it refuses to send, and how long
// it lets the panicking thread wait.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "https_test_server.hpp"
#include "observability/report.hpp"

namespace observability {
namespace {

using namespace std::chrono_literals;
using namespace observability_test;

class ReportPanic : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TNWK_ENV");
    ::unsetenv("TNWK_VERSION");
  }
  void TearDown() override { SetUp(); }

  const PanicInfo info{"report boundary", PanicLocation{"src/lib/launcher.cpp", 9, 1}};
  int previous_calls = 0;
  std::chrono::steady_clock::time_point previous_called_at;
  PanicHook previous = [this](const PanicInfo& seen) {
    EXPECT_EQ(seen.message, info.message);
    ++previous_calls;
    previous_called_at = std::chrono::steady_clock::now();
  };
};

TEST_F(ReportPanic, SendsAReportOfExactlyTheLimitButNotOneByteMore) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok});
  const ReportEndpoint endpoint{server.url(), test_ca_file()};

  // The report's size apart from "environment" does not change from one second to the
  // next, so the variable's length sets the total exactly.
  ::setenv("TNWK_ENV", "", 1);
  std::size_t base =
      serialize_report(build_error_report(info, read_environment, std::chrono::system_clock::now))->size();
  ASSERT_LT(base, MAX_REPORT_BYTES);

  ::setenv("TNWK_ENV", std::string(MAX_REPORT_BYTES - base, 'e').c_str(), 1);
  report_panic(info, previous, endpoint);
  // The hook waits for its delivery, so the report is there when it returns.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), MAX_REPORT_BYTES);
  auto document = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(document["message"], "report boundary");
  EXPECT_EQ(document["context"], nlohmann::json({{"location", "src/lib/launcher.cpp:9"}}));
  EXPECT_EQ(previous_calls, 1);

  ::setenv("TNWK_ENV", std::string(MAX_REPORT_BYTES - base + 1, 'e').c_str(), 1);
  report_panic(info, previous, endpoint);
  EXPECT_FALSE(server.wait_for_requests(2, 500ms));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(previous_calls, 2);
}

TEST_F(ReportPanic, ReadsTheEnvironmentAtEveryPanic) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok});
  const ReportEndpoint endpoint{server.url(), test_ca_file()};
  report_panic(info, previous, endpoint);
  ::setenv("TNWK_ENV", "staging", 1);
  ::setenv("TNWK_VERSION", "", 1);
  report_panic(info, previous, endpoint);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = nlohmann::json::parse(requests[0].body);
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(first["environment"], "production");
  EXPECT_EQ(first["release"], "1.0.0");
  EXPECT_EQ(second["environment"], "staging");
  EXPECT_EQ(second["release"], "");
  EXPECT_EQ(first["fingerprint"], second["fingerprint"]);
}

TEST_F(ReportPanic, PreviousHookRunsAtOnceThenTheWaitIsBounded) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Never});
  auto started = std::chrono::steady_clock::now();
  report_panic(info, previous, {server.url(), test_ca_file()});
  auto returned = std::chrono::steady_clock::now();

  EXPECT_EQ(previous_calls, 1);
  EXPECT_EQ(server.requests().size(), 1u);
  // The previous hook printed before the wait began, and the wait gave up after its two
  // seconds instead of hanging.
  EXPECT_GE(returned - previous_called_at, 1500ms);
  EXPECT_LT(returned - started, 5s);
}

TEST_F(ReportPanic, APromptAnswerEndsTheWaitWithoutItsBody) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Trickle});
  auto started = std::chrono::steady_clock::now();
  report_panic(info, previous, {server.url(), test_ca_file()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(previous_calls, 1);
}

}  // namespace
}  // namespace observability
