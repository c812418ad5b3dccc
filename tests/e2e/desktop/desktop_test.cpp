// The launcher as a citizen of a desktop session: one instance per session, found on
// the session bus, and the web engine's inspector only in developer builds. Each test
// runs under an X server and a session bus of its own (tests/support/with-x-server.sh),
// or with no bus at all where its name says so.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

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

// Without a session bus, as on a machine without a desktop session, the launcher runs
// as an instance of its own: two launches are two windows with a backend each.
TEST(SingleInstance, WithoutASessionBusEachLaunchRunsOnItsOwn) {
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

}  // namespace
}  // namespace tarnwick::testing
