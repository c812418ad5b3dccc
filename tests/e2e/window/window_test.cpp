// The window as the research app's own, under Xvfb: the launcher's shell with its real
// hooks, supervisor and loading page, the fake backend as a real child process, and the
// user's default browser and mail client played by a recorder that a test home
// registers as the desktop's handler for http, https and mailto (GIO reads the test
// home's mimeapps.list and starts the recorder's desktop entry, no portal between).
//
// Where links go, what Back does once the backend's page is shown, what a page without
// a background is drawn on, what a backend that does not answer looks like, and what
// happens when the backend ends after the hand-over.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_child.hpp"
#include "backend_end.hpp"
#include "launcher.hpp"
#include "captured_stderr.hpp"
#include "launcher_process.hpp"
#include "page_script.hpp"

// Last: the X headers define macros (None, Status, ...) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json evaluate(const shell::WindowHandle& window, std::string script) {
  auto text = evaluate_sync(window, std::move(script));
  return text ? json::parse(*text, nullptr, false) : json(nullptr);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The backend's page: one element for each kind of link a research UI has, each a block
// of its own so that a test can click it with the mouse, and a frame of another site.
constexpr const char* LINKS_PAGE = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>research</title>
<style>a, button, iframe { display: block; height: 24px; margin: 2px 0; border: 0; }</style></head><body>
<p id="marker">research backend</p>
<a id="same" href="/second">same site</a>
<a id="other" href="https://example.org/paper">paper</a>
<a id="blank-other" target="_blank" href="https://example.org/blank">paper in a new window</a>
<a id="blank-same" target="_blank" href="/report">report in a new window</a>
<button id="open-other" onclick="window.open('https://example.org/opened')">open</button>
<button id="open-many" onclick="for (let i = 0; i < 5; ++i) window.open('https://example.org/many' + i);
  document.getElementById('other').click()">open many</button>
<a id="mail" href="mailto:someone@example.org">mail</a>
<a id="mail-attach" href="mailto:someone@example.org?subject=Results&attach=/etc/passwd&body=Hi">mail with a file</a>
<a id="file" href="file:///etc/hostname">file</a>
<a id="data" href="data:text/html,%3Cp%3Edata%3C/p%3E">data</a>
<a id="fence" href="/fence">fence</a>
<iframe id="frame" style="height: 40px; width: 300px"
  src="data:text/html,%3Cbody%20style%3D%22margin%3A0%22%3E%3Ca%20href%3D%22https%3A//example.org/framed%22%20style%3D%22display%3Ablock%3Bheight%3A40px%22%3Eframed%3C/a%3E"></iframe>
</body></html>
)html";

// A page without a background of its own, its text in the engine's default colour.
constexpr const char* PLAIN_PAGE = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>plain</title></head><body><p id="marker">plain</p></body></html>
)";

// The recorder and the test home that makes it the desktop's browser and mail client.
// GLib reads the XDG directories once per process, so the home is made once, before
// the toolkit starts, and kept; each test empties the record.
struct DesktopHome {
  fs::path root, record;

  DesktopHome() {
    char pattern[] = "/tmp/tarnwick-home-XXXXXX";
    root = ::mkdtemp(pattern);
    record = root / "opened";
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    const fs::path recorder = root / "recorder";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "tnwk-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=tnwk-recorder.desktop\n"
           "x-scheme-handler/https=tnwk-recorder.desktop\nx-scheme-handler/mailto=tnwk-recorder.desktop\n";
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::unsetenv("GIO_USE_PORTALS");
  }

  std::vector<std::string> opened() const { return lines_of(read_text_file(record)); }
  void clear() const { fs::remove(record); }
};

const DesktopHome& desktop_home() {
  static const DesktopHome home;
  return home;
}

