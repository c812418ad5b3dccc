#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace observability_test {
namespace {

bool send_all(int descriptor, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t sent = ::send(descriptor, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

int connect_loopback(std::uint16_t port) {
  int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return descriptor;
  }
  if (descriptor >= 0) ::close(descriptor);
  return -1;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_event_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind takes a free one and getsockname reads it back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || stop_event_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is read before the close calls, which could overwrite it.
    std::string reason = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    if (stop_event_ >= 0) ::close(stop_event_);
    throw std::runtime_error("the test proxy cannot listen: " + reason);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  std::uint64_t one = 1;
  // Any nonzero count makes the eventfd readable in whichever poll loop the thread is in. The join
  // comes before the closes, so the thread never polls a closed descriptor.
  [[maybe_unused]] ssize_t ignored = ::write(stop_event_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(stop_event_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void ConnectProxy::serve() {
  while (true) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // relay blocks until its tunnel ends, so a second client waits in the listen backlog until
    // then.
    relay(client);
    ::close(client);
  }
}

// One tunnel at a time is all the tests need. Only loopback targets are reached.
void ConnectProxy::relay(int client) {
  std::string head;
  char chunk[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    head.append(chunk, static_cast<std::size_t>(got));
  }
  // "CONNECT 127.0.0.1:<port> HTTP/1.1"; a client sends nothing more before the answer.
  constexpr std::string_view PREFIX = "CONNECT 127.0.0.1:";
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  std::uint16_t port = 0;
  auto [end, error] =
      std::from_chars(line.data() + std::min(PREFIX.size(), line.size()), line.data() + line.size(), port);
  if (!line.starts_with(PREFIX) || error != std::errc() ||
      !std::string_view(end, line.data() + line.size()).starts_with(' ')) {
    send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  int server = connect_loopback(port);
  if (server < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    // Only tunnels whose target accepted the connection are counted, before the 200 is sent.
    std::lock_guard lock(mutex_);
    ++tunnels_;
  }
  if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    while (true) {
      pollfd watched[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_event_, POLLIN, 0}};
      if (::poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[2].revents != 0) break;
      // When both sides are ready, the client is read first and the server on the next pass. A
      // hang-up also sets revents, so the recv that follows returns 0 or an error and ends the
      // tunnel.
      int from = watched[0].revents != 0 ? client : server;
      int to = from == client ? server : client;
      ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !send_all(to, std::string_view(chunk, static_cast<std::size_t>(got)))) break;
    }
  }
  ::close(server);
}

}  // namespace observability_test
