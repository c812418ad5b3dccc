// Delivery against a real HTTPS server on the loopback interface.
#include "observability/delivery.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.hpp"
#include "connect_proxy.hpp"
#include "https_test_server.hpp"
#include "observability/report.hpp"

namespace observability {
namespace {

using namespace std::chrono_literals;
using namespace observability_test;

ServerOptions trusted_server(Answer answer) { return ServerOptions{server_cert_file(), server_key_file(), answer}; }

ReportEndpoint endpoint_of(const HttpsTestServer& server) { return ReportEndpoint{server.url(), test_ca_file()}; }

// A port on which nothing listens: bound once, then released.
std::uint16_t closed_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback port to take, errno " << errno;
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

std::string sample_body() {
  ErrorReport report = build_error_report(
      PanicInfo{"caf\u00e9 \"quoted\"\n\U0001F600 " + std::string(40000, 'x'), PanicLocation{"a.cpp", 1, 1}},
      read_environment, std::chrono::system_clock::now);
  return serialize_report(report).value();
}

TEST(SendErrorReport, PostsTheBodyOnceWithTheJsonContentType) {
  HttpsTestServer server(trusted_server(Answer::Ok));
  const std::string body = sample_body();
  send_error_report(body, endpoint_of(server));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/telemetry/error");
  EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(SendErrorReport, ServerErrorIsNotRetried) {
  HttpsTestServer server(trusted_server(Answer::ServerError));
  send_error_report(sample_body(), endpoint_of(server));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(SendErrorReport, GivesUpOnAServerThatNeverAnswers) {
  HttpsTestServer server(trusted_server(Answer::Never));
  auto started = std::chrono::steady_clock::now();
  send_error_report(sample_body(), endpoint_of(server));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(server.requests().size(), 1u);
  // The limit is two seconds; the bounds only tell "waited for it" from "hung".
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 5s);
}

// Only the head is waited for: a service that answers at once but is slow with its body
// must not hold delivery (and with it a panicking process) for the whole time limit.
TEST(SendErrorReport, EndsOnceTheResponseHeadHasArrived) {
  HttpsTestServer server(trusted_server(Answer::Trickle));
  const std::string body = sample_body();
  auto started = std::chrono::steady_clock::now();
  send_error_report(body, endpoint_of(server));
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Not a benchmark: the head comes at once, the body would take ten seconds, and the
  // time limit is two; anything under one second means the body was not waited for.
  EXPECT_LT(elapsed, 1s);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(server.connections(), 1u);
}

// An interim head (here an unasked "100 Continue") is not the answer: delivery waits on
// for the final head.
TEST(SendErrorReport, WaitsPastAnInterimHeadForTheFinalOne) {
  HttpsTestServer server(trusted_server(Answer::Interim));
  send_error_report(sample_body(), endpoint_of(server));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.hang_ups_before_the_answer(), 0u);
}

// A proxy's answer to CONNECT is a head of its own; delivery must not take it for the
// service's answer and stop before the report has been sent through the tunnel.
TEST(SendErrorReport, ReachesTheServiceThroughAProxyFromTheEnvironment) {
  HttpsTestServer server(trusted_server(Answer::Ok));
  ConnectProxy proxy;
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  const std::string body = sample_body();
  send_error_report(body, endpoint_of(server));
  ::unsetenv("https_proxy");

  EXPECT_EQ(proxy.tunnels(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);
}

TEST(SendErrorReport, CertificatesNotFromTheTrustedAuthorityAreRefused) {
  HttpsTestServer untrusted({untrusted_server_cert_file(), untrusted_server_key_file(), Answer::Ok});
  send_error_report(sample_body(), endpoint_of(untrusted));
  EXPECT_GE(untrusted.connections(), 1u);
  EXPECT_TRUE(untrusted.requests().empty());

  // Without a configured bundle only the system's authorities count, and the test CA
  // is not one of them.
  HttpsTestServer trusted_elsewhere(trusted_server(Answer::Ok));
  send_error_report(sample_body(), ReportEndpoint{trusted_elsewhere.url(), ""});
  EXPECT_GE(trusted_elsewhere.connections(), 1u);
  EXPECT_TRUE(trusted_elsewhere.requests().empty());
}

TEST(SendErrorReport, NeverSpeaksPlainHttp) {
  HttpsTestServer server(trusted_server(Answer::Ok));
  send_error_report(
      sample_body(),
      ReportEndpoint{"http://127.0.0.1:" + std::to_string(server.port()) + "/telemetry/error", test_ca_file()});
  EXPECT_EQ(server.connections(), 0u);
}

TEST(SendErrorReport, FailuresAreSilent) {
  HttpsTestServer rejecting(trusted_server(Answer::ServerError));
  HttpsTestServer untrusted({untrusted_server_cert_file(), untrusted_server_key_file(), Answer::Ok});
  const ReportEndpoint endpoints[] = {
      {"https://127.0.0.1:" + std::to_string(closed_port()) + "/telemetry/error", test_ca_file()},
      endpoint_of(rejecting),
      endpoint_of(untrusted),
      {rejecting.url(), "/nonexistent/ca.pem"},
  };
  for (const auto& endpoint : endpoints) {
    auto outcome = run_in_child([&] { send_error_report(sample_body(), endpoint); });
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << endpoint.url;
    EXPECT_EQ(outcome.error_output, "") << endpoint.url;
  }
}

}  // namespace
}  // namespace observability
