// Who listens on a loopback port. The window is sent to "http://localhost:<port>", and
// the name localhost may reach the IPv4 or the IPv6 loopback address, whichever the web
// engine tries first; the readiness probe sees only one of them. Before the hand-over
// the launcher therefore asks the kernel who owns every socket that could answer there.
// A check alone holds only for its moment: another user may bind the address the
// backend left free a second later. So the launcher first takes that address itself,
// for as long as the window shows the backend, and checks after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace tarnwick {

// A listening TCP socket that accepts connections to a loopback address at its port:
// bound to a loopback address or to the wildcard address.
struct LoopbackListener {
  bool ipv6 = false;
  uid_t uid = 0;
  // True when a connection to 127.0.0.1 may reach it: an IPv4 socket, or an IPv6 one on
  // the wildcard address or an IPv4 address in IPv6 form (the table does not say
  // whether it is IPv6-only).
  bool reaches_ipv4 = false;
};

// The listeners on `port` among the lines of a /proc/net/tcp or /proc/net/tcp6 table
// (`ipv6` says which). Lines that cannot be read are skipped.
std::vector<LoopbackListener> loopback_listeners(std::string_view table, bool ipv6, std::uint16_t port);

// The listeners on `port` in this process's network namespace, IPv4 and IPv6. An
// unreadable table (no IPv6 on this system, say) contributes nothing.
std::vector<LoopbackListener> loopback_listeners(std::uint16_t port);

// The loopback addresses at a port that the launcher keeps from everybody else: on
// 127.0.0.1 and on [::1] (IPv6 only), wherever it can, a socket that is bound and never
// listens. A connection there is refused at once, so the web engine goes on to the
// other address; and since the socket shares its address with nobody (no
// SO_REUSEADDR, no SO_REUSEPORT), no other program can bind or listen there while it
// exists. Dropping the reservation frees the addresses.
class LoopbackReservation {
 public:
  LoopbackReservation() = default;
  explicit LoopbackReservation(std::uint16_t port);

  // True when nothing but `listeners` can answer on either loopback address at the
  // port: each address is held here, does not exist on this system, or is served by
  // one of `listeners` (which the caller has found to be its own). An address that is
  // in use with none of them there is held by a socket that the tables do not show (one
  // that is bound and may listen later), or by the remains of closed connections.
  bool leaves_only(const std::vector<LoopbackListener>& listeners) const;

 private:
  enum class Hold { Held, InUse, Absent };
  static Hold take(int family, std::uint16_t port, UniqueFd& socket);

  Hold ipv4_ = Hold::InUse, ipv6_ = Hold::InUse;
  UniqueFd ipv4_socket_, ipv6_socket_;
};

}  // namespace tarnwick
