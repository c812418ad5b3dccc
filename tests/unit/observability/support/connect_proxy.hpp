// A plain HTTP proxy on 127.0.0.1 that only tunnels: it answers CONNECT with 200 and
// then relays bytes both ways, so that a TLS client reaches its server through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace observability_test {

class ConnectProxy {
 public:
  // Throws std::runtime_error when the proxy cannot listen.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Tunnels opened so far.
  std::size_t tunnels() const;

 private:
  void serve();
  void relay(int client);

  int listener_ = -1;
  int stop_event_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::size_t tunnels_ = 0;
  std::thread thread_;
};

}  // namespace observability_test
