// The launcher's window as a user of a desktop application meets it over several runs:
// what its pages keep between runs, and the keys it answers to. Each test has a home
// folder of its own (data, cache, state and configuration), so that runs within a test
// share what a user's runs share, and nothing reaches the real user's folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.hpp"
#include "key_press.hpp"
#include "test_home.hpp"
#include "window_manager.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The application's identifier, which names its folders.
constexpr const char* APP_ID = "com.tarnwick.desktop";

// Bytes used by every file under `folder`.
std::uintmax_t disk_use(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) total += entry.file_size(error);
  }
  return total;
}

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.path().empty()); }

  // The launcher with the fake backend serving `page` on `port`, in the test's home.
  std::unique_ptr<LauncherProcess> launch(const std::string& page, int port) {
    Environment environment = home_.environment(page);
    environment.emplace_back("TNWK_FAKE_PORT", std::to_string(port));
    return std::make_unique<LauncherProcess>(Layout::Primary, environment);
  }

  // Closes the window as the window manager would and checks an orderly end.
  static void close_and_wait(LauncherProcess& launcher) {
    auto backend = launcher.backend_pid();
    ASSERT_TRUE(launcher.request_close());
    auto status = launcher.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    if (backend) {
      EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
    }
  }

  fs::path web_data() const { return home_ / ".local/share" / APP_ID; }

  TestHome home_;
};

// Reports what the page finds from the last run, then keeps a cookie for a year and a
// value in localStorage, and reports that it did.
const std::string KEEPING_PAGE = R"(<!DOCTYPE html><html><body><script>
const seen = 'cookie=' + encodeURIComponent(document.cookie) +
             '&stored=' + encodeURIComponent(localStorage.getItem('layout'));
fetch('/report?seen&' + seen).then(() => {
  document.cookie = 'remember=me; max-age=31536000; path=/';
  localStorage.setItem('layout', 'wide-' + location.port);
  return fetch('/report?kept');
});
</script></body></html>)";

// Sends keys to the launcher's window as a user types them (XTEST), once it has the
// keyboard focus.
bool press(const std::string& keys) {
  // Under a window manager the window is activated through it, as a person's click
  // does: focus set behind its back is taken back at its next change (full screen),
  // and keys sent meanwhile go astray. Without one, the focus is set directly.
  const std::string find = "xdotool search --onlyvisible --name '^Tarnwick$' ";
  const bool window_manager =
      command_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  const std::string command = window_manager
                                  ? find + "windowactivate --sync && xdotool key --clearmodifiers " + keys
                                  : find + "windowfocus --sync key --clearmodifiers " + keys;
  return type_into_window(command, keys);
}

// Runs the keeping page on a port and closes the window; returns what the page found
// from the runs before.
class KeepingRuns : public AppWindow {
 protected:
  std::string run(int port) {
    auto launcher = launch(KEEPING_PAGE, port);
    EXPECT_TRUE(launcher->wait_for_record("request GET /report?kept", 60s)) << launcher->record();
    std::string seen = last_match(*launcher, "request GET /report\\?seen&([^ ]*)");
    close_and_wait(*launcher);
    return seen;
  }
};

TEST_F(KeepingRuns, CookiesAndStorageOnTheSamePortAreThereAtTheNextRun) {
  const int port = unused_port();
  EXPECT_EQ(run(port), "cookie=&stored=null");
  EXPECT_EQ(run(port), "cookie=remember%3Dme&stored=wide-" + std::to_string(port));
  EXPECT_TRUE(fs::exists(web_data() / "cookies.sqlite"));
}

