// Who listens on a loopback port. The window is sent to "http://localhost:<port>", and
// the name localhost may reach the IPv4 or the IPv6 loopback address, whichever the web
// engine tries first; the readiness probe sees only one of them. Before the hand-over
// the launcher therefore asks the kernel who owns every socket that could answer there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

// A listening TCP socket that accepts connections to a loopback address at its port:
// bound to a loopback address or to the wildcard address.
struct LoopbackListener {
  bool ipv6 = false;
  uid_t uid = 0;
};

// The listeners on `port` among the lines of a /proc/net/tcp or /proc/net/tcp6 table
// (`ipv6` says which). Lines that cannot be read are skipped.
std::vector<LoopbackListener> loopback_listeners(std::string_view table, bool ipv6, std::uint16_t port);

// The listeners on `port` in this process's network namespace, IPv4 and IPv6. An
// unreadable table (no IPv6 on this system, say) contributes nothing.
std::vector<LoopbackListener> loopback_listeners(std::uint16_t port);

}  // namespace tarnwick
