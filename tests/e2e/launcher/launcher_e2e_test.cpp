#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "launcher_process.hpp"
#include "proc_stat.hpp"
#include "wayland_session.hpp"

namespace tarnwick::testing {
namespace {

// The ids of mapped top-level windows titled "Tarnwick" with the program's class.
std::vector<std::string> tarnwick_windows() {
  std::vector<std::string> ids;
  std::istringstream tree(command_output("xwininfo -root -children"));
  std::regex line_re(R"(^\s*(0x[0-9a-f]+) "Tarnwick": \("tarnwick" "tarnwick"\))");
  for (std::string line; std::getline(tree, line);) {
    std::smatch match;
    if (std::regex_search(line, match, line_re)) {
      if (command_output("xwininfo -id " + match[1].str()).find("Map State: IsViewable") != std::string::npos) {
        ids.push_back(match[1]);
      }
    }
  }
  return ids;
}

// Asks the window to close the way the session's window system does: a Wayland
// compositor's close event when the test runs under with-wayland-compositor.sh, else a
// window manager's WM_DELETE_WINDOW message.
bool request_close(const LauncherProcess& launcher) {
  if (::getenv("DISPLAY") == nullptr && ::getenv("WAYLAND_DISPLAY") != nullptr) return close_wayland_toplevels();
  return launcher.request_close();
}

void close_and_expect_clean_exit(LauncherProcess& launcher) {
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(request_close(launcher));
  auto status = launcher.wait_for_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_TRUE(backend);
  EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
}

// A start that fails must not look like success to whoever started the launcher.
TEST(Launcher, WithoutADisplayWritesOneLineAndExitsOne) {
  StartOptions options;
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  LauncherProcess launcher(Layout::Primary, {}, options);
  auto status = launcher.wait_for_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  // Helpers of the toolkit may still hold standard error for a moment.
  wait_until([&] { return !tagged_lines(launcher.standard_error()).empty(); }, 2s);
  auto lines = tagged_lines(launcher.standard_error());
  ASSERT_EQ(lines.size(), 1u) << launcher.standard_error();
  EXPECT_TRUE(lines[0].starts_with("[tnwk] shell runtime error: ")) << lines[0];
  // Nothing was started: the backend never wrote its record.
  EXPECT_FALSE(launcher.backend_pid());
}

// The two questions the launcher answers on its command line, without a display: were
// anything of the window system started, it would fail there with one line and status
// 1. The answer is all it writes, and any other argument is ignored.
TEST(Launcher, VersionAndHelpAnswerAndExitWithoutOpeningAnything) {
  struct Case {
    std::string arguments, expected;
  };
  const std::string help =
      "Usage: tarnwick [--help | --version]\n\n"
      "Tarnwick \xE2\x80\x94 local quant research desktop app.\n"
      "Opens the Tarnwick window, starts the research backend and shows its pages in the window;\n"
      "closing the window stops the backend. Every other argument is ignored.\n\n"
      "  --help     show this help and exit\n"
      "  --version  show the version and exit\n";
  for (const Case& c : std::vector<Case>{{"--version", "tarnwick " TEST_PROJECT_VERSION "\n"},
                                         {"--help", help},
                                         {"--frobnicate --help --version", help},
                                         {"notes.csv --version", "tarnwick " TEST_PROJECT_VERSION "\n"}}) {
    std::string output = command_output("env -u DISPLAY -u WAYLAND_DISPLAY '" LAUNCHER_PATH "' " + c.arguments +
                                        " 2>&1; echo \"status $?\"");
    EXPECT_EQ(output, c.expected + "status 0\n") << c.arguments;
  }
}

TEST(Launcher, OpensOneWindowOfTheConfiguredSizeWithItsIcon) {
  LauncherProcess launcher(Layout::Primary, {});
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.standard_error();
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_until([&] { return !(windows = tarnwick_windows()).empty(); }, 10s));
  ASSERT_EQ(windows.size(), 1u);
  std::string info = command_output("xwininfo -id " + windows[0]);
  EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
  // A window manager keeps the window at 1024x700 or more, and sets no upper bound.
  std::string hints = command_output("xprop -id " + windows[0] + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 1024 by 700"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  // The icon property starts with the image's width and height.
  std::string icon = command_output("xprop -id " + windows[0] + " -f _NET_WM_ICON 32c ' = $0, $1' _NET_WM_ICON");
  EXPECT_NE(icon.find("= 512, 512"), std::string::npos) << icon;
  close_and_expect_clean_exit(launcher);
}

TEST(Launcher, RunsWithStandardDescriptorsClosed) {
  StartOptions options;
  options.close_standard_descriptors = true;
  LauncherProcess launcher(Layout::Primary, {}, options);
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s));
  // The backend got open standard descriptors: its own pipe on 1, the null device on 2.
  std::string record = launcher.record();
  EXPECT_NE(record.find("\nfds 0,1,2\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nstderr /dev/null\n"), std::string::npos) << record;
  close_and_expect_clean_exit(launcher);
}

