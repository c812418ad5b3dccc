#include "listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Lines as the kernel writes them on a little-endian machine: the addresses are the
// words' values as they lie in memory (127.0.0.1 reads 0100007F), the port is plain.
const std::string V4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 2 1 0 100 0 0 10 0\n"
    "   2: 0500A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 3 1 0 100 0 0 10 0\n"
    "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000    55        0 4 1 0 20 4 30 10 -1\n"
    "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000    66        0 5 1 0 100 0 0 10 0\n"
    "   5: 0101007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    77        0 6 1 0 100 0 0 10 0\n"
    "   garbage\n";

const std::string V6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534        0 7 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    88        0 8 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    99        0 9 1 0 100 0 0 10 0\n"
    "   3: 000080FE00000000FF0F0002FEC8A0C6:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   111        0 10 1 0 100 0 0 10 0\n";

std::vector<uid_t> uids(const std::vector<LoopbackListener>& listeners) {
  std::vector<uid_t> result;
  for (const auto& listener : listeners) result.push_back(listener.uid);
  return result;
}

// Only listening sockets on the port that answer a loopback address count: loopback
// and wildcard addresses, an IPv4 loopback address in IPv6 form; not a LAN address, a
// connection, another port or an unreadable line.
TEST(LoopbackListeners, ReadsWhoListensWhereLocalhostCanReach) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written for a little-endian machine";
  EXPECT_EQ(uids(loopback_listeners(V4, false, 8080)), (std::vector<uid_t>{1000, 33, 77}));
  EXPECT_EQ(uids(loopback_listeners(V6, true, 8080)), (std::vector<uid_t>{65534, 88, 99}));
  EXPECT_EQ(uids(loopback_listeners(V4, false, 8081)), (std::vector<uid_t>{66}));
  EXPECT_TRUE(loopback_listeners(V4, false, 9).empty());
  EXPECT_TRUE(loopback_listeners("", true, 8080).empty());
  for (const auto& listener : loopback_listeners(V6, true, 8080)) EXPECT_TRUE(listener.ipv6);
  // Which of them a connection to 127.0.0.1 may reach: every IPv4 one; of the IPv6
  // ones the wildcard and the IPv4 address in IPv6 form, not [::1].
  std::vector<bool> reach;
  for (const auto& listener : loopback_listeners(V6, true, 8080)) reach.push_back(listener.reaches_ipv4);
  EXPECT_EQ(reach, (std::vector<bool>{false, true, true}));
  for (const auto& listener : loopback_listeners(V4, false, 8080)) EXPECT_TRUE(listener.reaches_ipv4);
}

// A TCP socket on a loopback address at `port` (0: any), IPv6 sockets IPv6-only, with
// SO_REUSEADDR as a program that wants the address would set it; listening or not.
// Returns the descriptor, or -1 with errno set.
int bound_socket(int family, std::uint16_t port, bool listening) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (listening && ::listen(fd, 4) != 0)) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// A backend on 127.0.0.1 only: the reservation takes [::1] at its port, where a
// connection is then refused and nobody else can bind, and gives it back when dropped.
TEST(LoopbackReservation, HoldsTheAddressTheBackendLeavesFree) {
  int backend = bound_socket(AF_INET, 0, true);
  ASSERT_GE(backend, 0);
  std::uint16_t port = local_port(backend);
  {
    LoopbackReservation reservation(port);
    EXPECT_TRUE(reservation.leaves_only(loopback_listeners(port)));
    errno = 0;
    int taker = bound_socket(AF_INET6, port, true);
    if (taker < 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_LT(taker, 0) << "another socket could listen on [::1]:" << port;
    EXPECT_EQ(errno, EADDRINUSE);
    if (taker >= 0) ::close(taker);

    int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(client);
  }
  int taker = bound_socket(AF_INET6, port, true);
  EXPECT_GE(taker, 0) << "the reservation outlived its owner: errno " << errno;
  if (taker >= 0) ::close(taker);
  ::close(backend);
}

// A backend that listens on both addresses, on one dual-stack socket or on two, leaves
// nothing to hold, and its own listeners leave only it.
TEST(LoopbackReservation, ABackendOnBothAddressesIsLeftAlone) {
  struct Case {
    const char* name;
    bool dual_stack;
  };
  for (const Case& c : {Case{"one dual-stack socket", true}, Case{"two sockets", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> sockets;
    std::uint16_t port = 0;
    if (c.dual_stack) {
      int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 here";
      }
      sockets.push_back(fd);
      port = local_port(fd);
    } else {
      sockets.push_back(bound_socket(AF_INET, 0, true));
      ASSERT_GE(sockets.back(), 0);
      port = local_port(sockets.back());
      sockets.push_back(bound_socket(AF_INET6, port, true));
      if (sockets.back() < 0) GTEST_SKIP() << "no IPv6 loopback here";
    }
    LoopbackReservation reservation(port);
    EXPECT_TRUE(reservation.leaves_only(loopback_listeners(port)));
    for (int fd : sockets) ::close(fd);
  }
}

// An address at the port that something holds without listening (a socket that may
// listen later, which the tables do not show) is not left to it.
TEST(LoopbackReservation, AnAddressHeldByAnUnseenSocketIsNotLeft) {
  int backend = bound_socket(AF_INET, 0, true);
  ASSERT_GE(backend, 0);
  std::uint16_t port = local_port(backend);
  int lurker = bound_socket(AF_INET6, port, false);
  if (lurker < 0) GTEST_SKIP() << "no IPv6 loopback here: errno " << errno;
  LoopbackReservation reservation(port);
  EXPECT_FALSE(reservation.leaves_only(loopback_listeners(port)));
  ::close(lurker);
  ::close(backend);
}

}  // namespace
}  // namespace tarnwick
