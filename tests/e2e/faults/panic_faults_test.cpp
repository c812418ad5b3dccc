// Panics with the launcher's error hook installed, in a forked child against the
// loopback report endpoint: a panic on a background thread of the kind the supervisor
// runs on, and two panics at the same moment. Every report that was started reaches
// the service before the process aborts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "https_test_server.hpp"
#include "observability/delivery.hpp"
#include "observability/panic.hpp"
#include "observability/report.hpp"

namespace {

using namespace observability_test;
using namespace std::chrono_literals;

ServerOptions server_options() {
  return {server_cert_file(), server_key_file(), Answer::Ok, TEST_REPORT_PORT};
}

std::multiset<std::string> messages(const HttpsTestServer& server) {
  std::multiset<std::string> seen;
  for (const auto& request : server.requests()) {
    auto report = nlohmann::json::parse(request.body, nullptr, false);
    seen.insert(report.is_object() ? report.value("message", "?") : "unparsable");
  }
  return seen;
}

TEST(PanicFaults, APanicOnAnUnnamedBackgroundThreadIsReported) {
  SKIP_IF_THREADS_START_IN_A_FORKED_CHILD_UNDER_TSAN();
  HttpsTestServer server(server_options());
  ChildOutcome outcome = run_in_child([] {
    observability::install_error_hook();
    // Like the supervisor: created with pthread_create, detached, never named.
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* { observability::panic("BackendChild is not managed by the application"); }, nullptr);
    pthread_detach(thread);
    for (;;) std::this_thread::sleep_for(1s);
  });
  EXPECT_TRUE(killed_by_abort(outcome)) << outcome.status;
  EXPECT_NE(outcome.error_output.find("thread '<unnamed>' panicked at "), std::string::npos) << outcome.error_output;
  EXPECT_EQ(messages(server), std::multiset<std::string>{"BackendChild is not managed by the application"});
}

TEST(PanicFaults, TwoPanicsAtOnceBothReachTheService) {
  SKIP_IF_THREADS_START_IN_A_FORKED_CHILD_UNDER_TSAN();
  HttpsTestServer server(server_options());
  ChildOutcome outcome = run_in_child([] {
    observability::install_error_hook();
    static std::barrier start(2);
    auto panicking = [](const char* message) {
      return std::thread([message] {
        start.arrive_and_wait();
        observability::panic(message);
      });
    };
    std::thread first = panicking("first panic");
    std::thread second = panicking("second panic");
    first.join();
    second.join();
  });
  EXPECT_TRUE(killed_by_abort(outcome)) << outcome.status;
  EXPECT_EQ(messages(server), (std::multiset<std::string>{"first panic", "second panic"})) << outcome.error_output;
}

// The same two reports without the abort, in this process, so that ThreadSanitizer
// sees the delivery threads and both panicking threads share the wait.
TEST(PanicFaults, ConcurrentReportsAreAllDeliveredBeforeEitherWaitEnds) {
  HttpsTestServer server({server_cert_file(), server_key_file(), Answer::Ok});
  const observability::ReportEndpoint endpoint{server.url(), test_ca_file()};
  std::barrier start(2);
  auto reporting = [&](const char* message) {
    return std::thread([&, message] {
      observability::PanicInfo info{message, std::nullopt};
      start.arrive_and_wait();
      observability::report_panic(info, {}, endpoint);
    });
  };
  std::thread first = reporting("first panic");
  std::thread second = reporting("second panic");
  first.join();
  second.join();
  EXPECT_EQ(messages(server), (std::multiset<std::string>{"first panic", "second panic"}));
}

}  // namespace