struct RunOutcome {
  int exit_code = -1;
  std::string standard_error;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_home().clear();
    char pattern[] = "/tmp/tarnwick-window-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    resources_ = scratch_ / "lib" / "tarnwick";
    record_ = scratch_ / "record";
    fs::create_directories(resources_ / "binaries" / "tarnwick");
    fs::copy_file(FAKE_BACKEND_PATH, resources_ / "binaries" / "tarnwick" / "tarnwick");
  }
  void TearDown() override { fs::remove_all(scratch_); }

  void serve_page(const std::string& html) {
    std::ofstream(scratch_ / "page.html") << html;
    environment_.emplace_back("TNWK_FAKE_PAGE", (scratch_ / "page.html").string());
  }

  // Runs the shell as the launcher assembles it, with its real hooks. Once the window
  // shows the backend's page, runs `scenario` on a thread of its own; then closes the
  // window unless the scenario ended the application itself.
  RunOutcome run(const std::function<void(const shell::AppHandle&, const shell::WindowHandle&)>& scenario) {
    (void)desktop_home();
    Environment variables = environment_;
    variables.emplace_back("TNWK_FAKE_RECORD", record_.string());
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    CapturedStandardError captured(scratch_ / "stderr");
    RunOutcome outcome;
    std::thread driver;
    shell::Builder builder;
    builder.manage<BackendChild>();
    builder.manage<SupervisorTimings>();
    builder.resource_dir(resources_);
    builder.on_window_event(window_event_hook);
    builder.on_page_event(page_event_hook);
    builder.setup([&](const shell::AppHandle& app) -> shell::Result<> {
      driver = std::thread([&, app] {
        auto window = app.get_window("main");
        if (!window) return;
        if (wait_for_backend_page(*window)) {
          scenario(app, *window);
        } else {
          ADD_FAILURE() << "the backend's page never came; the window shows " << window->url();
        }
        (void)window->close();
      });
      return setup_hook(app);
    });
    auto app = builder.build(generated_config());
    if (!app) {
      ADD_FAILURE() << app.error().text;
      return outcome;
    }
    // As in the launcher: the backend starts beside the window, and the setup hook
    // hands it the window once the window exists.
    start_supervisor(app->handle());
    outcome.exit_code = app->run_return(run_event_hook);
    if (driver.joinable()) driver.join();
    outcome.standard_error = captured.restore();
    for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
    return outcome;
  }

  static bool wait_for_backend_page(const shell::WindowHandle& window) {
    return wait_until(
        [&] {
          return window.url().starts_with("http://localhost:") &&
                 evaluate(window, "document.readyState === 'complete' && !!document.getElementById('marker')") ==
                     true;
        },
        30s);
  }

  static std::string path_of(const shell::WindowHandle& window) {
    json path = evaluate(window, "location.pathname");
    return path.is_string() ? path.get<std::string>() : "";
  }

  std::vector<pid_t> backend_pids() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines_of(read_text_file(record_))) {
      if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
    }
    return pids;
  }

  std::optional<int> backend_port() const {
    std::optional<int> port;
    for (const auto& line : lines_of(read_text_file(record_))) {
      if (line.starts_with("listening ")) port = std::stoi(line.substr(10));
    }
    return port;
  }

  fs::path scratch_, resources_, record_;
  Environment environment_;
};

// ---- Links ------------------------------------------------------------------------

struct LinkCase {
  const char* name;
  const char* action;          // a script run in the backend's page, or the element to click
  const char* path_after;      // where the window must be then
  const char* opened_outside;  // what the desktop's handler must get, or nullptr
  bool by_hand = false;        // `action` names an element that the mouse clicks
};

// Clicks the middle of the page's element `id` with the mouse (`button`: 1 the left, 3
// the right), through the X server's test extension, as a person does. The page fills
// the window from its corner (no window manager, so no frame around it) at its natural
// size.
bool click_by_hand(const shell::WindowHandle& window, const std::string& id, int button = 1) {
  json centre = evaluate(window, "(() => { const box = document.getElementById('" + id +
                                     "').getBoundingClientRect();"
                                     " return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]; })()");
  if (!centre.is_array() || centre.size() != 2) return false;
  const std::string command = "xdotool search --onlyvisible --name '^Tarnwick$' mousemove --sync --window %1 " +
                              std::to_string(centre[0].get<int>()) + " " + std::to_string(centre[1].get<int>()) +
                              " click " + std::to_string(button);
  return std::system(command.c_str()) == 0;
}

