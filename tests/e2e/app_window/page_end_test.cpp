// How the window's page ends: a page whose process ended says so and loads again on a
// click, and a close asks the page first, as a browser does, so that what the user typed
// into it is not lost without a word. Keys are typed and clicks made with xdotool
// (XTEST), as a user makes them; what the window shows is read from the X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.hpp"
#include "key_press.hpp"
#include "test_home.hpp"
#include "proc_stat.hpp"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Sends keys to the launcher's main window as a user types them, once it has the focus.
bool press(const std::string& keys) {
  std::string command =
      "xdotool search --onlyvisible --name '^Tarnwick$' | sort -n | head -1 |"
      " xargs -I{} xdotool windowfocus --sync {} key --clearmodifiers " +
      keys;
  return type_into_window(command, keys);
}

// Types into the newest window titled with the application's name: a dialog over the
// main window, when one is shown.
bool press_in_dialog(const std::string& keys) {
  std::string command =
      "xdotool search --onlyvisible --name '^Tarnwick$' | sort -n | tail -1 |"
      " xargs -I{} xdotool windowfocus --sync {} key --clearmodifiers " +
      keys;
  return type_into_window(command, keys);
}

// How many windows titled with the application's name are on screen: the main window,
// and a dialog of its when one is up.
std::size_t windows_shown() {
  return count_of(command_output("xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null"), "\n");
}

// The launcher's web processes that are running: processes named like one whose parents
// lead to the launcher (the engine starts them through a sandbox helper). The engine
// may keep a spare one besides the page's.
std::vector<pid_t> web_processes_of(pid_t launcher) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (!comm.starts_with("WebKitWebProces") || !process_running(std::stoi(name))) continue;
    for (pid_t pid = std::stoi(name); pid > 1;) {
      auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
      if (!stat) break;
      pid = std::atoi(stat->fields[1].c_str());
      if (pid == launcher) found.push_back(std::stoi(name));
    }
  }
  return found;
}

// How long the process has been running, in seconds; 0 when it has gone.
double running_for(pid_t pid) {
  auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream uptime(read_proc_file("/proc/uptime").value_or(""));
  double since_boot = 0;
  uptime >> since_boot;
  // The file's field 22, the start in clock ticks since boot.
  if (!stat || stat->fields.size() < 20) return 0;
  return since_boot - std::stod(stat->fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Kills every web process of the launcher's, the page's among them; false when it has
// none. A web process that the engine is still starting (a spare one, which it starts
// beside the page's) is let come up first: the engine ends the whole application when
// one dies before it has reported in, which is the engine's, and not what a page's
// process ending is.
bool kill_web_processes(pid_t launcher) {
  std::vector<pid_t> found;
  wait_until(
      [&] {
        found = web_processes_of(launcher);
        return std::all_of(found.begin(), found.end(), [](pid_t pid) { return running_for(pid) >= 2.0; });
      },
      10s);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  return !found.empty();
}

struct Point {
  int x;
  int y;
};

// The middle of what the screen shows in the colour `rgb` (0xRRGGBB), when at least
// `least` pixels show it.
std::optional<Point> shown_in_colour(unsigned long rgb, int least) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::nullopt;
  Window root = DefaultRootWindow(display.get());
  XWindowAttributes attributes;
  XGetWindowAttributes(display.get(), root, &attributes);
  XImage* image = XGetImage(display.get(), root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  long count = 0, sum_x = 0, sum_y = 0;
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      if ((XGetPixel(image, x, y) & 0xffffff) != rgb) continue;
      ++count;
      sum_x += x;
      sum_y += y;
    }
  }
  XDestroyImage(image);
  if (count < least) return std::nullopt;
  return Point{static_cast<int>(sum_x / count), static_cast<int>(sum_y / count)};
}

// The colour of the window's own buttons, which the backend's pages here never show.
constexpr unsigned long BUTTON_COLOUR = 0x4f46e5;

