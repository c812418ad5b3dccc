#include "handshake.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick {
namespace {

// Decode the first or the last code point of non-empty, valid UTF-8 and return it with
// the number of bytes it takes.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t length = text.size() - start;
  auto lead = static_cast<unsigned char>(text[start]);
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = start + 1; i < text.size(); ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {value, length};
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {value, length};
}

// The characters with the Unicode White_Space property (the whole set, which has not
// changed since Unicode 6.3).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = first_code_point(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    auto [c, length] = last_code_point(text);
    if (!is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace

LineReader::Status LineReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      if (before_read_ && !before_read_()) {
        line.clear();
        return Status::Stopped;
      }
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Error;
      }
      if (n == 0) return line.empty() ? Status::End : Status::Line;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* feed = std::find(first, last, '\n');
    const char* stop = feed != last ? feed + 1 : last;
    // Only the first line feed in the buffer can end up last in the line, so a line
    // that ends in one is complete.
    auto room = static_cast<std::ptrdiff_t>(line_limit_ - line.size());
    if (stop - first > room) stop = first + room;
    line.append(first, stop);
    begin_ = static_cast<std::size_t>(stop - buffer_.data());
    if (!line.empty() && line.back() == '\n') return Status::Line;
    if (line.size() == line_limit_) return Status::Piece;
  }
}

bool Utf8Checker::feed(std::string_view bytes) {
  // The ranges of Unicode's table of well-formed byte sequences: the first
  // continuation byte's range rules out overlong forms, surrogates and code points
  // above U+10FFFF.
  for (char c : bytes) {
    if (!valid_) return false;
    auto b = static_cast<unsigned char>(c);
    if (needed_ > 0) {
      if (b < lower_ || b > upper_) valid_ = false;
      lower_ = 0x80;
      upper_ = 0xBF;
      --needed_;
    } else if (b >= 0x80) {
      if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        needed_ = 2;
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        needed_ = 3;
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
      } else {
        valid_ = false;
      }
    }
  }
  return valid_;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Checker checker;
  checker.feed(bytes);
  return checker.complete();
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> announced_port(std::string_view line) {
  if (line.size() > ANNOUNCEMENT_LINE_LIMIT) return std::nullopt;
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (!line.starts_with(PORT_PREFIX)) return std::nullopt;
  return parse_port(line.substr(PORT_PREFIX.size())).value_or(DEFAULT_PORT);
}

std::optional<std::uint16_t> read_port_announcement(int fd, const BeforeRead& before_read) {
  LineReader reader(fd, before_read);
  std::string line;
  Utf8Checker text;
  bool long_line = false;
  for (;;) {
    auto status = reader.read_line(line);
    if (status == LineReader::Status::Stopped) return std::nullopt;
    if (status != LineReader::Status::Line && status != LineReader::Status::Piece) break;
    // A line that is not text ends the hand-shake as if the stream had ended, however
    // long it is.
    if (!text.feed(line)) break;
    if (status == LineReader::Status::Piece) {
      long_line = true;
      continue;
    }
    if (!text.complete()) break;
    text = {};
    // The end of a line too long to be an announcement is not one either, whatever it
    // looks like.
    if (std::exchange(long_line, false)) continue;
    if (auto port = announced_port(line)) return port;
  }
  return DEFAULT_PORT;
}

std::uint16_t read_port_announcement(int fd) { return *read_port_announcement(fd, {}); }

}  // namespace tarnwick