TEST_F(KeepingRuns, StorageOfPastPortsStaysBoundedAndCookiesStay) {
  const int first = unused_port();
  EXPECT_EQ(run(first), "cookie=&stored=null");
  // A cookie is not bound to a port; storage is, and survives a run on another port.
  EXPECT_EQ(run(unused_port()), "cookie=remember%3Dme&stored=null");
  EXPECT_EQ(run(first), "cookie=remember%3Dme&stored=wide-" + std::to_string(first));
  const std::uintmax_t after_three = disk_use(web_data());
  // Eight more fresh ports, as a backend that binds port 0 gets: the list of ports with
  // storage was full, so the storage of the old ones is gone.
  std::vector<std::uintmax_t> use;
  for (int run_number = 0; run_number < 8; ++run_number) {
    EXPECT_EQ(run(unused_port()), "cookie=remember%3Dme&stored=null");
    use.push_back(disk_use(web_data()));
  }
  EXPECT_EQ(run(first), "cookie=remember%3Dme&stored=null");
  std::ostringstream figures;
  figures << "after 3 runs: " << after_three;
  for (auto bytes : use) figures << ", " << bytes;
  RecordProperty("web_data_bytes", figures.str());
  std::cout << "web data bytes " << figures.str() << "\n";
  std::istringstream ports(read_text_file(web_data() / "backend-ports"));
  std::vector<int> listed;
  for (int port = 0; ports >> port;) listed.push_back(port);
  EXPECT_LE(listed.size(), 8u);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), first);
}

// Keeps a value in localStorage, then embeds small dashboards of other local servers in
// frames, as a research UI may (nothing needs to answer there), and reports when they
// have had time to load. PORTS is replaced with the frames' ports.
const std::string FRAMING_PAGE = R"(<!DOCTYPE html><html><body><script>
const seen = 'stored=' + encodeURIComponent(localStorage.getItem('layout'));
localStorage.setItem('layout', 'wide');
fetch('/report?seen&' + seen).then(() => {
  for (const port of [PORTS]) {
    const frame = document.createElement('iframe');
    frame.src = 'http://localhost:' + port + '/dashboard';
    document.body.append(frame);
  }
  setTimeout(() => fetch('/report?framed'), 3000);
});
</script></body></html>)";

TEST_F(AppWindow, FramesOfOtherLocalServersLeaveTheBackendsStorageAlone) {
  std::string ports;
  for (int frame = 0; frame < 9; ++frame) ports += (frame ? "," : "") + std::to_string(unused_port());
  std::string page = FRAMING_PAGE;
  page.replace(page.find("PORTS"), 5, ports);
  const int port = unused_port();
  std::vector<std::string> seen;
  for (int run_number = 0; run_number < 2; ++run_number) {
    auto launcher = launch(page, port);
    EXPECT_TRUE(launcher->wait_for_record("request GET /report?framed", 60s)) << launcher->record();
    seen.push_back(last_match(*launcher, "request GET /report\\?seen&([^ ]*)"));
    close_and_wait(*launcher);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"stored=null", "stored=wide"}));
  // Only the backend's port is listed as one whose storage is on disk.
  EXPECT_EQ(read_text_file(web_data() / "backend-ports"), std::to_string(port) + "\n");
}

// Reports every load with the page's width in CSS pixels, which zooming changes.
const std::string WIDTH_PAGE = R"(<!DOCTYPE html><html><body><script>
fetch('/report?load&w=' + innerWidth);
addEventListener('resize', () => fetch('/report?resize&w=' + innerWidth));
</script></body></html>)";

TEST_F(AppWindow, KeysReloadZoomAndQuitAndTheZoomIsKept) {
  const int port = unused_port();
  int zoomed = 0;
  {
    auto launcher = launch(WIDTH_PAGE, port);
    ASSERT_TRUE(launcher->wait_for_record("request GET /report?load", 60s)) << launcher->record();
    const int plain = std::stoi(last_match(*launcher, "report\\?load&w=(\\d+)"));
    ASSERT_TRUE(press("ctrl+r"));
    EXPECT_TRUE(wait_until([&] { return count_of(launcher->record(), "report?load") == 2; }, 20s)) << launcher->record();
    ASSERT_TRUE(press("F5"));
    EXPECT_TRUE(wait_until([&] { return count_of(launcher->record(), "report?load") == 3; }, 20s)) << launcher->record();
    ASSERT_TRUE(press("ctrl+plus"));
    ASSERT_TRUE(launcher->wait_for_record("report?resize", 20s)) << launcher->record();
    zoomed = std::stoi(last_match(*launcher, "report\\?resize&w=(\\d+)"));
    EXPECT_LT(zoomed, plain);
    ASSERT_TRUE(press("ctrl+minus"));
    EXPECT_TRUE(wait_until([&] { return last_match(*launcher, "report\\?resize&w=(\\d+)") == std::to_string(plain); }, 20s))
        << launcher->record();
    ASSERT_TRUE(press("ctrl+equal"));
    EXPECT_TRUE(wait_until([&] { return last_match(*launcher, "report\\?resize&w=(\\d+)") == std::to_string(zoomed); }, 20s))
        << launcher->record();
    // Ctrl+Q is an orderly close: the backend is stopped and reaped, the status is 0.
    auto backend = launcher->backend_pid();
    ASSERT_TRUE(backend.has_value());
    // xdotool may report an error here: the window can be gone before it is done.
    (void)press("ctrl+q");
    auto status = launcher->wait_for_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
  }
  // The next run starts at the zoom level the user left.
  auto launcher = launch(WIDTH_PAGE, port);
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?load", 60s))
      << launcher->record() << launcher->standard_error();
  EXPECT_EQ(std::stoi(last_match(*launcher, "report\\?load&w=(\\d+)")), zoomed);
  ASSERT_TRUE(press("ctrl+0"));
  EXPECT_TRUE(wait_until([&] { return count_of(launcher->record(), "report?resize") >= 1; }, 20s)) << launcher->record();
  close_and_wait(*launcher);
}

