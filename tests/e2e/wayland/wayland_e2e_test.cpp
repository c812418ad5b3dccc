// The launcher binary in a Wayland session: a headless compositor of the test's own
// (with-wayland-compositor.sh), no X display in the environment. What the user sees is
// read from the compositor's screen; windows are closed by the compositor's own close
// event, as a click on the close button sends it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher_process.hpp"
#include "proc_stat.hpp"
#include "tarnwick/generated_config.hpp"
#include "wayland_session.hpp"

namespace tarnwick::testing {
namespace {

// Colours of the loading page (loading/index.html): its background, which is the
// window's configured background, the logo's accent and the spinner's arc, and the
// error text that replaces the spinner on a failure.
const std::uint32_t LOADING_BACKGROUND = [] {
  const shell::Colour colour = tarnwick::generated_config().windows.at(0).background.value();
  return std::uint32_t(colour.red) << 16 | std::uint32_t(colour.green) << 8 | colour.blue;
}();
constexpr std::uint32_t LOADING_ACCENT = 0x6366f1;
constexpr std::uint32_t ERROR_TEXT = 0xf87171;

// The one window of the launcher, once the compositor has mapped it.
std::optional<Toplevel> launcher_window() {
  std::optional<Toplevel> found;
  wait_until(
      [&] {
        for (const auto& window : wayland_toplevels()) {
          if (window.title == "Tarnwick") found = window;
        }
        return found.has_value();
      },
      30s);
  return found;
}

// Takes pictures until `shows` holds for one (the page may take a few frames to
// appear); returns the last picture taken.
template <class Condition>
std::optional<Screenshot> screenshot_until(Condition shows, std::chrono::milliseconds timeout) {
  std::optional<Screenshot> shot;
  wait_until([&] { return (shot = Screenshot::take()) && shows(*shot); }, timeout);
  return shot;
}

// The share of the window's area, below a title bar of at most 60 pixels, that shows
// exactly `colour`.
double share_of(const Screenshot& shot, const Toplevel& window, std::uint32_t colour) {
  const int top = 60;
  long area = long(window.width) * (window.height - top);
  return double(shot.count(colour, window.x, window.y + top, window.width, window.height - top)) / double(area);
}

long pixels_of(const Screenshot& shot, const Toplevel& window, std::uint32_t colour) {
  return shot.count(colour, window.x, window.y, window.width, window.height);
}

// Closes the window through the compositor and expects an orderly end: exit status 0
// and the backend, when there was one, reaped by the launcher.
void close_and_expect_clean_exit(LauncherProcess& launcher) {
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(close_wayland_toplevels()) << "the compositor had no window to close";
  auto status = launcher.wait_for_exit(30s);
  ASSERT_TRUE(status) << "the launcher did not end after the compositor's close event";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  if (backend) {
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend)) << "backend " << *backend;
  }
}

TEST(Wayland, RunsWithoutAnXDisplay) {
  // Everything below relies on it: a launcher that fell back to X11 would fail to
  // start here instead of passing unseen.
  EXPECT_EQ(::getenv("DISPLAY"), nullptr);
  ASSERT_NE(::getenv("WAYLAND_DISPLAY"), nullptr);
  EXPECT_STREQ(::getenv("GDK_BACKEND"), "wayland");
}