class Links : public WindowTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Links, GoWhereTheWindowsPolicySends) {
  const LinkCase& c = GetParam();
  serve_page(LINKS_PAGE);
  std::vector<std::string> opened;
  std::string path_after, path_after_fence;
  json history_before, history_after_fence;
  RunOutcome outcome = run([&](const shell::AppHandle&, const shell::WindowHandle& window) {
    history_before = evaluate(window, "history.length");
    if (c.by_hand) {
      EXPECT_TRUE(click_by_hand(window, c.action));
    } else {
      evaluate(window, std::string(c.action) + "; null");
    }
    if (c.opened_outside != nullptr) {
      wait_until([&] { return !desktop_home().opened().empty(); }, 15s);
    }
    if (std::string(c.path_after) != "/") {
      wait_until([&] { return path_of(window) == c.path_after; }, 15s);
      path_after = path_of(window);
      return;
    }
    // The window must have stayed: a navigation of the user's own after it lands
    // directly on top of the backend's page, with nothing committed in between.
    path_after = path_of(window);
    evaluate(window, "document.getElementById('fence').click(); null");
    wait_until([&] { return path_of(window) == "/fence"; }, 15s);
    path_after_fence = path_of(window);
    history_after_fence = evaluate(window, "history.length");
    // Long enough for a desktop handler started by mistake to have written.
    std::this_thread::sleep_for(1s);
  });
  opened = desktop_home().opened();
  EXPECT_EQ(path_after, c.path_after);
  if (std::string(c.path_after) == "/") {
    EXPECT_EQ(path_after_fence, "/fence");
    ASSERT_TRUE(history_before.is_number());
    EXPECT_EQ(history_after_fence, history_before.get<int>() + 1);
  }
  if (c.opened_outside != nullptr) {
    EXPECT_EQ(opened, std::vector<std::string>{c.opened_outside});
  } else {
    EXPECT_EQ(opened, std::vector<std::string>{});
  }
  EXPECT_EQ(outcome.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Window, Links,
    ::testing::Values(
        LinkCase{"SameSiteLink", "document.getElementById('same').click()", "/second", nullptr},
        LinkCase{"OtherSiteLink", "other", "/", "https://example.org/paper", true},
        // A page that clicks its own link, or opens a window, with nobody's press to answer.
        LinkCase{"OtherSiteLinkClickedByScript", "document.getElementById('other').click()", "/", nullptr},
        LinkCase{"OtherSiteInANewWindow", "blank-other", "/", "https://example.org/blank", true},
        LinkCase{"OtherSiteInANewWindowByScript", "document.getElementById('blank-other').click()", "/", nullptr},
        LinkCase{"SameSiteInANewWindow", "document.getElementById('blank-same').click()", "/report", nullptr},
        LinkCase{"WindowOpenOfAnotherSite", "open-other", "/", "https://example.org/opened", true},
        // One press opens one address, however many the page asks for on it.
        LinkCase{"OnePressOpensOneAddress", "open-many", "/", "https://example.org/many0", true},
        LinkCase{"MailLink", "mail", "/", "mailto:someone@example.org", true},
        LinkCase{"MailLinkClickedByScript", "document.getElementById('mail').click()", "/", nullptr},
        LinkCase{"MailLinkWithAFile", "mail-attach", "/", "mailto:someone@example.org?subject=Results&body=Hi", true},
        // A link inside a frame of another site navigates that frame, as in a browser.
        LinkCase{"LinkInAFrameOfAnotherSite", "frame", "/", nullptr, true},
        LinkCase{"FileLink", "document.getElementById('file').click()", "/", nullptr},
        LinkCase{"DataLink", "document.getElementById('data').click()", "/", nullptr},
        LinkCase{"ScriptAddressInANewWindow", "window.open('javascript:document.title=\"ran\"')", "/", nullptr}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Clicks the first entry of the context menu once it shows: the menu is a window of
// its own that the window manager does not handle (override-redirect), and its first
// entry sits at its top, below its margin.
bool click_first_menu_entry() {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return false;
  std::optional<XWindowAttributes> menu;
  wait_until(
      [&] {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count)) {
          return false;
        }
        for (unsigned int i = 0; i < count && !menu; ++i) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(display.get(), children[i], &attributes) && attributes.map_state == IsViewable &&
              attributes.override_redirect && attributes.width > 20 && attributes.height > 20) {
            menu = attributes;
          }
        }
        if (children != nullptr) XFree(children);
        return menu.has_value();
      },
      10s);
  if (!menu) return false;
  // Until the menu has drawn its entries, a click would find nothing under it.
  std::this_thread::sleep_for(300ms);
  const std::string command = "xdotool mousemove --sync " + std::to_string(menu->x + menu->width / 2) + " " +
                              std::to_string(menu->y + 20) + " click 1";
  return std::system(command.c_str()) == 0;
}