// A long table with two matches far apart, a field, and a grid of the page's own that
// takes Ctrl+F for itself. The page reports what is selected and how far it is scrolled
// whenever that changes, and every key that reaches it.
const std::string FIND_PAGE = [] {
  std::string rows;
  for (int row = 0; row < 1000; ++row) {
    rows += "<tr><td>row " + std::to_string(row) + "</td><td>" + (row == 10 || row == 900 ? "needle" : "hay") +
            "</td></tr>";
  }
  return R"(<!DOCTYPE html><html><body>
<div id="grid" tabindex="0" style="width:200px;height:40px;border:1px solid">grid</div>
<table>)" + rows + R"(</table><script>
let last = '';
setInterval(() => {
  const now = 'sel=' + encodeURIComponent(getSelection().toString()) + '&y=' + Math.round(scrollY);
  if (now !== last) fetch('/report?find&' + (last = now));
}, 100);
addEventListener('keydown', (event) => fetch('/report?key=' + encodeURIComponent(event.key)));
document.getElementById('grid').addEventListener('keydown', (event) => {
  if (event.ctrlKey && event.key === 'f') {
    event.preventDefault();
    fetch('/report?grid-find');
  }
});
addEventListener('load', () => fetch('/report?load'));
</script></body></html>)";
}();

// The scroll offset of the page's last report once it shows "needle" selected.
int scrolled_to_needle(const LauncherProcess& launcher) {
  const std::string y = last_match(launcher, "report\\?find&sel=needle&y=(\\d+)");
  return y.empty() ? -1 : std::stoi(y);
}

TEST_F(AppWindow, FindInPageFindsStepsAndWrapsAndAPageKeepsItsOwnCtrlF) {
  auto launcher = launch(FIND_PAGE, unused_port());
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?load", 60s)) << launcher->record();
  // Typed into the bar: the first match, near the top, is selected.
  ASSERT_TRUE(press("ctrl+f"));
  // The page has the key first; the bar opens once the page has let it go, which a
  // person waits for as they see it.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(std::system("xdotool type --delay 50 needle"), 0);
  ASSERT_TRUE(wait_until([&] { return scrolled_to_needle(*launcher) >= 0; }, 20s)) << launcher->record();
  const int first = scrolled_to_needle(*launcher);
  // Enter goes on to the second match, far down; Enter again wraps round to the first;
  // Shift+Enter goes back round to the second.
  ASSERT_TRUE(press("Return"));
  EXPECT_TRUE(wait_until([&] { return scrolled_to_needle(*launcher) > first + 5000; }, 20s)) << launcher->record();
  ASSERT_TRUE(press("Return"));
  EXPECT_TRUE(wait_until([&] { return scrolled_to_needle(*launcher) == first; }, 20s)) << launcher->record();
  ASSERT_TRUE(press("shift+Return"));
  EXPECT_TRUE(wait_until([&] { return scrolled_to_needle(*launcher) > first + 5000; }, 20s)) << launcher->record();
  // F3 and Ctrl+G step on too, from anywhere in the window.
  ASSERT_TRUE(press("F3"));
  EXPECT_TRUE(wait_until([&] { return scrolled_to_needle(*launcher) == first; }, 20s)) << launcher->record();
  // None of the keys after Ctrl+F reached the page: the bar had the keyboard.
  for (const char* key : {"key=n ", "key=Enter ", "key=F3 "}) {
    EXPECT_EQ(count_of(launcher->record(), key), 0u) << key << launcher->record();
  }
  // Escape closes the bar and gives the page the keyboard back.
  ASSERT_TRUE(press("Escape"));
  ASSERT_TRUE(press("x"));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?key=x", 20s)) << launcher->record();
  // A page that answers Ctrl+F itself keeps it: the bar does not open and take the keys.
  ASSERT_EQ(std::system("xdotool search --onlyvisible --name '^Tarnwick$' mousemove --sync --window %1 60 20 click 1"), 0);
  ASSERT_TRUE(press("ctrl+f"));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?grid-find", 20s)) << launcher->record();
  ASSERT_TRUE(press("y"));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?key=y", 20s)) << launcher->record();
  close_and_wait(*launcher);
}

