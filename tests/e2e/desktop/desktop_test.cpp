// The launcher as a citizen of a desktop session: one instance per session, found on
// the session bus, and the web engine's inspector only in developer builds. Each test
// runs under an X server and a session bus of its own (tests/support/with-x-server.sh),
// or with no bus at all where its name says so.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

extern char** environ;

#include "launcher_process.hpp"
#include "proc_stat.hpp"
#include "x11_session.hpp"

namespace tarnwick::testing {
namespace {

// The names of the processes whose parent is `parent`.
std::set<std::string> children_of(pid_t parent) {
  std::set<std::string> names;
  std::string wanted = std::to_string(parent);
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      std::string name = entry->d_name;
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = read_proc_stat("/proc/" + name + "/stat");
      if (stat && stat->fields[1] == wanted) names.insert(stat->name);
    }
    ::closedir(proc);
  }
  return names;
}

std::size_t count_lines(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  std::size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') ++count;
    at += prefix.size();
  }
  return count;
}

void close_and_expect_clean_exit(LauncherProcess& launcher) {
  ASSERT_TRUE(launcher.request_close());
  auto status = launcher.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the launcher did not exit after the close request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A second launch in the same session, as a second click on the dock entry: it hands
// its activation to the running instance, which brings its window to the front, and
// ends with 0 having started nothing (no backend, no web process, no window).
TEST(SingleInstance, ASecondLaunchPresentsTheRunningWindowAndStartsNothing) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the session bus of with-x-server.sh";
  X11Session x11;
  ASSERT_TRUE(x11.connected());

  LauncherProcess first(Layout::Primary, {});
  ASSERT_TRUE(first.wait_for_record("request GET / ", 30s)) << first.record() << first.standard_error();
  ASSERT_TRUE(wait_until([&] { return x11.windows_titled("Tarnwick").size() == 1; }, 10s));
  const Window window = x11.windows_titled("Tarnwick").front();

  // The user turns to another application; the launcher's window loses the focus.
  const Window other = x11.take_focus();
  ASSERT_TRUE(wait_until([&] { return x11.focused_toplevel() == other; }, 5s));

  LauncherProcess second(Layout::Primary, {});
  std::set<std::string> started;
  std::optional<int> status;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& name : children_of(second.pid())) started.insert(name);
        status = second.wait_for_exit(0ms);
        return status.has_value();
      },
      20s))
      << "the second launch did not end: " << second.standard_error();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(second.standard_error(), "");
  EXPECT_EQ(second.record(), "") << "the second launch started a backend";
  // Its one child is the backend's watcher, forked at process entry (named after the
  // launcher until it names itself); nothing of the web engine (its network and web
  // processes, the sandbox) was started.
  started.erase("tnwk-lifeline");
  started.erase("tarnwick");
  EXPECT_EQ(started, std::set<std::string>{});

  // The running window is the one in front, with the focus, and still the only one.
  EXPECT_TRUE(wait_until([&] { return x11.focused_toplevel() == window; }, 10s))
      << "the focus is on window " << x11.focused_toplevel() << ", not the launcher's " << window;
  EXPECT_EQ(x11.windows_titled("Tarnwick"), std::vector<Window>{window});
  EXPECT_EQ(count_lines(first.record(), "pid "), 1U) << first.record();
  EXPECT_EQ(tagged_lines(first.standard_error()), std::vector<std::string>{});
  close_and_expect_clean_exit(first);
}

// The backend starts beside the window, as soon as the launch knows it is the session's
// one instance. A second launch while the first one's backend is still starting (it
// needs seconds before it listens) finds the name taken all the same and starts
// nothing; the first backend comes up and gets the window.
TEST(SingleInstance, ASecondLaunchWhileTheFirstBackendStartsStartsNothing) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the session bus of with-x-server.sh";
  const Environment slow_backend = {{"TNWK_FAKE_DELAY", "6000"}};
  LauncherProcess first(Layout::Primary, slow_backend);
  ASSERT_TRUE(first.wait_for_record("pid ", 20s)) << first.standard_error();

  LauncherProcess second(Layout::Primary, slow_backend);
  auto status = second.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the second launch did not end: " << second.standard_error();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(first.record().find("listening "), std::string::npos) << "the first backend was not starting any more";
  // Its backend would have recorded its start at once, before its own delay.
  EXPECT_EQ(second.record(), "") << "the second launch started a backend";

  ASSERT_TRUE(first.wait_for_record("request GET / ", 30s)) << first.record() << first.standard_error();
  EXPECT_EQ(count_lines(first.record(), "pid "), 1U) << first.record();
  EXPECT_EQ(tagged_lines(first.standard_error()), std::vector<std::string>{});
  close_and_expect_clean_exit(first);
}

