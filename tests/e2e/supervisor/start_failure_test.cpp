// A start that fails, as a user meets it in the launcher's window: the loading page says
// what went wrong and offers "Start again" and "Quit", and the user answers with a
// mouse click on the page's button (through the X server's test extension). The
// backend is a script that fails its first start and serves at every later one, so
// that a start again can reach the backend's page.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.hpp"

// Last: the X headers define macros (None, Status, ...) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarnwick::testing {
namespace {

struct Point {
  int x, y;
};

struct Buttons {
  Point start_again, quit;
};

// Where the page's two buttons are on the screen, once the page shows them: found in
// a picture of the window titled "Tarnwick". They are the lowest things drawn in the
// page's accent colour (#6366f1, blue far above red); a row just above their lower edge
// crosses the filled "Start again" from side to side and only the two sides of "Quit".
std::optional<Buttons> find_buttons() {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::nullopt;
  Window root = DefaultRootWindow(display.get()), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display.get(), root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<XWindowAttributes> window;
  Window found = 0;
  for (unsigned int i = 0; i < count && !window; ++i) {
    XWindowAttributes attributes;
    char* name = nullptr;
    if (!XGetWindowAttributes(display.get(), children[i], &attributes) || attributes.map_state != IsViewable ||
        attributes.width < 200 || !XFetchName(display.get(), children[i], &name) || name == nullptr) {
      continue;
    }
    if (std::string(name) == "Tarnwick") {
      window = attributes;
      found = children[i];
    }
    XFree(name);
  }
  if (children != nullptr) XFree(children);
  if (!window) return std::nullopt;
  XImage* image = XGetImage(display.get(), found, 0, 0, static_cast<unsigned int>(window->width),
                            static_cast<unsigned int>(window->height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // Drawn in the accent colour, or partly: the page's outlines fall between pixels and
  // are blended with the dark background, which no other text of the page is close to.
  auto accent = [&](int x, int y) {
    unsigned long pixel = XGetPixel(image, x, y);
    return static_cast<long>(pixel & 0xff) - static_cast<long>((pixel >> 16) & 0xff) > 50;
  };
  std::optional<Buttons> buttons;
  int bottom = -1;
  for (int y = window->height - 1; y >= 0 && bottom < 0; --y) {
    for (int x = 0; x < window->width && bottom < 0; ++x) {
      if (accent(x, y)) bottom = y;
    }
  }
  const int row = bottom - 3;
  if (row > 0) {
    // The longest run of the colour in the row, and what lies to the right of it.
    int best_start = -1, best_length = 0;
    for (int x = 0; x < window->width;) {
      if (!accent(x, row)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < window->width && accent(x, row)) ++x;
      if (x - start > best_length) best_length = x - start, best_start = start;
    }
    int quit_left = -1, quit_right = -1;
    for (int x = best_start + best_length + 1; best_start >= 0 && x < window->width; ++x) {
      if (!accent(x, row)) continue;
      if (quit_left < 0) quit_left = x;
      quit_right = x;
    }
    int top = row;
    while (top > 0 && best_start >= 0 && accent(best_start + 2, top - 1)) --top;
    if (best_length >= 40 && quit_right - quit_left >= 20) {
      int middle = window->y + (top + bottom) / 2;
      buttons = Buttons{{window->x + best_start + best_length / 2, middle},
                        {window->x + (quit_left + quit_right) / 2, middle}};
    }
  }
  XDestroyImage(image);
  return buttons;
}

bool click_at(Point point) {
  std::string command =
      "xdotool mousemove --sync " + std::to_string(point.x) + " " + std::to_string(point.y) + " click 1";
  return std::system(command.c_str()) == 0;
}

// Every backend pid that the fake backend recorded, in the order the backends started.
std::vector<pid_t> backend_pids(const LauncherProcess& launcher) {
  std::vector<pid_t> pids;
  std::istringstream record(launcher.record());
  for (std::string line; std::getline(record, line);) {
    if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
  }
  return pids;
}

enum class Answer { StartAgain, Quit };

struct FailureCase {
  const char* name;
  // What the backend does at its first start, before the script would run the server.
  const char* first_start;
  // The [tnwk] lines of the failure.
  std::vector<std::string> lines;
  Answer answer;
};

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, OffersStartAgainAndQuitAndDoesWhatTheUserClicks) {
  const FailureCase& c = GetParam();
  StartOptions options;
  options.build = Build::Testing;
  options.backend_script = std::string("#!/bin/sh\nif [ ! -e \"$0.started\" ]; then\n  : > \"$0.started\"\n  ") +
                           c.first_start + "\nfi\nexec \"" FAKE_BACKEND_PATH "\"\n";
  // Short deadlines, so that a backend that never listens misses its own soon.
  LauncherProcess launcher(Layout::Script, {{"TNWK_TEST_HANDSHAKE_MS", "3000"}, {"TNWK_TEST_READINESS_MS", "2000"}},
                           options);
  std::optional<Buttons> buttons;
  // A launcher that has ended shows nothing more.
  wait_until([&] { return (buttons = find_buttons()).has_value() || !process_running(launcher.pid()); }, 60s);
  ASSERT_TRUE(buttons) << "no Start again and Quit on the screen\n" << launcher.standard_error();
  EXPECT_EQ(tagged_lines(launcher.standard_error()), c.lines);
  auto first = backend_pids(launcher);

  if (c.answer == Answer::Quit) {
    ASSERT_TRUE(click_at(buttons->quit));
    auto status = launcher.wait_for_exit(30s);
    ASSERT_TRUE(status) << "Quit did not end the launcher";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (pid_t pid : first) EXPECT_TRUE(LauncherProcess::reaped_by_launcher(pid));
    return;
  }

  ASSERT_TRUE(click_at(buttons->start_again));
  // The backend is started anew and the window reaches its page.
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record() << launcher.standard_error();
  auto pids = backend_pids(launcher);
  ASSERT_EQ(pids.size(), first.size() + 1) << launcher.record();
  EXPECT_TRUE(process_running(pids.back()));
  // No backend of the failed start is left running beside the new one: one that kept
  // starting was ended before the new start.
  for (pid_t pid : first) EXPECT_FALSE(process_running(pid)) << "the failed start's backend " << pid << " runs on";
  // The start again makes no report of its own.
  EXPECT_EQ(tagged_lines(launcher.standard_error()), c.lines);

  ASSERT_TRUE(launcher.request_close());
  auto status = launcher.wait_for_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(LauncherProcess::reaped_by_launcher(pids.back()));
}

const std::vector<std::string> EXITED_EARLY = {"[tnwk] backend exited before its port opened: exit status 3"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        FailureCase{"ExitsBeforeAnnouncingThenStartAgain", "exit 3", EXITED_EARLY, Answer::StartAgain},
        FailureCase{"ExitsBeforeAnnouncingThenQuit", "exit 3", EXITED_EARLY, Answer::Quit},
        // It announces its port and never listens: the readiness deadline passes while
        // it runs on.
        FailureCase{
            "TimeoutThenStartAgain", "TNWK_FAKE_LISTEN=never exec \"" FAKE_BACKEND_PATH "\"", {}, Answer::StartAgain},
        FailureCase{"TimeoutThenQuit", "TNWK_FAKE_LISTEN=never exec \"" FAKE_BACKEND_PATH "\"", {}, Answer::Quit}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::testing