// Goes from / on to /second once per session, and reports every page that is shown,
// from the network or from the engine's cache of recent pages alike.
const std::string HISTORY_PAGE = R"(<!DOCTYPE html><html><body><script>
addEventListener('pageshow', () => fetch('/report?shown=' + location.pathname + '&n=' + Date.now()));
if (location.pathname === '/' && !sessionStorage.getItem('went')) {
  sessionStorage.setItem('went', '1');
  addEventListener('load', () => setTimeout(() => { location.href = '/second'; }, 300));
}
</script></body></html>)";

TEST_F(AppWindow, HistoryKeysAndSideButtonsMoveInHistoryButNeverToTheLoadingPage) {
  auto launcher = launch(HISTORY_PAGE, unused_port());
  auto shown = [&] { return last_match(*launcher, "report\\?shown=([^&]*)&"); };
  auto shows = [&](const std::string& path, std::size_t times) {
    return wait_until([&] { return shown() == path && count_of(launcher->record(), "shown=" + path + "&") >= times; },
                      20s);
  };
  ASSERT_TRUE(shows("/second", 1)) << launcher->record();
  ASSERT_TRUE(press("alt+Left"));
  EXPECT_TRUE(shows("/", 2)) << launcher->record();
  ASSERT_TRUE(press("alt+Right"));
  EXPECT_TRUE(shows("/second", 2)) << launcher->record();
  const std::string click = "xdotool search --onlyvisible --name '^Tarnwick$' mousemove --sync --window %1 300 300 click ";
  ASSERT_EQ(std::system((click + "8").c_str()), 0);
  EXPECT_TRUE(shows("/", 3)) << launcher->record();
  ASSERT_EQ(std::system((click + "9").c_str()), 0);
  EXPECT_TRUE(shows("/second", 3)) << launcher->record();
  // Back twice more: the first page of the backend's is as far as it goes.
  ASSERT_TRUE(press("alt+Left"));
  EXPECT_TRUE(shows("/", 4)) << launcher->record();
  ASSERT_TRUE(press("alt+Left"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(shown(), "/");
  EXPECT_EQ(command_output("xdotool search --onlyvisible --name '^Tarnwick$' getwindowname"), "Tarnwick\n");
  ASSERT_TRUE(press("ctrl+r"));
  EXPECT_TRUE(shows("/", 5)) << launcher->record();
  close_and_wait(*launcher);
}

// A field of the page's own that takes Ctrl+P and Escape for itself, as a page's
// dialog or editor may; every key that reaches the page is reported.
const std::string OWN_KEYS_PAGE = R"(<!DOCTYPE html><html><body>
<input id="own" style="position:fixed;left:0;top:0;width:200px;height:30px">
<button onclick="print();" style="position:fixed;left:250px;top:0;width:100px;height:30px">Print</button>
<script>
document.getElementById('own').addEventListener('keydown', (event) => {
  if ((event.ctrlKey && event.key === 'p') || event.key === 'Escape') {
    event.preventDefault();
    fetch('/report?own=' + encodeURIComponent(event.key));
  }
});
addEventListener('load', () => fetch('/report?load'));
</script></body></html>)";

bool print_dialog_shown() {
  return command_output("xdotool search --onlyvisible --name '^Print$' 2>/dev/null") != "";
}

bool full_screen() {
  return command_output("xdotool search --onlyvisible --name '^Tarnwick$' | head -1 | xargs -I{} xprop -id {} _NET_WM_STATE")
             .find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

// Waits until the window manager has the window in full screen, or out of it, and then
// a moment more, as a person does before the next key: the window learns of the change
// from the window manager a little after the property says so.
bool settles_in_full_screen(bool wanted) {
  const bool settled = wait_until([&] { return full_screen() == wanted; }, 20s);
  std::this_thread::sleep_for(500ms);
  return settled;
}

TEST_F(AppWindow, CtrlPPrintsAndF11AndEscapeTurnFullScreenOnAndOffUnlessThePageTakesTheKey) {
  // Only a window manager puts a window in full screen.
  WindowManager window_manager;
  ASSERT_NO_FATAL_FAILURE(window_manager.start());
  auto launcher = launch(OWN_KEYS_PAGE, unused_port());
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?load", 60s)) << launcher->record();
  ASSERT_TRUE(press("ctrl+p"));
  EXPECT_TRUE(wait_until(print_dialog_shown, 20s));
  // The window manager gives the dialog the keyboard.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(std::system("xdotool key --clearmodifiers Escape"), 0);
  EXPECT_TRUE(wait_until([] { return !print_dialog_shown(); }, 20s));

  ASSERT_TRUE(press("F11"));
  EXPECT_TRUE(settles_in_full_screen(true));
  ASSERT_TRUE(press("Escape"));
  EXPECT_TRUE(settles_in_full_screen(false));
  ASSERT_TRUE(press("F11"));
  EXPECT_TRUE(settles_in_full_screen(true));
  ASSERT_TRUE(press("F11"));
  EXPECT_TRUE(settles_in_full_screen(false));

  // In the page's own field, Ctrl+P and Escape are the page's.
  ASSERT_TRUE(press("F11"));
  ASSERT_TRUE(settles_in_full_screen(true));
  ASSERT_EQ(std::system("xdotool search --onlyvisible --name '^Tarnwick$' mousemove --sync --window %1 50 15 click 1"), 0);
  ASSERT_TRUE(press("Escape"));
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?own=Escape", 20s)) << launcher->record();
  ASSERT_TRUE(press("ctrl+p"));
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?own=p", 20s)) << launcher->record();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(full_screen());
  EXPECT_FALSE(print_dialog_shown());
  // A page's own print request shows the same dialog, which does not keep the app from
  // ending while it is open.
  ASSERT_TRUE(press("F11"));
  ASSERT_TRUE(settles_in_full_screen(false));
  ASSERT_EQ(std::system("xdotool search --onlyvisible --name '^Tarnwick$' mousemove --sync --window %1 300 15 click 1"), 0);
  EXPECT_TRUE(wait_until(print_dialog_shown, 20s));
  const auto backend = launcher->backend_pid();
  ASSERT_TRUE(backend.has_value());
  ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
  const auto status = launcher->wait_for_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
}

// Asks the user on load and reports the answer.
const std::string CONFIRM_PAGE = R"(<!DOCTYPE html><html><body><script>
addEventListener('load', () => setTimeout(() => fetch('/report?answer=' + confirm('Discard the draft?')), 200));
</script></body></html>)";

TEST_F(AppWindow, AScriptDialogIsTitledWithTheAppsName) {
  auto launcher = launch(CONFIRM_PAGE, unused_port());
  // The window and its dialog, both titled with the application's name.
  EXPECT_TRUE(wait_until(
      [] {
        std::string found = command_output("xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null");
        return count_of(found, "\n") == 2;
      },
      60s));
  EXPECT_EQ(command_output("xdotool search --onlyvisible --name 'JavaScript' 2>/dev/null"), "");
  // The dialog is the newer window; Return takes its default answer.
  ASSERT_TRUE(type_into_window("xdotool search --onlyvisible --name '^Tarnwick$' | sort -n | tail -1 |"
                               " xargs -I{} xdotool windowfocus --sync {} key Return",
                               "Return"));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?answer=true", 20s)) << launcher->record();
  close_and_wait(*launcher);
}

}  // namespace
}  // namespace tarnwick::testing
