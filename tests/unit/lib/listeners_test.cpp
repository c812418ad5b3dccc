#include "listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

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
}

}  // namespace
}  // namespace tarnwick
