// The launcher binary against backends that die or stall at every stage, and against a
// standard error that nobody reads: it keeps running, closes cleanly with status 0 and
// leaves no backend behind, running or as a zombie.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "launcher_process.hpp"

namespace tarnwick::testing {
namespace {

void close_and_expect_clean_exit(LauncherProcess& launcher) {
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(launcher.request_close());
  auto status = launcher.wait_for_exit(30s);
  ASSERT_TRUE(status) << "the launcher did not end after the close request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  if (backend) {
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend)) << "backend " << *backend;
  }
}

// The window is closed while the supervisor still probes (or waits for a port that
// will never come): the backend is gone or going, and nothing is written.
TEST(BackendFaults, DyingOrLateBackendsAndACloseDuringTheProbe) {
  struct Case {
    const char* name;
    Environment environment;
  };
  const Case cases[] = {
      {"exits before the hand-shake, without a word", {{"TNWK_FAKE_OUTPUT", ""}, {"TNWK_FAKE_THEN", "exit"}}},
      {"exits during the hand-shake, half a line out", {{"TNWK_FAKE_OUTPUT", "TNWK_POR"}, {"TNWK_FAKE_THEN", "exit"}}},
      {"exits right after announcing its port", {{"TNWK_FAKE_THEN", "exit"}}},
      {"listens late: closed during the probe", {{"TNWK_FAKE_LISTEN", "20000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherProcess launcher(Layout::Primary, c.environment);
    ASSERT_TRUE(launcher.wait_for_record("pid ", 20s));
    std::this_thread::sleep_for(1500ms);
    close_and_expect_clean_exit(launcher);
    EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
  }
}

TEST(BackendFaults, ABackendKilledAfterTheHandOverIsStillReaped) {
  LauncherProcess launcher(Layout::Primary, {});
  ASSERT_TRUE(launcher.wait_for_record("listening ", 20s));
  ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record();
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(backend);
  ASSERT_EQ(::kill(*backend, SIGKILL), 0);
  std::this_thread::sleep_for(1s);
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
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
