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
// The longest line, its line feed included, that can be an announcement. The prefix, a
// port and any sensible white space around it fit many times over; what a backend
// writes beyond that on one line (a progress bar redrawn with carriage returns, a dump
// without line feeds) is looked at only for its line feed and its UTF-8, never kept.
inline constexpr std::size_t ANNOUNCEMENT_LINE_LIMIT = 4096;

// Called before each read of the stream; returns false to stop reading (a deadline,
// say), true once the descriptor is readable.
using BeforeRead = std::function<bool()>;

// Reads a descriptor line by line through a fixed buffer, and never holds more than
// `line_limit` bytes of a line: a longer line is handed out in pieces of that size.
class LineReader {
 public:
  enum class Status { Line, Piece, End, Error, Stopped };

  explicit LineReader(int fd, BeforeRead before_read = {}, std::size_t line_limit = ANNOUNCEMENT_LINE_LIMIT)
      : fd_(fd), before_read_(std::move(before_read)), line_limit_(line_limit), buffer_(READER_BUFFER_BYTES) {}

  // Fills `line` with the bytes up to and including the next line feed, or up to the
  // end of the stream, and returns Line; or, when more than `line_limit` bytes come
  // before that, with the next `line_limit` of them and returns Piece: the next call
  // goes on with the same line. Returns End when the stream ends before a byte of a new
  // line or piece, Error when a read fails for another reason than an interruption, and
  // Stopped when the before-read check said so (what was read of the line is dropped).
  Status read_line(std::string& line);

 private:
  int fd_;
  BeforeRead before_read_;
  std::size_t line_limit_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Checks UTF-8 that arrives in pieces: a code point may straddle two of them.
class Utf8Checker {
 public:
  // False once anything fed so far is malformed.
  bool feed(std::string_view bytes);
  // True when everything fed is well-formed and no code point is left unfinished.
  bool complete() const { return valid_ && needed_ == 0; }

 private:
  bool valid_ = true;
  int needed_ = 0;                             // continuation bytes still to come
  unsigned char lower_ = 0x80, upper_ = 0xBF;  // the range of the next one
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Parses the text after the prefix: Unicode white space trimmed from both ends, then
// an optional "+" and one or more ASCII digits with a value of at most 65535.
// `text` must be valid UTF-8.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The port announced in `line` (one whole line as read, line feed included or not), or
// nothing when the line is not an announcement. An announcement whose value does not
// parse yields DEFAULT_PORT. A line longer than ANNOUNCEMENT_LINE_LIMIT is never one.
std::optional<std::uint16_t> announced_port(std::string_view line);

// Reads lines from `fd` until the first announcement and returns its port; the end of
// the stream, a read error or a line that is not valid UTF-8 before that yields
// DEFAULT_PORT. Bytes after the announcement line stay unread or are dropped. Lines of
// any length pass, but at most ANNOUNCEMENT_LINE_LIMIT bytes of one are held at a time.
std::uint16_t read_port_announcement(int fd);

// The same, with `before_read` asked before every read; nothing when it stopped the
// hand-shake.
std::optional<std::uint16_t> read_port_announcement(int fd, const BeforeRead& before_read);

}  // namespace tarnwick