TEST(Wayland, ShowsTheLoadingPageUnderTheDesktopEntrysName) {
  // A backend that never listens keeps the loading page on screen.
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_LISTEN", "never"}});
  ASSERT_TRUE(launcher.wait_for_record("pid ", 30s)) << launcher.standard_error();
  auto window = launcher_window();
  ASSERT_TRUE(window) << launcher.standard_error();

  // Docks match a Wayland window to its desktop entry by the app id: it must be the
  // entry's file name without ".desktop".
  std::filesystem::path entry = DESKTOP_ENTRY_PATH;
  ASSERT_TRUE(std::filesystem::exists(entry)) << entry;
  EXPECT_EQ(window->app_id + ".desktop", entry.filename().string());
  // The window as the compositor has it: the page's 1440x900 (the in-process page
  // tests measure it exactly) and the title bar that GTK draws on top of it.
  EXPECT_EQ(window->width, 1440);
  EXPECT_GT(window->height, 900);
  EXPECT_LT(window->height, 1000);

  // The page itself has been painted, not only a dark window: its accent colour shows.
  auto shot = screenshot_until(
      [&](const Screenshot& s) {
        return share_of(s, *window, LOADING_BACKGROUND) > 0.9 && pixels_of(s, *window, LOADING_ACCENT) > 50;
      },
      30s);
  ASSERT_TRUE(shot) << "no screenshot";
  EXPECT_GT(share_of(*shot, *window, LOADING_BACKGROUND), 0.9);
  EXPECT_GT(pixels_of(*shot, *window, LOADING_ACCENT), 50);
  EXPECT_EQ(pixels_of(*shot, *window, ERROR_TEXT), 0);
  // Outside the window is the compositor's desktop, not the page.
  EXPECT_NE(shot->rgb(std::max(window->x - 80, 0), shot->height() - 20), LOADING_BACKGROUND);

  EXPECT_EQ(launcher.record().find("request "), std::string::npos);
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
}

TEST(Wayland, HandsTheWindowOverToTheBackendsPage) {
  // The backend serves a page of one colour that the loading page never shows.
  char pattern[] = "/tmp/tarnwick-page-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path page = std::filesystem::path(pattern) / "page.html";
  std::ofstream(page) << "<!DOCTYPE html><html><head><style>html,body{margin:0;height:100%;background:#2f9e44}"
                         "</style></head><body></body></html>";
  constexpr std::uint32_t BACKEND_PAGE = 0x2f9e44;

  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PAGE", page.string()}});
  ASSERT_TRUE(launcher.wait_for_record("listening ", 30s)) << launcher.standard_error();
  auto port = launcher.backend_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(launcher.wait_for_record("request GET / host=localhost:" + std::to_string(*port) + "\n", 30s))
      << launcher.record();
  auto window = launcher_window();
  ASSERT_TRUE(window);
  auto shot = screenshot_until([&](const Screenshot& s) { return share_of(s, *window, BACKEND_PAGE) > 0.9; }, 30s);
  ASSERT_TRUE(shot);
  EXPECT_GT(share_of(*shot, *window, BACKEND_PAGE), 0.9);

  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
  std::filesystem::remove_all(pattern);
}

TEST(Wayland, ShowsAStartFailureOnThePage) {
  LauncherProcess launcher(Layout::Nothing, {});
  ASSERT_TRUE(launcher.wait_for_standard_error("[tnwk] failed to start backend: ", 30s)) << launcher.standard_error();
  auto window = launcher_window();
  ASSERT_TRUE(window);
  // The spinner gives way to the error's text, in the page's error colour.
  auto shot = screenshot_until([&](const Screenshot& s) { return pixels_of(s, *window, ERROR_TEXT) > 20; }, 30s);
  ASSERT_TRUE(shot);
  EXPECT_GT(pixels_of(*shot, *window, ERROR_TEXT), 20);
  EXPECT_GT(share_of(*shot, *window, LOADING_BACKGROUND), 0.9);

  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()),
            std::vector<std::string>{"[tnwk] failed to start backend: No such file or directory (os error 2)"});
}

TEST(Wayland, EndsInOrderOnATerminationSignal) {
  // What a session does when it ends: SIGTERM to every program in it.
  LauncherProcess launcher(Layout::Primary, {});
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.standard_error();
  ASSERT_TRUE(launcher_window());
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(backend);
  // The launcher is the backend's parent.
  auto stat = read_proc_stat("/proc/" + std::to_string(*backend) + "/stat");
  ASSERT_TRUE(stat);
  pid_t launcher_pid = std::stoi(stat->fields[1]);
  ASSERT_EQ(::kill(launcher_pid, SIGTERM), 0);
  auto status = launcher.wait_for_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
  // The window went with it.
  EXPECT_TRUE(wayland_toplevels().empty());
}

}  // namespace
}  // namespace tarnwick::testing