bool click_at(Point point) {
  std::string command =
      "xdotool mousemove --sync " + std::to_string(point.x) + " " + std::to_string(point.y) + " click 1";
  return std::system(command.c_str()) == 0;
}

// An order form that warns before it is left once something has been typed into it; the
// engine asks the user only on a page the user has used.
const std::string ORDER_PAGE = R"(<!DOCTYPE html><html><body>
<input id="order" autofocus>
<script>
document.getElementById('order').addEventListener('input', () => {
  if (window.armed) return;
  window.armed = true;
  addEventListener('beforeunload', event => { event.preventDefault(); event.returnValue = ''; });
  fetch('/report?armed');
});
fetch('/report?load');
</script></body></html>)";

class PageEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.path().empty()); }

  // The launcher with the fake backend serving `page`, in the test's home.
  std::unique_ptr<LauncherProcess> launch(const std::string& page) {
    return std::make_unique<LauncherProcess>(Layout::Primary, home_.environment(page));
  }

  // The launcher on the order page, with `keys` typed into its field, which arms the
  // page's leave warning.
  void launch_armed(const std::string& keys, std::unique_ptr<LauncherProcess>& launcher) {
    launcher = launch(ORDER_PAGE);
    ASSERT_TRUE(launcher->wait_for_record("request GET /report?load", 60s)) << launcher->record();
    ASSERT_TRUE(press(keys));
    ASSERT_TRUE(launcher->wait_for_record("request GET /report?armed", 20s)) << launcher->record();
  }

  // Waits for the launcher's end and checks that it was an orderly one.
  static void expect_orderly_end(LauncherProcess& launcher, pid_t backend, std::chrono::milliseconds within) {
    auto status = launcher.wait_for_exit(within);
    ASSERT_TRUE(status.has_value()) << "the launcher is still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(backend));
  }

  TestHome home_;
};

// Reports each load; a full green page, so that a frozen last frame is plain to see.
const std::string GREEN_PAGE = R"(<!DOCTYPE html><html><body style="background:#00c000"><script>
fetch('/report?load');
</script></body></html>)";

TEST_F(PageEnd, AKilledPageProcessSaysSoAndReloadsOnlyOnAClick) {
  auto launcher = launch(GREEN_PAGE);
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?load", 60s)) << launcher->record();
  // Killed twice in a row: each time the window says so, and nothing loads by itself.
  std::optional<Point> reload;
  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_TRUE(wait_until([&] { return kill_web_processes(launcher->pid()); }, 30s));
    EXPECT_TRUE(wait_until([&] { return (reload = shown_in_colour(BUTTON_COLOUR, 500)).has_value(); }, 30s))
        << "the window does not show that its page stopped";
  }
  ASSERT_TRUE(reload.has_value());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_of(launcher->record(), "request GET /report?load"), 1u) << launcher->record();
  // The backend is still running, and a click on Reload shows its page again. On a
  // loaded machine the button can be on screen a moment before its page takes clicks,
  // and a person clicks again when nothing happens.
  bool reloaded = false;
  for (int click = 0; click < 3 && !reloaded; ++click) {
    ASSERT_TRUE(click_at(*reload));
    reloaded = wait_until([&] { return count_of(launcher->record(), "request GET /report?load") >= 2; }, 10s);
  }
  EXPECT_TRUE(reloaded) << launcher->record();
  EXPECT_EQ(count_of(launcher->record(), "request GET /report?load"), 2u) << launcher->record();
  EXPECT_TRUE(wait_until([] { return !shown_in_colour(BUTTON_COLOUR, 500).has_value(); }, 30s));
  auto backend = launcher->backend_pid();
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE(launcher->request_close());
  expect_orderly_end(*launcher, *backend, 30s);
}

