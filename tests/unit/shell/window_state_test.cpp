// The remembered window state's file text and the size a window opens at: what a
// damaged, truncated or foreign file does, and how a remembered size meets the monitor
// and the window's smallest size.
#include <gtest/gtest.h>

#include <string>

#include "window_state.hpp"

namespace {

using namespace shell::detail;
using shell::Size;

constexpr const char* VALID =
    R"({"format":"shell-window-state-1","windows":{"main":{"width":1200,"height":800,"maximized":true}}})";

TEST(WindowState, ReadsWhatItWritesBack) {
  const RememberedWindows windows{{"main", {{1200, 800}, true}}, {"other", {{1024, 700}, false}}};
  auto read = parse_window_state(format_window_state(windows));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, windows);
  auto valid = parse_window_state(VALID);
  ASSERT_TRUE(valid) << valid.error().text;
  EXPECT_EQ(*valid, (RememberedWindows{{"main", {{1200, 800}, true}}}));
  // Fields a later version may add are passed over.
  auto later = parse_window_state(
      R"({"format":"shell-window-state-1","windows":{"main":{"width":5,"height":6,"maximized":false,"x":3}},"zoom":2})");
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(*later, (RememberedWindows{{"main", {{5, 6}, false}}}));
}

TEST(WindowState, AnythingButAStateFileOfItsOwnIsRefusedWithAReason) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string valid = VALID;
  const Case cases[] = {
      {"", "not JSON"},
      {"\x01\xff garbage \x7f", "not JSON"},
      {valid.substr(0, valid.size() / 2), "not JSON"},  // cut off as a full disk leaves it
      {"[1200, 800]", "not a window state file"},
      // Another program's file, or another format, however plausible its fields.
      {R"({"width":1200,"height":800,"maximized":false})", "not a window state file"},
      {R"({"format":"shell-window-state-2","windows":{}})", "not a window state file"},
      {R"({"format":1,"windows":{}})", "not a window state file"},
      {R"({"format":"shell-window-state-1"})", "no windows"},
      {R"({"format":"shell-window-state-1","windows":[]})", "no windows"},
      {R"({"format":"shell-window-state-1","windows":{"main":7}})", "window 'main': not an object"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"height":800,"maximized":false}}})",
       "window 'main': no width"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":-1200,"height":800,"maximized":false}}})",
       "window 'main': width is not between 1 and 16384"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":0,"height":800,"maximized":false}}})",
       "window 'main': width is not between 1 and 16384"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":1200,"height":16385,"maximized":false}}})",
       "window 'main': height is not between 1 and 16384"},
      // Beyond every integer type, which JSON readers take for a fraction.
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":99999999999999999999,"height":800,"maximized":false}}})",
       "window 'main': width is not a whole number"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":18446744073709551615,"height":800,"maximized":false}}})",
       "window 'main': width is not between 1 and 16384"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":1200.5,"height":800,"maximized":false}}})",
       "window 'main': width is not a whole number"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":"1200","height":800,"maximized":false}}})",
       "window 'main': width is not a whole number"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":1200,"height":800,"maximized":1}}})",
       "window 'main': maximized is not true or false"},
      {R"({"format":"shell-window-state-1","windows":{"main":{"width":1200,"height":800}}})",
       "window 'main': maximized is not true or false"},
      {std::string(MAX_WINDOW_STATE_BYTES + 1, ' '), "larger than a window state file"},
  };
  for (const auto& c : cases) {
    auto read = parse_window_state(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
  // One bad window spoils the file: none of it is used.
  auto mixed = parse_window_state(
      R"({"format":"shell-window-state-1","windows":{"a":{"width":900,"height":800,"maximized":false},"b":{"width":-1,"height":1,"maximized":false}}})");
  EXPECT_FALSE(mixed);
}

TEST(WindowState, ARememberedSizeFitsTheMonitorAndKeepsTheSmallestSize) {
  struct Case {
    Size remembered;
    std::optional<Size> monitor;
    std::optional<Size> minimum;
    Size opens_at;
  };
  const Size minimum{1024, 700};
  const Size full_hd{1920, 1080};
  const Case cases[] = {
      {{1200, 800}, full_hd, minimum, {1200, 800}},
      {{5000, 4000}, full_hd, minimum, {1920, 1080}},
      {{5000, 800}, full_hd, minimum, {1920, 800}},
      {{1200, 4000}, full_hd, minimum, {1200, 1080}},
      {{600, 400}, full_hd, minimum, {1024, 700}},
      // The smallest size wins over a monitor smaller still, as it does for the user.
      {{1440, 900}, Size{800, 600}, minimum, {1024, 700}},
      {{5000, 4000}, std::nullopt, minimum, {5000, 4000}},
      {{600, 400}, full_hd, std::nullopt, {600, 400}},
      {{5000, 4000}, Size{0, 0}, std::nullopt, {5000, 4000}},  // a monitor with no size yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_remembered_size(c.remembered, c.monitor, c.minimum), c.opens_at)
        << c.remembered.width << "x" << c.remembered.height;
  }
}

}  // namespace