// A backend that exits by itself is reaped at once, while the launcher runs on, and
// not left as a zombie until the window closes. Whether the exit counts as before or
// after the hand-over depends on how fast the window was; either way one line says so.
TEST(Launcher, ABackendThatExitsByItselfIsReapedAtOnce) {
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_THEN", "exit"}});
  ASSERT_TRUE(launcher.wait_for_record("pid ", 30s));
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(backend);
  // Gone altogether, not a zombie: the launcher has collected it.
  EXPECT_TRUE(wait_until([&] { return ::kill(*backend, 0) != 0 && errno == ESRCH; }, 10s));
  EXPECT_TRUE(launcher.wait_for_standard_error("exit status 0\n", 10s));
  auto lines = tagged_lines(launcher.standard_error());
  ASSERT_EQ(lines.size(), 1U) << launcher.standard_error();
  EXPECT_TRUE(lines[0] == "[tnwk] backend exited: exit status 0" ||
              lines[0] == "[tnwk] backend exited before its port opened: exit status 0")
      << lines[0];
  close_and_expect_clean_exit(launcher);
}

// The environment a process was started with, "NAME=value" entries in their order.
std::vector<std::string> start_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::optional<std::string> value_in(const std::vector<std::string>& environment, const std::string& name) {
  for (const auto& entry : environment) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A web process of the launcher: a process named like one whose parents lead to it
// (the engine starts it through a sandbox helper).
std::optional<pid_t> web_process_of(pid_t launcher) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t pid = std::stoi(name); pid > 1;) {
      auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
      if (!stat) break;
      pid = std::atoi(stat->fields[1].c_str());
      if (pid == launcher) return std::stoi(name);
    }
  }
  return std::nullopt;
}

// The pages run confined, in the engine's sandbox, with either toolkit's engine API (the
// older one leaves the sandbox off unless asked): the web process that shows the backend's
// page is started through the sandbox's helper.
TEST(Launcher, ThePagesRunInTheEnginesSandbox) {
  LauncherProcess launcher(Layout::Primary, {});
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record();
  auto web_process = web_process_of(launcher.pid());
  ASSERT_TRUE(web_process);
  std::vector<std::string> chain;
  for (pid_t pid = *web_process; pid > 1 && pid != launcher.pid();) {
    auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) break;
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    chain.push_back(comm);
    pid = std::atoi(stat->fields[1].c_str());
  }
  EXPECT_NE(std::find(chain.begin(), chain.end(), "bwrap"), chain.end())
      << "the web process's parents: " << ::testing::PrintToString(chain);
  close_and_expect_clean_exit(launcher);
}