// A link to another site, opened from its context menu (a right click, then a click on
// the menu's first entry): the address goes to the default browser, as a click on the
// link sends it, and the window stays.
TEST_F(WindowTest, TheContextMenuOpensALinkToAnotherSiteInTheBrowser) {
  serve_page(LINKS_PAGE);
  std::string path_after;
  RunOutcome outcome = run([&](const shell::AppHandle&, const shell::WindowHandle& window) {
    ASSERT_TRUE(click_by_hand(window, "other", 3));
    ASSERT_TRUE(click_first_menu_entry());
    wait_until([&] { return !desktop_home().opened().empty(); }, 15s);
    // Long enough for a navigation inside the window to have started.
    std::this_thread::sleep_for(1s);
    path_after = path_of(window);
  });
  EXPECT_EQ(desktop_home().opened(), std::vector<std::string>{"https://example.org/paper"});
  EXPECT_EQ(path_after, "/");
  EXPECT_EQ(outcome.exit_code, 0);
}

// ---- Back -------------------------------------------------------------------------

// Once the backend's page has been shown, Back must not return to the loading page (which
// would wait for a start that happened long ago), while Back among the backend's own pages
// works as ever. The loading page is put in the window's history as a start again puts
// it there, so that it is there whatever the timing of the first start was.
TEST_F(WindowTest, BackNeverLeavesTheBackendsPagesForTheLoadingPage) {
  serve_page(LINKS_PAGE);
  std::string loading_shown, after_back, after_second, after_back_from_second;
  RunOutcome outcome = run([&](const shell::AppHandle&, const shell::WindowHandle& window) {
    const std::string backend = window.url();
    ASSERT_TRUE(window.navigate(*shell::Url::parse(LOADING_PAGE)));
    wait_until([&] { return window.url() == LOADING_PAGE; }, 15s);
    loading_shown = window.url();
    ASSERT_TRUE(window.navigate(*shell::Url::parse(backend)));
    ASSERT_TRUE(wait_for_backend_page(window));
    evaluate(window, "history.back(); null");
    // Nothing to wait for when it works: the time the loading page takes to come back.
    std::this_thread::sleep_for(3s);
    after_back = window.url();
    evaluate(window, "document.getElementById('same').click(); null");
    wait_until([&] { return path_of(window) == "/second"; }, 15s);
    after_second = path_of(window);
    evaluate(window, "history.back(); null");
    wait_until([&] { return path_of(window) == "/"; }, 15s);
    after_back_from_second = path_of(window);
  });
  EXPECT_EQ(loading_shown, LOADING_PAGE);
  EXPECT_TRUE(after_back.starts_with("http://localhost:")) << after_back;
  EXPECT_EQ(after_second, "/second");
  EXPECT_EQ(after_back_from_second, "/");
  EXPECT_EQ(outcome.exit_code, 0);
}

