/*
 * Tests the launcher's hand-shake from the bottom up: port values, the single announcement line,
 * UTF-8 checking, then read_port_announcement reading a file descriptor through LineReader. The
 * pipe tests write from a second thread, so the reader blocks and receives bytes as the kernel
 * delivers them. They check that the first announcement ends the reading and that a missing
 * announcement, invalid UTF-8 or a read error gives DEFAULT_PORT.
 */
#include "handshake.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace tarnwick {
namespace {

// One leading '+', any number of leading zeros and surrounding white space are accepted, including
// the multibyte kinds. A second sign, a minus, a value above 65535 however long, and any other
// character inside are rejected, so "0x10" fails at the x.
TEST(ParsePort, AcceptsDigitsWithOptionalPlusAndUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"9001", 9001},
      {" 9001 \r", 9001},
      {"+9001", 9001},
      {"09001", 9001},
      {"0000000000000009001", 9001},
      {"0", 0},
      {"65535", 65535},
      {"\t\v\f 8080\n", 8080},
      // U+00A0, U+3000 and U+2029 around the digits.
      {"\xC2\xA0"
       "8080"
       "\xE3\x80\x80\xE2\x80\xA9",
       8080},
      {"\xC2\x85"
       "+1"
       "\xE1\x9A\x80",
       1},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++9001", std::nullopt},
      {"-9001", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9001a", std::nullopt},
      {"90 01", std::nullopt},
      {"0x10", std::nullopt},
      // U+200B ZERO WIDTH SPACE is not White_Space.
      {"\xE2\x80\x8B"
       "9001",
       std::nullopt},
      // Full-width digits are not ASCII digits.
      {"\xEF\xBC\x99", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

// The prefix must start at the first byte and match case exactly. Once it matches, the line is an
// announcement whatever follows. A value that fails parse_port gives DEFAULT_PORT rather than no
// result, so the caller still stops reading.
TEST(AnnouncedPort, RecognisesOnlyTheExactPrefixAtTheStartOfTheLine) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"TNWK_PORT=9001\n", 9001},
      {"TNWK_PORT= 9001 \r\n", 9001},
      {"TNWK_PORT=+9001\n", 9001},
      {"TNWK_PORT=09001", 9001},
      {"TNWK_PORT=9001\r", 9001},  // a last line's carriage return stays, then is trimmed
      {"TNWK_PORT=0\n", 0},
      // Announcements whose value does not parse still end the hand-shake, at 8765.
      {"TNWK_PORT=\n", DEFAULT_PORT},
      {"TNWK_PORT=", DEFAULT_PORT},
      {"TNWK_PORT=+\n", DEFAULT_PORT},
      {"TNWK_PORT=-9001\n", DEFAULT_PORT},
      {"TNWK_PORT=65536\n", DEFAULT_PORT},
      {"TNWK_PORT=9001a\n", DEFAULT_PORT},
      // Not announcements.
      {" TNWK_PORT=9001\n", std::nullopt},
      {"tnwk_port=9001\n", std::nullopt},
      {"TNWK_PORT\n", std::nullopt},
      {"TNWK_PORT", std::nullopt},
      {"listening on 9001\n", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_port(c.line), c.port) << '"' << c.line << '"';
}

TEST(Utf8, RejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii\n", true},
      {std::string("nul \0 inside", 12), true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € and an emoji
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated euro sign
      {"\xE2\x28\xA1", false},      // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Feeds `input` into a pipe from another thread and runs the hand-shake on the read
// end. With `keep_open` the write end stays open until the hand-shake has returned,
// which proves that it stops at the announcement instead of reading to the end.
std::uint16_t handshake_over_pipe(const std::string& input, bool keep_open) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // A second thread is needed because a pipe holds only so much. Writing 100,000 bytes before
  // reading would block this thread for ever.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(ends[1], input.data() + done, input.size() - done);
      // A failed or zero-length write stops the writer; the reader then sees only what got
      // through.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (!keep_open) ::close(ends[1]);
  });
  std::uint16_t port = read_port_announcement(ends[0]);
  // The write end is closed only after the hand-shake has returned, so a reader waiting for end of
  // stream would hang instead of passing.
  if (keep_open) ::close(ends[1]);
  writer.join();
  ::close(ends[0]);
  return port;
}