// The shell's own pages stop too: the loading page, while a backend that never listens
// keeps it on screen, loads again on a click.
TEST_F(PageEnd, TheLoadingPageWhoseProcessEndedLoadsAgainOnAClick) {
  fs::path page_file = home_ / "page.html";
  std::ofstream(page_file) << GREEN_PAGE;
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_LISTEN", "never"}, {"TNWK_FAKE_PAGE", page_file.string()}});
  ASSERT_TRUE(launcher.wait_for_record("pid ", 30s)) << launcher.standard_error();
  // The loading page's colour fills most of the window.
  constexpr unsigned long LOADING_COLOUR = 0x0a0a0f;
  ASSERT_TRUE(wait_until([] { return shown_in_colour(LOADING_COLOUR, 500000).has_value(); }, 30s));
  ASSERT_TRUE(kill_web_processes(launcher.pid()));
  std::optional<Point> reload;
  ASSERT_TRUE(wait_until([&] { return (reload = shown_in_colour(BUTTON_COLOUR, 500)).has_value(); }, 30s))
      << "the window does not show that its page stopped\n" << launcher.standard_error();
  ASSERT_TRUE(click_at(*reload));
  EXPECT_TRUE(wait_until([] { return shown_in_colour(LOADING_COLOUR, 500000).has_value(); }, 30s));
  EXPECT_FALSE(shown_in_colour(BUTTON_COLOUR, 500).has_value());
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE(launcher.request_close());
  expect_orderly_end(launcher, *backend, 30s);
}

TEST_F(PageEnd, ACloseAsksThePageFirstAndStayKeepsEverythingRunning) {
  std::unique_ptr<LauncherProcess> launcher;
  ASSERT_NO_FATAL_FAILURE(launch_armed("1 0 0 space s h a r e s", launcher));
  auto backend = launcher->backend_pid();
  ASSERT_TRUE(backend.has_value());
  ASSERT_EQ(windows_shown(), 1u);

  // Both ways to close ask; "Stay" ends nothing, "Leave" ends as a close always did.
  struct Close {
    const char* how;
    std::function<bool()> request;
  };
  const Close closes[] = {
      {"Ctrl+Q", [] { return press("ctrl+q"); }},
      {"the window manager's close", [&] { return launcher->request_close(); }},
  };
  for (const Close& close : closes) {
    SCOPED_TRACE(close.how);
    ASSERT_TRUE(close.request());
    ASSERT_TRUE(wait_until([] { return windows_shown() == 2; }, 20s)) << "no question was asked";
    ASSERT_TRUE(press_in_dialog("alt+s"));
    EXPECT_TRUE(wait_until([] { return windows_shown() == 1; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(process_running(launcher->pid()));
    EXPECT_TRUE(process_running(*backend));
  }
  // The page still answers, and the next close asks again; this time the user leaves.
  ASSERT_TRUE(press("ctrl+q"));
  ASSERT_TRUE(wait_until([] { return windows_shown() == 2; }, 20s)) << "no question was asked";
  // xdotool may report an error here: the window can be gone before it is done.
  (void)press_in_dialog("alt+l");
  expect_orderly_end(*launcher, *backend, 30s);
}

// What must not wait for the page: a page that never answers (its process stopped, as a
// process that hangs is), and a termination signal.
TEST_F(PageEnd, AHungPageAndASignalDoNotKeepTheWindowOpen) {
  {
    std::unique_ptr<LauncherProcess> launcher;
    ASSERT_NO_FATAL_FAILURE(launch_armed("1 0", launcher));
    auto backend = launcher->backend_pid();
    ASSERT_TRUE(backend.has_value());
    const std::vector<pid_t> web = web_processes_of(launcher->pid());
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web) ::kill(pid, SIGSTOP);
    ASSERT_TRUE(launcher->request_close());
    expect_orderly_end(*launcher, *backend, 30s);
    // Let them go on to notice that the launcher has gone.
    for (pid_t pid : web) ::kill(pid, SIGCONT);
  }
  {
    std::unique_ptr<LauncherProcess> launcher;
    ASSERT_NO_FATAL_FAILURE(launch_armed("1 0", launcher));
    auto backend = launcher->backend_pid();
    ASSERT_TRUE(backend.has_value());
    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    expect_orderly_end(*launcher, *backend, 10s);
    EXPECT_EQ(windows_shown(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::testing
