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

// The limits on its parts keep a real report far below the cap (see the next tests),
// so documents of the sizes around it are handed in directly.
TEST_F(ReportPanic, SendsADocumentOfExactlyTheLimitButNotOneByteMore) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok});
  const ReportEndpoint endpoint{server.url(), test_ca_file()};
  const std::string at_limit = "\"" + std::string(MAX_REPORT_BYTES - 2, 'r') + "\"";

  report_panic(info, previous, endpoint, [&] { return at_limit; });
  // The hook waits for its delivery, so the report is there when it returns.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, at_limit);
  EXPECT_EQ(previous_calls, 1);

  // One byte over, and a document that could not be written: nothing is sent, the
  // previous hook still runs. The report after them is the fence: it arrives second.
  report_panic(info, previous, endpoint, [&] { return at_limit + " "; });
  report_panic(info, previous, endpoint, [] { return std::nullopt; });
  report_panic(info, previous, endpoint, [] { return std::string("\"fence\""); });
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "\"fence\"");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(previous_calls, 4);
}

// Long labels once pushed the document over its size limit, and the report was lost.
TEST_F(ReportPanic, LongLabelsAreCutAndTheReportIsStillSent) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok});
  ::setenv("TNWK_ENV", std::string(std::size_t{100} * 1024, 'e').c_str(), 1);
  ::setenv("TNWK_VERSION", std::string(std::size_t{100} * 1024, 'v').c_str(), 1);
  report_panic(info, previous, {server.url(), test_ca_file()});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto document = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(document["environment"], std::string(MAX_LABEL_CHARS, 'e'));
  EXPECT_EQ(document["release"], std::string(MAX_LABEL_CHARS, 'v'));
  EXPECT_EQ(previous_calls, 1);
}

// With every part at its limit, and every character one that JSON writes as a six-byte
// escape, the document still fits: no panic loses its report to the size cap.
TEST_F(ReportPanic, AReportWithEveryPartAtItsLimitIsSent) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok});
  const std::string escaped(std::size_t{100} * 1024, '\x01');
  ::setenv("TNWK_ENV", escaped.c_str(), 1);
  ::setenv("TNWK_VERSION", escaped.c_str(), 1);
  // The location's JSON text "<file>:9" with its quotation marks is exactly the context
  // budget: 6 bytes for each escaped character, 4 for the quotes, the colon and the 9.
  const std::string file((MAX_CONTEXT_BYTES - 4) / 6, '\x01');
  const PanicInfo largest{escaped, PanicLocation{file, 9, 1}};
  report_panic(largest, [](const PanicInfo&) {}, {server.url(), test_ca_file()});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LE(requests[0].body.size(), MAX_REPORT_BYTES);
  auto document = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(document["context"]["location"], file + ":9");
  EXPECT_EQ(document["message"].get<std::string>().size(), MAX_MESSAGE_CHARS);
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
  EXPECT_EQ(first["release"], TEST_PROJECT_VERSION);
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