// ---- Readable ---------------------------------------------------------------------

struct Rgb {
  int red = 0, green = 0, blue = 0;
};

// The window's pixel `inset` pixels in from its bottom-right corner, as the X server
// shows it (no window manager: the window is a child of the root).
std::optional<Rgb> corner_pixel(int inset) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<Rgb> pixel;
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !pixel; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
          attributes.width <= 200) {
        continue;
      }
      XImage* image = XGetImage(display, children[i], attributes.width - inset, attributes.height - inset, 1, 1,
                                AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0));
      pixel = Rgb{static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                  static_cast<int>(value & 0xff)};
      XDestroyImage(image);
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return pixel;
}

bool light(const std::optional<Rgb>& pixel) {
  return pixel && pixel->red > 240 && pixel->green > 240 && pixel->blue > 240;
}

TEST_F(WindowTest, APageWithoutABackgroundIsDrawnOnTheLightDefault) {
  serve_page(PLAIN_PAGE);
  std::optional<Rgb> pixel;
  RunOutcome outcome = run([&](const shell::AppHandle&, const shell::WindowHandle&) {
    wait_until(
        [&] {
          pixel = corner_pixel(30);
          return light(pixel);
        },
        15s);
  });
  ASSERT_TRUE(pixel);
  EXPECT_TRUE(light(pixel)) << "rgb " << pixel->red << "," << pixel->green << "," << pixel->blue;
  EXPECT_EQ(outcome.exit_code, 0);
}

// An address of the backend's that nothing answers at: the window shows its own
// readable page instead of the engine's, and "Try again" loads the address again once
// something answers there.
TEST_F(WindowTest, ABackendThatRefusesConnectionsGetsTheAppsOwnPage) {
  serve_page(LINKS_PAGE);
  const int port = unused_port();
  const std::string address = "http://localhost:" + std::to_string(port) + "/";
  json shown, reason, after_try_again;
  pid_t second = -1;
  bool listening_again = false;
  RunOutcome outcome = run([&](const shell::AppHandle&, const shell::WindowHandle& window) {
    ASSERT_TRUE(window.navigate(*shell::Url::parse(address)));
    wait_until([&] { return evaluate(window, "!!document.getElementById('try-again')") == true; }, 15s);
    shown = evaluate(window, "document.getElementById('unreachable') && document.getElementById('address').textContent");
    reason = evaluate(window, "document.getElementById('reason') && document.getElementById('reason').textContent");
    // Now something answers there: a second backend on that port.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    entries.push_back("TNWK_FAKE_PORT=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(FAKE_BACKEND_PATH), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&second, FAKE_BACKEND_PATH, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    wait_until([&] { return read_text_file(record_).find("listening " + std::to_string(port)) != std::string::npos; },
               15s);
    evaluate(window, "document.getElementById('try-again').click(); null");
    listening_again = read_text_file(record_).find("listening " + std::to_string(port)) != std::string::npos;
    wait_until([&] { return evaluate(window, "!!document.getElementById('marker')") == true; }, 15s);
    after_try_again = evaluate(window, "!!document.getElementById('marker') && location.href");
  });
  if (second > 0) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  EXPECT_EQ(shown, address);
  ASSERT_TRUE(reason.is_string());
  EXPECT_NE(reason.get<std::string>().find("refused"), std::string::npos) << reason;
  EXPECT_TRUE(listening_again);
  EXPECT_EQ(after_try_again, address);
  EXPECT_EQ(outcome.exit_code, 0);
}

// ---- A backend that ends after the hand-over --------------------------------------

enum class Answer { StartAgain, Quit };

struct EndCase {
  const char* name;
  bool by_request;    // asks the backend to exit with status 3; else SIGKILL from outside
  const char* how;    // on standard error
  const char* shown;  // in the window's notice, inside its parentheses
  Answer answer;
};