// The launcher picks its rendering paths for itself and its web processes, and none of
// it reaches the backend: the backend starts with the launcher's own start environment,
// entry for entry. LIBGL_ALWAYS_SOFTWARE makes the machine one with software GL only,
// wherever the test runs.
TEST(Launcher, RenderingSettingsStayWithTheWindowAndTheBackendGetsTheUsersEnvironment) {
  struct Case {
    const char* what;
    Environment environment;
    std::map<std::string, std::optional<std::string>> web_process;
  };
  const std::vector<Case> cases = {
      {"software GL only",
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {"GL paths asked for by the user",
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GSK_RENDERER", "opengl"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       {{"GSK_RENDERER", "opengl"}, {"GDK_DEBUG", std::nullopt}, {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt}}},
      {"the user's own debug flags",
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GDK_DEBUG", "nograbs"}},
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "nograbs"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartOptions options;
    options.unset = {"GSK_RENDERER", "GDK_DEBUG", "WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                     "LIBGL_ALWAYS_SOFTWARE"};
    Environment environment = c.environment;
    environment.emplace_back("TNWK_FAKE_LISTEN", "never");
    LauncherProcess launcher(Layout::Primary, environment, options);
    ASSERT_TRUE(launcher.wait_for_record("pid ", 30s)) << launcher.standard_error();
    auto backend = launcher.backend_pid();
    ASSERT_TRUE(backend);
    const auto user = start_environment(launcher.pid());
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(start_environment(*backend), user);

    std::optional<pid_t> web;
    ASSERT_TRUE(wait_until([&] { return (web = web_process_of(launcher.pid())).has_value(); }, 30s));
    const auto seen = start_environment(*web);
    for (const auto& [name, value] : c.web_process) EXPECT_EQ(value_in(seen, name), value) << name;
    close_and_expect_clean_exit(launcher);
    // The engine was told in time, and does not complain about the GL it did not get.
    EXPECT_FALSE(std::regex_search(launcher.standard_error(), std::regex("\\bGL\\b"))) << launcher.standard_error();
  }
}

// A backend's page asks for a WebGL context, draws with it and reads the pixel back, on
// the paths the launcher picks on a machine with software GL only and on the GL paths a
// user can force. Whatever the GL paths give, the chosen ones give too.
TEST(Launcher, BackendPagesGetWebGlOnTheChosenPathsWheneverTheGlPathsGiveIt) {
  const std::filesystem::path page = std::filesystem::temp_directory_path() /
                                     ("tarnwick-webgl-" + std::to_string(::getpid()) + ".html");
  std::ofstream(page) << "<!DOCTYPE html><body><script>\n"
                         "let result = 'none';\n"
                         "const gl = document.createElement('canvas').getContext('webgl');\n"
                         "if (gl) {\n"
                         "  gl.clearColor(0.2, 0.4, 0.6, 1); gl.clear(gl.COLOR_BUFFER_BIT);\n"
                         "  const pixel = new Uint8Array(4);\n"
                         "  gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);\n"
                         "  result = 'drew-' + Array.from(pixel.slice(0, 3)).join('-');\n"
                         "}\n"
                         "fetch('/webgl/' + result);\n"
                         "</script></body>\n";
  auto webgl_on = [&](const Environment& paths) -> std::string {
    StartOptions options;
    options.unset = {"GSK_RENDERER", "GDK_DEBUG", "WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_DISABLE_COMPOSITING_MODE"};
    Environment environment = paths;
    environment.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
    environment.emplace_back("TNWK_FAKE_PAGE", page.string());
    LauncherProcess launcher(Layout::Primary, environment, options);
    if (!launcher.wait_for_record("request GET /webgl/", 30s)) {
      return "no report; backend: " + launcher.record() + "; launcher: " + launcher.standard_error();
    }
    std::smatch match;
    std::string record = launcher.record();
    std::regex_search(record, match, std::regex("request GET /webgl/(\\S+)"));
    close_and_expect_clean_exit(launcher);
    return match[1];
  };
  const std::string forced = webgl_on({{"GSK_RENDERER", "opengl"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}});
  const std::string chosen = webgl_on({});
  std::filesystem::remove(page);
  std::printf("WebGL: GL paths forced: %s; chosen paths: %s\n", forced.c_str(), chosen.c_str());
  EXPECT_TRUE(forced == "none" || forced == "drew-51-102-153") << forced;
  EXPECT_EQ(chosen, forced);
}

}  // namespace
}  // namespace tarnwick::testing
