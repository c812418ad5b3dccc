// The port hand-shake: the backend announces its port as one line on its standard
// output, "TNWK_PORT=<port>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr std::uint16_t DEFAULT_PORT = 8765;
inline constexpr std::string_view PORT_PREFIX = "TNWK_PORT=";
inline constexpr std::size_t READER_BUFFER_BYTES = 8192;

// Called before each read of the stream; returns false to stop reading (a deadline,
// say), true once the descriptor is readable.
using BeforeRead = std::function<bool()>;

// Reads a descriptor line by line through a fixed buffer; a line may be of any length.
class LineReader {
 public:
  enum class Status { Line, End, Error, Stopped };

  explicit LineReader(int fd, BeforeRead before_read = {})
      : fd_(fd), before_read_(std::move(before_read)), buffer_(READER_BUFFER_BYTES) {}

  // Fills `line` with the bytes up to and including the next line feed, or up to the
  // end of the stream. Returns End when the stream ends before a byte of a new line,
  // Error when a read fails for another reason than an interruption, and Stopped when
  // the before-read check said so (what was read of the line is dropped).
  Status read_line(std::string& line);

 private:
  int fd_;
  BeforeRead before_read_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Parses the text after the prefix: Unicode white space trimmed from both ends, then
// an optional "+" and one or more ASCII digits with a value of at most 65535.
// `text` must be valid UTF-8.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The port announced in `line` (one line as read, line feed included or not), or
// nothing when the line is not an announcement. An announcement whose value does not
// parse yields DEFAULT_PORT.
std::optional<std::uint16_t> announced_port(std::string_view line);

// Reads lines from `fd` until the first announcement and returns its port; the end of
// the stream, a read error or a line that is not valid UTF-8 before that yields
// DEFAULT_PORT. Bytes after the announcement line stay unread or are dropped.
std::uint16_t read_port_announcement(int fd);

// The same, with `before_read` asked before every read; nothing when it stopped the
// hand-shake.
std::optional<std::uint16_t> read_port_announcement(int fd, const BeforeRead& before_read);

}  // namespace tarnwick