class BackendEnd : public WindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BackendEnd, TheWindowSaysSoAndOffersToStartAgainOrQuit) {
  const EndCase& c = GetParam();
  serve_page(PLAIN_PAGE);
  environment_.emplace_back("TNWK_FAKE_EXIT_ON_REQUEST", "1");
  std::string notice, status, second_url;
  json buttons;
  std::vector<pid_t> pids_before_answer, pids_after;
  bool first_reaped_at_notice = false, second_running = false, quit_closed_window = false;
  RunOutcome outcome = run([&](const shell::AppHandle& app, const shell::WindowHandle& window) {
    auto pids = backend_pids();
    ASSERT_EQ(pids.size(), 1u);
    if (c.by_request) {
      auto port = backend_port();
      ASSERT_TRUE(port);
      // As a page of the backend's would, from inside the window.
      evaluate(window, "fetch('/exit/3').catch(() => {}); null");
    } else {
      ::kill(pids[0], SIGKILL);
    }
    wait_until([&] { return window.url().starts_with(std::string(LOADING_PAGE) + "?ended="); }, 15s);
    wait_until([&] { return evaluate(window, "document.getElementById('error').textContent") != ""; }, 15s);
    json text = evaluate(window, "document.getElementById('error').textContent");
    notice = text.is_string() ? text.get<std::string>() : "";
    json status_text = evaluate(window, "document.querySelector('.status').textContent");
    status = status_text.is_string() ? status_text.get<std::string>() : "";
    buttons = evaluate(window,
                       "getComputedStyle(document.getElementById('actions')).display !== 'none' &&"
                       " [...document.querySelectorAll('#actions button')].map((b) => b.textContent)");
    first_reaped_at_notice = ::kill(pids[0], 0) == -1;
    // The supervisor does not start the backend again on its own.
    std::this_thread::sleep_for(1s);
    pids_before_answer = backend_pids();
    if (c.answer == Answer::StartAgain) {
      evaluate(window, "document.getElementById('start-again').click(); null");
      wait_until([&] { return backend_pids().size() == 2 && wait_for_backend_page(window); }, 30s);
      second_url = window.url();
      pids_after = backend_pids();
      if (pids_after.size() == 2) second_running = process_running(pids_after[1]);
    } else {
      evaluate(window, "document.getElementById('quit').click(); null");
      // The application ends by itself: the window goes.
      quit_closed_window = wait_until([&] { return !app.get_window("main"); }, 15s);
      pids_after = backend_pids();
    }
  });
  EXPECT_EQ(notice, std::string("The research backend stopped (") + c.shown + ").");
  EXPECT_EQ(status, "Backend stopped");
  EXPECT_EQ(buttons, json::array({"Start again", "Quit"}));
  EXPECT_TRUE(first_reaped_at_notice);
  EXPECT_EQ(pids_before_answer.size(), 1u);
  EXPECT_NE(outcome.standard_error.find(std::string("[tnwk] backend exited: ") + c.how), std::string::npos)
      << outcome.standard_error;
  EXPECT_EQ(outcome.exit_code, 0);
  if (c.answer == Answer::StartAgain) {
    ASSERT_EQ(pids_after.size(), 2u);
    EXPECT_NE(pids_after[0], pids_after[1]);
    EXPECT_TRUE(second_running);
    EXPECT_TRUE(second_url.starts_with("http://localhost:")) << second_url;
    // Nothing of the second backend is left once the window has closed.
    EXPECT_EQ(::kill(pids_after[1], 0), -1);
    EXPECT_EQ(::waitpid(pids_after[1], nullptr, WNOHANG), -1);
  } else {
    EXPECT_TRUE(quit_closed_window);
    EXPECT_EQ(pids_after.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Window, BackendEnd,
    ::testing::Values(EndCase{"ExitStatusThenStartAgain", true, "exit status 3", "exit status 3", Answer::StartAgain},
                      EndCase{"KilledThenQuit", false, "signal 9 (Killed)", "signal 9: Killed", Answer::Quit},
                      EndCase{"ExitStatusThenQuit", true, "exit status 3", "exit status 3", Answer::Quit}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::testing