// Lines longer than ANNOUNCEMENT_LINE_LIMIT come in pieces, and only a line's first piece can be
// an announcement, so a prefix starting at a multiple of the limit is ignored. The longest
// accepted line is 10 bytes of prefix, LIMIT - 16 spaces, 4 digits and "\r\n", which makes LIMIT
// bytes. One more space makes it LIMIT + 1, so it is skipped and 2222 wins.
TEST(ReadPortAnnouncement, StopsAtTheFirstAnnouncement) {
  struct Case {
    const char* name;
    std::string input;
    std::uint16_t port;
  };
  const std::string long_line(100'000, 'a');
  constexpr std::size_t LIMIT = ANNOUNCEMENT_LINE_LIMIT;
  std::string progress;
  // The carriage returns split nothing, so this is one line of over 200,000 bytes, well past the
  // limit. A "\rTNWK_PORT=" at its end is therefore not at the start of a line.
  for (int i = 0; i < 20'000; ++i) progress += "\rloading " + std::to_string(i % 100) + "%";
  const Case cases[] = {
      {"after other lines", "starting\nloading data\nTNWK_PORT=9001\n", 9001},
      {"crlf and white space", "boot\r\nTNWK_PORT= +09001 \r\n", 9001},
      {"after a line longer than the buffer", long_line + "\nTNWK_PORT=9001\n", 9001},
      {"straddling the buffer boundary", std::string(8190, 'b') + "\nTNWK_PORT=4321\n", 4321},
      {"first announcement wins", "TNWK_PORT=1111\nTNWK_PORT=2222\n", 1111},
      {"a bad value ends it too", "TNWK_PORT=65536\nTNWK_PORT=2222\n", DEFAULT_PORT},
      {"lookalikes are skipped", " TNWK_PORT=1\ntnwk_port=2\nTNWK_PORT\nTNWK_PORT=3\n", 3},
      {"port zero", "TNWK_PORT=0\n", 0},
      // Lines too long to be announcements are skipped whole; their rest is not a line.
      {"after an over-long line", std::string(3 * LIMIT + 7, 'a') + "\nTNWK_PORT=9001\n", 9001},
      {"an over-long line's tail looks like one", std::string(LIMIT, 'a') + "TNWK_PORT=1111\nTNWK_PORT=2222\n", 2222},
      {"a later piece's tail looks like one", std::string(2 * LIMIT, 'a') + "TNWK_PORT=1111\nTNWK_PORT=2222\n", 2222},
      {"the longest announcement", "TNWK_PORT=" + std::string(LIMIT - 16, ' ') + "1111\r\n", 1111},
      {"one byte longer is none", "TNWK_PORT=" + std::string(LIMIT - 15, ' ') + "1111\r\nTNWK_PORT=2222\n", 2222},
      {"progress redrawn with carriage returns", progress + "\nTNWK_PORT=9001\n", 9001},
      {"progress ending in a lookalike", progress + "\rTNWK_PORT=1111\nTNWK_PORT=2222\n", 2222},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshake_over_pipe(c.input, /*keep_open=*/true), c.port);
  }
}

// The write end is closed here, so the reader reaches end of stream. A last line without a line
// feed still counts. Invalid UTF-8 before or in the announcement ends the hand-shake at the
// default, even inside a skipped over-long line. With LIMIT - 1 letters, the two-byte character
// straddles the first piece's end and must still validate. A lead byte followed directly by a line
// feed is cut short.
TEST(ReadPortAnnouncement, FallsBackToTheDefaultPort) {
  struct Case {
    const char* name;
    std::string input;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"empty stream", "", DEFAULT_PORT},
      {"no announcement", "hello\nworld\n", DEFAULT_PORT},
      {"announcement without a final line feed", "hello\nTNWK_PORT=9001", 9001},
      {"announcement with a final carriage return only", "TNWK_PORT=9001\r", 9001},
      {"invalid UTF-8 before the announcement", "ok\n\xFF\xFE\nTNWK_PORT=9001\n", DEFAULT_PORT},
      {"invalid UTF-8 in the announcement", "TNWK_PORT=9001\xC3\n", DEFAULT_PORT},
      {"invalid UTF-8 deep in an over-long line", std::string(10'000, 'a') + "\xFF\nTNWK_PORT=9001\n", DEFAULT_PORT},
      {"a code point across a piece boundary",
       std::string(ANNOUNCEMENT_LINE_LIMIT - 1, 'a') + "\xC3\xA9\nTNWK_PORT=9001\n", 9001},
      {"a code point cut off by a line feed", std::string(ANNOUNCEMENT_LINE_LIMIT, 'a') + "\xC3\nTNWK_PORT=9001\n",
       DEFAULT_PORT},
      {"an over-long last line", std::string(10'000, 'a') + "TNWK_PORT=9001", DEFAULT_PORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshake_over_pipe(c.input, /*keep_open=*/false), c.port);
  }
}

TEST(ReadPortAnnouncement, AReadErrorYieldsTheDefaultPort) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Reading from the write end of a pipe fails with EBADF.
  EXPECT_EQ(read_port_announcement(ends[1]), DEFAULT_PORT);
  ::close(ends[0]);
  ::close(ends[1]);
}

// The line feed, and a carriage return before it, stay in the line, and a lone "\n" is a line of
// its own. Text after the last line feed comes out as a Line, and only the next call gives End.
TEST(LineReader, KeepsLineFeedsAndHandsOutTheLastUnterminatedLine) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string input = "one\r\n\ntwo";
  ASSERT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  LineReader reader(ends[0]);
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Status::Line);
  EXPECT_EQ(line, "one\r\n");
  EXPECT_EQ(reader.read_line(line), LineReader::Status::Line);
  EXPECT_EQ(line, "\n");
  EXPECT_EQ(reader.read_line(line), LineReader::Status::Line);
  EXPECT_EQ(line, "two");
  EXPECT_EQ(reader.read_line(line), LineReader::Status::End);
  ::close(ends[0]);
}

// With a limit of 4, "abcdefg\n" gives the Piece "abcd", then the Line "efg\n". "abc\n" fills
// exactly 4 bytes and is one Line. "abcd\n" is five, so "abcd" is a Piece and the lone "\n" is the
// Line that ends it. "abcdefgh" at end of stream gives two Pieces, then End with an empty line.
TEST(LineReader, HandsOutALineLongerThanItsLimitInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string input = "abcdefg\nabc\nabcd\nabcdefgh";
  ASSERT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  LineReader reader(ends[0], {}, 4);
  using enum LineReader::Status;
  const std::pair<LineReader::Status, std::string> expected[] = {
      {Piece, "abcd"}, {Line, "efg\n"}, {Line, "abc\n"}, {Piece, "abcd"},
      {Line, "\n"},    {Piece, "abcd"}, {Piece, "efgh"}, {End, ""},
  };
  std::string line;
  for (const auto& [status, text] : expected) {
    EXPECT_EQ(reader.read_line(line), status) << text;
    EXPECT_EQ(line, text);
  }
  ::close(ends[0]);
}

}  // namespace
}  // namespace tarnwick
