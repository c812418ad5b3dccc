// The launcher binary against backends that die or stall at every stage, and against a
// standard error that nobody reads: it keeps running, closes cleanly with status 0 and
// leaves no backend behind, running or as a zombie.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "clean_exit.hpp"
#include "launcher_process.hpp"

namespace tarnwick::testing {
namespace {

// Backends that die at each stage of the start, and a close while the supervisor still
// probes: a death is reported once, with how it ended, as soon as it happens; the
// close leaves nothing behind and nothing written.
TEST(BackendFaults, DyingOrLateBackendsAndACloseDuringTheProbe) {
  const std::string early = "[tnwk] backend exited before its port opened: exit status 0";
  struct Case {
    const char* name;
    Environment environment;
    std::vector<std::string> lines;  // one of them, or none when empty
  };
  const Case cases[] = {
      {"exits before the hand-shake, without a word", {{"TNWK_FAKE_OUTPUT", ""}, {"TNWK_FAKE_THEN", "exit"}}, {early}},
      {"exits during the hand-shake, half a line out",
       {{"TNWK_FAKE_OUTPUT", "TNWK_POR"}, {"TNWK_FAKE_THEN", "exit"}},
       {early}},
      // It listened for a moment: whether the window got there first is a race.
      {"exits right after announcing its port", {{"TNWK_FAKE_THEN", "exit"}}, {early, "[tnwk] backend exited: exit status 0"}},
      {"listens late: closed during the probe", {{"TNWK_FAKE_LISTEN", "20000"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherProcess launcher(Layout::Primary, c.environment);
    ASSERT_TRUE(launcher.wait_for_record("pid ", 20s));
    if (c.lines.empty()) {
      // Into the probing, which lasts 20 s here.
      std::this_thread::sleep_for(1500ms);
    } else {
      EXPECT_TRUE(launcher.wait_for_standard_error("[tnwk] backend exited", 10s));
    }
    close_and_expect_clean_exit(launcher);
    auto lines = tagged_lines(launcher.standard_error());
    if (c.lines.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{}) << launcher.standard_error();
    } else {
      ASSERT_EQ(lines.size(), 1U) << launcher.standard_error();
      EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), lines[0]), c.lines.end()) << lines[0];
    }
  }
}

TEST(BackendFaults, ABackendKilledAfterTheHandOverIsReapedAtOnce) {
  LauncherProcess launcher(Layout::Primary, {});
  ASSERT_TRUE(launcher.wait_for_record("listening ", 20s));
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record();
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(backend);
  ASSERT_EQ(::kill(*backend, SIGKILL), 0);
  EXPECT_TRUE(launcher.wait_for_standard_error("[tnwk] backend exited: signal 9 (Killed)\n", 10s));
  EXPECT_TRUE(wait_until([&] { return ::kill(*backend, 0) != 0 && errno == ESRCH; }, 10s)) << "not reaped";
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{"[tnwk] backend exited: signal 9 (Killed)"});
}

// A failure line goes to a standard error whose reader has gone: the write fails
// (SIGPIPE is ignored, so it does not end the launcher), and the launcher runs on.
TEST(BackendFaults, AStandardErrorWithoutAReaderCostsNothing) {
  for (Layout layout : {Layout::Nothing, Layout::Primary}) {
    StartOptions options;
    options.standard_error_reader_gone = true;
    LauncherProcess launcher(layout, {}, options);
    std::this_thread::sleep_for(3s);
    close_and_expect_clean_exit(launcher);
  }
}

}  // namespace
}  // namespace tarnwick::testing