// The toolkit waits for the session's accessibility bus as it starts, which a busy
// session can take seconds to give (here the bus's service takes four). The launch
// holds the session's name with its display open before that wait, so its backend
// starts beside the wait instead of after it; the start goes on as ever.
TEST(SingleInstance, TheBackendStartsWhileTheToolkitWaitsForTheAccessibilityBus) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr) << "needs the session of with-x-server.sh";
  const std::filesystem::path asked = std::filesystem::path(runtime) / "accessibility-bus-asked";
  const std::filesystem::path starting = std::filesystem::path(runtime) / "accessibility-bus-starting";
  LauncherProcess launcher(Layout::Primary, {});
  ASSERT_TRUE(launcher.wait_for_record("pid ", 30s)) << launcher.standard_error();
  EXPECT_FALSE(std::filesystem::exists(starting)) << "the backend started only after the accessibility bus";
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record() << launcher.standard_error();
  // The slow bus was the one asked for, so the wait was there to be run beside.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(asked); }, 10s));
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{});
  close_and_expect_clean_exit(launcher);
}

// Without a session bus, as on a machine without a desktop session, or on a bus that
// refuses it the name, the launcher runs as an instance of its own: two launches are
// two windows with a backend each.
TEST(SingleInstance, EachLaunchRunsOnItsOwnWithoutAUsableBus) {
  X11Session x11;
  ASSERT_TRUE(x11.connected());
  LauncherProcess first(Layout::Primary, {});
  ASSERT_TRUE(first.wait_for_record("request GET / ", 30s)) << first.record() << first.standard_error();
  LauncherProcess second(Layout::Primary, {});
  ASSERT_TRUE(second.wait_for_record("request GET / ", 30s)) << second.record() << second.standard_error();
  EXPECT_TRUE(wait_until([&] { return x11.windows_titled("Tarnwick").size() == 2; }, 10s));
  EXPECT_NE(first.backend_pid(), second.backend_pid());
  EXPECT_EQ(tagged_lines(first.standard_error()), std::vector<std::string>{});
  EXPECT_EQ(tagged_lines(second.standard_error()), std::vector<std::string>{});
  ::kill(second.pid(), SIGTERM);
  EXPECT_TRUE(second.wait_for_exit(20s));
  close_and_expect_clean_exit(first);
}

// Runs the inspector tool (support/x11_inspect_element.cpp): right click, the context
// menu's last entry. Its exit status: 0 the inspector came up, 1 it did not.
int open_inspector_from_context_menu() {
  std::string tool = INSPECT_ELEMENT_PATH;
  char* argv[] = {tool.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct InspectorCase {
  const char* name;
  Build build;
  bool has_inspector;
};

const InspectorCase INSPECTOR_CASES[] = {
    {"TestingBuild", Build::Testing, true},
    {"ReleaseBuild", Build::Release, RELEASE_HAS_DEVELOPER_TOOLS},
};

class Inspector : public ::testing::TestWithParam<InspectorCase> {};

// A developer opens the engine's inspector as in a browser: "Inspect Element" in the
// page's context menu. Where the build has no inspector, the menu's last entry is
// "Reload", and the page is requested a second time instead.
TEST_P(Inspector, OpensFromTheContextMenuOnlyInDeveloperBuilds) {
  const InspectorCase& c = GetParam();
  StartOptions options;
  options.build = c.build;
  LauncherProcess launcher(Layout::Primary, {}, options);
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record() << launcher.standard_error();
  // The page's first paint, before the window's lower part is looked at.
  std::this_thread::sleep_for(1s);

  int opened = open_inspector_from_context_menu();
  if (c.has_inspector) {
    EXPECT_EQ(opened, 0) << "the inspector did not come up";
  } else {
    EXPECT_EQ(opened, 1) << "the inspector came up";
    EXPECT_TRUE(wait_until([&] { return count_lines(launcher.record(), "request GET / ") == 2; }, 10s))
        << "the menu's last entry was not Reload:\n" << launcher.record();
  }
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{});
  close_and_expect_clean_exit(launcher);
}

INSTANTIATE_TEST_SUITE_P(Builds, Inspector, ::testing::ValuesIn(INSPECTOR_CASES),
                         [](const ::testing::TestParamInfo<InspectorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::testing
