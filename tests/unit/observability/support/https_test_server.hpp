// A small HTTPS/1.1 server on 127.0.0.1 for delivery tests: it records every request it
// receives and answers each one in the way it was told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace observability_test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of the header `name`, compared without regard to case.
  std::vector<std::string> header_values(std::string_view name) const;
};

enum class Answer {
  Ok,           // 200 with a short body
  ServerError,  // 500 with a short body
  Never,        // reads the request and holds the connection open without a word
  Trickle,      // 200 and its whole head at once, then a long body one byte at a time
  Interim,      // an unasked 100 Continue at once, then after a pause 200 with a short body
};

struct ServerOptions {
  std::string cert_file;
  std::string key_file;
  Answer answer = Answer::Ok;
  std::uint16_t port = 0;  // 0: an ephemeral port
};

class HttpsTestServer {
 public:
  // Throws std::runtime_error when the server cannot be set up.
  explicit HttpsTestServer(ServerOptions options);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/telemetry/error"
  std::string url() const;

  std::vector<ReceivedRequest> requests() const;
  // TCP connections accepted so far, whether or not their handshake succeeded.
  std::size_t connections() const;
  // Clients that hung up after an interim answer, before the final one was written.
  std::size_t hang_ups_before_the_answer() const;
  // Waits until at least `count` whole requests have arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(int connection);
  void trickle_body(void* tls);  // SSL*

  ServerOptions options_;
  int listener_ = -1;
  int stop_event_ = -1;
  std::uint16_t port_ = 0;
  void* tls_context_ = nullptr;  // SSL_CTX*, kept out of the header
  std::vector<void*> held_;      // SSL* of connections left unanswered, owned here

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t early_hang_ups_ = 0;
  std::thread thread_;
};

// Paths of the certificates generated for the tests at build time.
std::string test_ca_file();
std::string server_cert_file();
std::string server_key_file();
std::string untrusted_server_cert_file();
std::string untrusted_server_key_file();

}  // namespace observability_test
