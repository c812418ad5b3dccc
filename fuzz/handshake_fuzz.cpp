// The port hand-shake on arbitrary backend output: the bytes are served through a real
// descriptor, and the reader's answer is checked against the same rule applied to the
// whole input at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "handshake.hpp"

namespace {

// The rule, on the input in memory: lines up to and including their line feed, the
// first announcement wins (a line too long to be one is skipped whole), a line that is
// not UTF-8 ends the search.
std::uint16_t expected_port(std::string_view output) {
  while (!output.empty()) {
    std::size_t feed = output.find('\n');
    std::size_t length = feed == std::string_view::npos ? output.size() : feed + 1;
    std::string_view line = output.substr(0, length);
    output.remove_prefix(length);
    if (!tarnwick::is_valid_utf8(line)) break;
    if (auto port = tarnwick::announced_port(line)) return *port;
  }
  return tarnwick::DEFAULT_PORT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The parser alone, on every valid-UTF-8 input: it never reads past its text and
  // accepts only what the announcement grammar allows.
  if (tarnwick::is_valid_utf8(input)) {
    if (auto port = tarnwick::parse_port(input)) {
      check(input.find_first_of("0123456789") != std::string_view::npos);
    }
  }

  int fd = ::memfd_create("fuzz-handshake", MFD_CLOEXEC);
  check(fd >= 0);
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    check(n > 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  check(::lseek(fd, 0, SEEK_SET) == 0);
  std::uint16_t port = tarnwick::read_port_announcement(fd);
  ::close(fd);
  check(port == expected_port(input));
  return 0;
}
