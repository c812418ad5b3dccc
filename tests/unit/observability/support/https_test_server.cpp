/*
 * Runs a single-threaded HTTPS/1.1 server on loopback for tests. The constructor loads the
 * certificate into a TLS context, binds the listener and starts a thread running serve(), which
 * polls the listener and an eventfd and handles each accepted connection to completion before
 * accepting the next. handle() performs the handshake, reads the head and a Content-Length body,
 * records the request under mutex_ and wakes waiters on changed_, then answers as options_.answer
 * says. The destructor signals the eventfd, joins the thread and only then frees connections kept
 * open by the Never answer, so held_ is touched by the server thread alone until the join.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <future>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#ifndef OBSERVABILITY_TEST_CERT_DIR
#error "OBSERVABILITY_TEST_CERT_DIR must name the directory of the generated test certificates"
#endif

namespace observability_test {
namespace {

// Converts through unsigned char so bytes above 127 never reach tolower as negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips only spaces and tabs from both ends, e.g. "  5\t" becomes "5"; other whitespace stays.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Loops because a write may take only part of the text; a result of zero or less returns false
// with the rest unsent.
bool write_all(SSL* tls, std::string_view text) {
  while (!text.empty()) {
    int written = SSL_write(tls, text.data(), static_cast<int>(text.size()));
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

// Lowers both names for each header, so "Content-Length" matches "content-length"; values come
// back in header order, duplicates included, and the vector is empty when none match.
std::vector<std::string> ReceivedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(std::string(name))) values.push_back(value);
  }
  return values;
}

HttpsTestServer::HttpsTestServer(ServerOptions options) : options_(std::move(options)) {
  // A client that hangs up while we answer must not kill the test process.
  (void)std::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  // Stored before the files are loaded, but on failure the context is freed here and the
  // constructor throws, so the destructor never sees it.
  tls_context_ = context;
  if (SSL_CTX_use_certificate_chain_file(context, options_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the test certificate " + options_.cert_file);
  }

  // Failures of socket and eventfd are checked together with bind, listen and getsockname below,
  // so one cleanup path closes whatever was opened.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_event_ = ::eventfd(0, EFD_CLOEXEC);
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname below writes the chosen port back into address, and
  // the assignment after the check makes url() report it.
  address.sin_port = htons(options_.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || stop_event_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string reason = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    if (stop_event_ >= 0) ::close(stop_event_);
    SSL_CTX_free(context);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + reason);
  }
  port_ = ntohs(address.sin_port);
  // Tests fork right after setting up a server. A child forked while the new thread is
  // still being set up inside the sanitizer runtime can inherit that runtime's locks
  // held, and then never starts a thread of its own; so the constructor returns only
  // once the thread runs.
  std::promise<void> running;
  // Capturing the promise by reference holds only because the constructor blocks on started until
  // the thread has called set_value.
  auto started = running.get_future();
  thread_ = std::thread([this, &running] {
    running.set_value();
    serve();
  });
  started.wait();
}

HttpsTestServer::~HttpsTestServer() {
  std::uint64_t one = 1;
  // Makes the eventfd readable, which wakes both serve()'s poll and trickle_body's; nothing reads
  // it, so it stays set for both.
  [[maybe_unused]] ssize_t ignored = ::write(stop_event_, &one, sizeof one);
  // Joined before held_ is walked, since the server thread appends to held_ without the lock.
  thread_.join();
  for (void* held : held_) {
    SSL* tls = static_cast<SSL*>(held);
    // The socket is taken from the SSL object before freeing it, then closed, as SSL_set_fd gave
    // it to the object without passing ownership.
    int descriptor = SSL_get_fd(tls);
    SSL_free(tls);
    ::close(descriptor);
  }
  ::close(listener_);
  ::close(stop_event_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string HttpsTestServer::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/telemetry/error"; }

std::vector<ReceivedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t HttpsTestServer::hang_ups_before_the_answer() const {
  std::lock_guard lock(mutex_);
  return early_hang_ups_;
}

bool HttpsTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs under mutex_, so a request pushed before the call already counts; a count
  // of 0 returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpsTestServer::serve() {
  while (true) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    // Blocks with no timeout; EINTR retries, any other poll error ends the thread for good.
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so a connection still pending at shutdown is never
    // handled.
    if (watched[1].revents != 0) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Counted before the handshake, which is why connections() includes handshakes that failed.
      ++connections_;
    }
    changed_.notify_all();
    // Runs on this thread, so connections are served one at a time and a Trickle answer holds up
    // the next accept for up to 10 s.
    handle(connection);
  }
}

void HttpsTestServer::handle(int connection) {
  // A client that stalls must not stall the server forever.
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  SSL* tls = SSL_new(static_cast<SSL_CTX*>(tls_context_));
  SSL_set_fd(tls, connection);
  // Frees the SSL object, closes the socket and empties this thread's OpenSSL error queue so a
  // failed connection leaves no errors for the next one; every exit path but Never goes through
  // it.
  auto finish = [&] {
    SSL_free(tls);
    ::close(connection);
    ERR_clear_error();
  };
  // A failed handshake leaves the connection counted but no request recorded.
  if (SSL_accept(tls) != 1) return finish();

  std::string data;
  char chunk[16384];
  std::size_t head_end;
  // The head may arrive over several records; bytes read past the blank line are the start of the
  // body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int got = SSL_read(tls, chunk, sizeof chunk);
    if (got <= 0) return finish();
    data.append(chunk, static_cast<std::size_t>(got));
  }

  ReceivedRequest request;
  // The view stops before the closing "\r\n\r\n", so the last header line ends at head.size().
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // For "POST /telemetry/error HTTP/1.1" this yields method "POST" and target "/telemetry/error".
  std::size_t first_space = request_line.find(' ');
  std::size_t second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // Header lines start after the request line; lines without a colon are skipped, names are kept
  // as sent and values trimmed.
  std::size_t position = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    std::size_t end = head.find("\r\n", position);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(position, end - position);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    position = end + 2;
  }

  std::size_t content_length = 0;
  if (auto values = request.header_values("content-length"); !values.empty()) {
    // Only the first Content-Length value counts; without one no body is awaited.
    content_length = std::stoul(values.front());
  }
  if (auto expect = request.header_values("expect"); !expect.empty() && lower(expect.front()) == "100-continue") {
    // Sent before the body is read, since a client that asked waits for this before sending the
    // body.
    write_all(tls, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // E.g. with Content-Length 10 and 4 body bytes read alongside the head, reading continues until
  // at least 10; extra bytes stay in the body.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < content_length) {
    int got = SSL_read(tls, chunk, sizeof chunk);
    if (got <= 0) return finish();
    request.body.append(chunk, static_cast<std::size_t>(got));
  }

  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer, so tests see the request even under Never or when the client
    // hangs up afterwards.
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();

  switch (options_.answer) {
    case Answer::Ok:
      write_all(tls, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      break;
    case Answer::ServerError:
      write_all(tls,
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
                "fail");
      break;
    case Answer::Never:
      // Left open without shutdown or close so the client keeps waiting; the destructor frees it.
      held_.push_back(tls);
      return;
    case Answer::Trickle:
      trickle_body(tls);
      break;
    case Answer::Interim: {
      write_all(tls, "HTTP/1.1 100 Continue\r\n\r\n");
      // A client that took the interim answer for the answer hangs up within the pause;
      // one that waits for the real answer sends nothing and stays.
      pollfd hang_up{connection, POLLIN, 0};
      // Any event within 300 ms (data, hang-up or error) counts as an early hang-up; only a
      // timeout, result 0, leads to the final answer.
      if (::poll(&hang_up, 1, 300) != 0) {
        {
          std::lock_guard lock(mutex_);
          ++early_hang_ups_;
        }
        return finish();
      }
      write_all(tls, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      break;
    }
  }
  // Sends close_notify before the socket is closed.
  SSL_shutdown(tls);
  finish();
}

void HttpsTestServer::trickle_body(void* connection) {
  SSL* tls = static_cast<SSL*>(connection);
  // The head announces far more body than ever comes: a client that waits for the body
  // waits until its own time limit, however long that is.
  if (!write_all(tls, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")) return;
  // One byte every 100 ms for at most 10 s, until the client hangs up or the server is
  // stopped; the stop event is only watched here, never read, so serve() sees it too.
  for (int sent = 0; sent < 100; ++sent) {
    pollfd stop{stop_event_, POLLIN, 0};
    // Stops on the stop event or a poll error; 100 rounds of 100 ms give at most 100 of the 100000
    // announced bytes.
    if (::poll(&stop, 1, 100) != 0) return;
    if (!write_all(tls, "x")) return;
  }
}

// The macro is a string literal, so each path is joined at compile time; the #error above makes a
// build without it fail.
std::string test_ca_file() { return OBSERVABILITY_TEST_CERT_DIR "/ca.pem"; }
std::string server_cert_file() { return OBSERVABILITY_TEST_CERT_DIR "/server.pem"; }
std::string server_key_file() { return OBSERVABILITY_TEST_CERT_DIR "/server.key"; }
std::string untrusted_server_cert_file() { return OBSERVABILITY_TEST_CERT_DIR "/untrusted-server.pem"; }
std::string untrusted_server_key_file() { return OBSERVABILITY_TEST_CERT_DIR "/untrusted-server.key"; }

}  // namespace observability_test
