// The window comes back as the user left it: its size and whether it was maximised,
// remembered in the application's state folder, under a real window manager (openbox)
// that maximises, resizes and constrains it as a desktop's would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher_process.hpp"
#include "window_manager.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

void PrintTo(const Size& size, std::ostream* out) { *out << size.width << "x" << size.height; }

// The launcher's window, found by title and class among the window manager's frames.
std::optional<std::string> tarnwick_window() {
  std::istringstream tree(command_output("xwininfo -root -tree"));
  std::regex line_re(R"(^\s*(0x[0-9a-f]+) "Tarnwick": \("tarnwick" "tarnwick"\))");
  for (std::string line; std::getline(tree, line);) {
    std::smatch match;
    if (std::regex_search(line, match, line_re) &&
        command_output("xwininfo -id " + match[1].str()).find("Map State: IsViewable") != std::string::npos) {
      return match[1].str();
    }
  }
  return std::nullopt;
}

Size window_size(const std::string& id) {
  const std::string info = command_output("xwininfo -id " + id);
  std::smatch width, height;
  Size size;
  if (std::regex_search(info, width, std::regex(R"(Width: (\d+))"))) size.width = std::stoi(width[1]);
  if (std::regex_search(info, height, std::regex(R"(Height: (\d+))"))) size.height = std::stoi(height[1]);
  return size;
}

bool maximized(const std::string& id) {
  const std::string state = command_output("xprop -id " + id + " _NET_WM_STATE");
  return state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
}

// What the user does to the window in the first run.
enum class Action { None, ResizeTo1200x800, Maximize };

struct Case {
  const char* name;
  std::optional<std::string> file;  // the state file before the first run
  std::size_t lines;                // "[tnwk] window state ignored" lines in the first run
  Size opens_at;                    // the window's size in the first run
  // Under a window manager, as on a desktop. Without one, nothing but the shell brings
  // a window within the screen: a window manager does it too, and would hide a fault.
  bool window_manager;
  Action action;
  // The next run, after the action: its size and whether it opens maximised.
  Size next_opens_at;
  bool next_maximized;
};

std::string state(int width, int height, const char* maximized = "false") {
  return R"({"format":"shell-window-state-1","windows":{"main":{"width":)" + std::to_string(width) +
         R"(,"height":)" + std::to_string(height) + R"(,"maximized":)" + maximized + "}}}";
}

const Case CASES[] = {
    {"FirstRun", std::nullopt, 0, {1440, 900}, true, Action::None, {1440, 900}, false},
    {"Resized", std::nullopt, 0, {1440, 900}, true, Action::ResizeTo1200x800, {1200, 800}, false},
    {"Maximized", std::nullopt, 0, {1440, 900}, true, Action::Maximize, {}, true},
    // Xvfb's screen is 1920x1080.
    {"LargerThanTheMonitor", state(5000, 4000), 0, {1920, 1080}, false, Action::None, {1920, 1080}, false},
    {"SmallerThanTheSmallestSize", state(600, 400), 0, {1024, 700}, true, Action::None, {1024, 700}, false},
    {"Garbage", std::string("\x01\xfe garbage\n"), 1, {1440, 900}, true, Action::None, {1440, 900}, false},
    {"Truncated", state(1200, 800).substr(0, 40), 1, {1440, 900}, true, Action::None, {1440, 900}, false},
    {"NegativeSize", state(-1200, 800), 1, {1440, 900}, true, Action::None, {1440, 900}, false},
    {"HugeSize", state(1200, 2000000000), 1, {1440, 900}, true, Action::None, {1440, 900}, false},
    {"ForeignFormat", std::string(R"({"width":1200,"height":800,"maximized":false})"), 1, {1440, 900}, true, Action::None,
     {1440, 900}, false},
};

class RememberedWindow : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tnwk-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    state_home_ = pattern;
    file_ = state_home_ / "com.tarnwick.desktop" / "window-state.json";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(state_home_, ignored);
  }

  std::unique_ptr<LauncherProcess> start() const {
    auto launcher = std::make_unique<LauncherProcess>(Layout::Primary,
                                                      Environment{{"XDG_STATE_HOME", state_home_.string()}});
    return launcher;
  }

  static void close(LauncherProcess& launcher) {
    ASSERT_TRUE(launcher.request_close());
    auto status = launcher.wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  nlohmann::json saved() const {
    return nlohmann::json::parse(read_text_file(file_), nullptr, false);
  }

  fs::path state_home_, file_;
};

TEST_P(RememberedWindow, ComesBackAsTheUserLeftIt) {
  const Case& c = GetParam();
  WindowManager window_manager;
  if (c.window_manager) {
    ASSERT_NO_FATAL_FAILURE(window_manager.start());
  }
  if (c.file) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << *c.file;
  }

  auto first = start();
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = tarnwick_window()).has_value(); }, 30s)) << first->standard_error();
  // The window manager may settle the size a moment after mapping.
  Size size;
  const auto opens_as_expected = [](Size size, Size expected) { return size == expected; };
  EXPECT_TRUE(wait_until([&] { return opens_as_expected(size = window_size(*id), c.opens_at); }, 5s))
      << ::testing::PrintToString(size);
  EXPECT_FALSE(maximized(*id));

  switch (c.action) {
    case Action::None:
      break;
    case Action::ResizeTo1200x800:
      command_output("xdotool windowsize " + *id + " 1200 800");
      EXPECT_TRUE(wait_until([&] { return window_size(*id) == Size{1200, 800}; }, 5s));
      break;
    case Action::Maximize:
      command_output("xdotool windowactivate --sync " + *id + " key super+Up");
      EXPECT_TRUE(wait_until([&] { return maximized(*id); }, 5s));
      break;
  }
  close(*first);
  auto lines = tagged_lines(first->standard_error());
  ASSERT_EQ(lines.size(), c.lines) << first->standard_error();
  if (c.lines == 1) {
    EXPECT_TRUE(lines[0].starts_with("[tnwk] window state ignored: " + file_.string() + ": ")) << lines[0];
  }
  // Written on close, whatever was there: the file is the shell's own again.
  const nlohmann::json written = saved();
  ASSERT_TRUE(written.is_object()) << read_text_file(file_);
  EXPECT_EQ(written["format"], "shell-window-state-1");

  auto next = start();
  ASSERT_TRUE(wait_until([&] { return (id = tarnwick_window()).has_value(); }, 30s)) << next->standard_error();
  if (c.next_maximized) {
    EXPECT_TRUE(wait_until([&] { return maximized(*id); }, 5s));
  } else {
    EXPECT_TRUE(wait_until([&] { return opens_as_expected(size = window_size(*id), c.next_opens_at); }, 5s))
        << ::testing::PrintToString(size);
    EXPECT_FALSE(maximized(*id));
  }
  close(*next);
  EXPECT_TRUE(tagged_lines(next->standard_error()).empty()) << next->standard_error();
  // A maximised window keeps the size it had before, to come back to when the user
  // restores it.
  const nlohmann::json window = saved()["windows"]["main"];
  EXPECT_EQ(window["maximized"], c.next_maximized) << window;
  if (c.next_maximized) {
    EXPECT_EQ(window["width"], 1440) << window;
    EXPECT_EQ(window["height"], 900) << window;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RememberedWindow, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
