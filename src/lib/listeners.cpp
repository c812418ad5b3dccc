#include "listeners.hpp"

#include <array>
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
    bool loopback = false;
    if (ipv6) {
      auto bytes = address_bytes<16>(address);
      loopback = bytes && answers_on_loopback_v6(*bytes);
    } else {
      auto bytes = address_bytes<4>(address);
      loopback = bytes && answers_on_loopback_v4(*bytes);
    }
    if (loopback) found.push_back({ipv6, static_cast<uid_t>(uid)});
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

}  // namespace tarnwick
