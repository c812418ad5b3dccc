#include "listeners.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick {
namespace {

// The kernel's state number for a listening TCP socket.
constexpr unsigned TCP_LISTEN = 0x0A;

std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The table prints an address as the hexadecimal values of its 32-bit words as they lie
// in memory, so storing each value back in this machine's byte order gives the address's
// bytes in network order, on either kind of machine.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> address_bytes(std::string_view hex) {
  std::array<unsigned char, N> bytes{};
  if (hex.size() != N * 2) return std::nullopt;
  for (std::size_t word = 0; word < N / 4; ++word) {
    auto value = hex_word(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

bool answers_on_loopback_v4(const std::array<unsigned char, 4>& a) {
  return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

bool reaches_ipv4_v6(const std::array<unsigned char, 16>& a) {
  bool zero_head = true;
  for (std::size_t i = 0; i < 10; ++i) zero_head = zero_head && a[i] == 0;
  bool wildcard = zero_head && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
  return wildcard || (zero_head && a[10] == 0xFF && a[11] == 0xFF);
}

bool answers_on_loopback_v6(const std::array<unsigned char, 16>& a) {
  bool zero_head = true;
  for (std::size_t i = 0; i < 10; ++i) zero_head = zero_head && a[i] == 0;
  if (!zero_head) return false;
  bool wildcard_or_one = a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1;
  // An IPv4 address written in IPv6 form, as a dual-stack socket bound to 127.x shows.
  bool mapped_loopback = a[10] == 0xFF && a[11] == 0xFF && (a[12] == 127 || (a[12] | a[13] | a[14] | a[15]) == 0);
  return wildcard_or_one || mapped_loopback;
}

}  // namespace

std::vector<LoopbackListener> loopback_listeners(std::string_view table, bool ipv6, std::uint16_t port) {
  std::vector<LoopbackListener> found;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column headings
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto state_value = hex_word(state);
    if (!state_value || *state_value != TCP_LISTEN) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto local_port = hex_word(std::string_view(local).substr(colon + 1));
    if (!local_port || *local_port != port) continue;
    std::string_view address = std::string_view(local).substr(0, colon);
    bool loopback = false, reaches_ipv4 = !ipv6;
    if (ipv6) {
      auto bytes = address_bytes<16>(address);
      loopback = bytes && answers_on_loopback_v6(*bytes);
      reaches_ipv4 = bytes && reaches_ipv4_v6(*bytes);
    } else {
      auto bytes = address_bytes<4>(address);
      loopback = bytes && answers_on_loopback_v4(*bytes);
    }
    if (loopback) found.push_back({ipv6, static_cast<uid_t>(uid), reaches_ipv4});
  }
  return found;
}

std::vector<LoopbackListener> loopback_listeners(std::uint16_t port) {
  std::vector<LoopbackListener> found;
  for (bool ipv6 : {false, true}) {
    std::ifstream file(ipv6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp");
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    auto some = loopback_listeners(text.str(), ipv6, port);
    found.insert(found.end(), some.begin(), some.end());
  }
  return found;
}

LoopbackReservation::LoopbackReservation(std::uint16_t port) {
  // In the body: the sockets are members declared after the states.
  ipv4_ = take(AF_INET, port, ipv4_socket_);
  ipv6_ = take(AF_INET6, port, ipv6_socket_);
}

LoopbackReservation::Hold LoopbackReservation::take(int family, std::uint16_t port, UniqueFd& socket) {
  socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return errno == EAFNOSUPPORT ? Hold::Absent : Hold::InUse;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  } else {
    // Only [::1]: a dual-stack socket would also take 127.0.0.1, the backend's.
    int one = 1;
    if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      socket.reset();
      return Hold::InUse;
    }
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return Hold::Held;
  int error = errno;
  socket.reset();
  // No such address here (IPv6 switched off): nobody else can bind it either. A port
  // below the unprivileged limit is as closed to other users as to us.
  if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == EACCES) return Hold::Absent;
  return Hold::InUse;
}

bool LoopbackReservation::leaves_only(const std::vector<LoopbackListener>& listeners) const {
  bool ipv4_served = false, ipv6_served = false;
  for (const auto& listener : listeners) {
    ipv4_served = ipv4_served || listener.reaches_ipv4;
    ipv6_served = ipv6_served || listener.ipv6;
  }
  return (ipv4_ != Hold::InUse || ipv4_served) && (ipv6_ != Hold::InUse || ipv6_served);
}

}  // namespace tarnwick
