// The backend's whole process tree ends with the launcher, however the launcher ends:
// through its window, a terminating signal, a signal it cannot catch, a crash or an
// internal failure. Each case runs a backend on a fixed port, ends the launcher, checks
// that nothing of the backend is left and its port is free, and launches again on the
// same port: the new backend's page must be the one the window asks for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "launcher_process.hpp"

namespace tarnwick::testing {
namespace {

struct EndingCase {
  const char* name;  // also the last part of the test's name
  int signal;        // sent to the launcher; 0 for a close request of its window
  bool orderly;      // the launcher itself stops the backend and exits with status 0
};

// SIGUSR2 makes the testing build raise an internal failure (a panic).
const EndingCase ENDINGS[] = {
    {"WindowClose", 0, true},  {"SIGTERM", SIGTERM, true},   {"SIGINT", SIGINT, true},
    {"SIGHUP", SIGHUP, true},  {"SIGKILL", SIGKILL, false},  {"SIGSEGV", SIGSEGV, false},
    {"InternalFailure", SIGUSR2, false},
};

void end_launcher(LauncherProcess& launcher, const EndingCase& ending) {
  if (ending.signal == 0) {
    ASSERT_TRUE(launcher.request_close());
  } else {
    ASSERT_EQ(::kill(launcher.pid(), ending.signal), 0);
  }
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The processes of the backend that the record names: the fake backend, and with a
// bootloader also the script that started it.
std::vector<pid_t> backend_processes(const LauncherProcess& launcher, Layout layout) {
  std::vector<pid_t> pids;
  if (auto pid = launcher.backend_pid()) pids.push_back(*pid);
  if (layout == Layout::Bootloader) {
    if (auto parent = launcher.backend_parent_pid(); parent && *parent != launcher.pid()) pids.push_back(*parent);
  }
  return pids;
}

// Nothing of the backend is left within 2 s of the launcher's end.
void expect_nothing_left(const std::vector<pid_t>& pids, int port) {
  bool gone = wait_until(
      [&] {
        for (pid_t pid : pids) {
          if (process_running(pid)) return false;
        }
        return !port_accepts(port);
      },
      2s);
  for (pid_t pid : pids) EXPECT_FALSE(process_running(pid)) << "backend process " << pid << " outlived the launcher";
  EXPECT_TRUE(gone) << "port " << port << " still accepts connections";
}

Environment on_port(int port) { return {{"TNWK_FAKE_PORT", std::to_string(port)}}; }

StartOptions testing_build() {
  StartOptions options;
  options.build = Build::Testing;
  return options;
}

// One case a test, so that the cases run side by side and a slow one holds up no other.
class LifetimeEnding : public ::testing::TestWithParam<std::tuple<Layout, EndingCase>> {};

TEST_P(LifetimeEnding, NothingOfTheBackendOutlivesTheLauncher) {
  const auto& [layout, ending] = GetParam();
  int port = unused_port();
  {
    LauncherProcess launcher(layout, on_port(port), testing_build());
    ASSERT_TRUE(launcher.wait_for_record("request GET / ", 30s)) << launcher.record() << launcher.standard_error();
    std::vector<pid_t> pids = backend_processes(launcher, layout);
    ASSERT_EQ(pids.size(), layout == Layout::Bootloader ? 2U : 1U) << launcher.record();

    end_launcher(launcher, ending);
    auto status = launcher.wait_for_exit(30s);
    ASSERT_TRUE(status) << "the launcher did not end";
    if (ending.orderly) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_TRUE(LauncherProcess::reaped_by_launcher(pids.back()));
    } else {
      EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    expect_nothing_left(pids, port);
  }
  // The next start on the same port reaches its own backend, not a survivor.
  LauncherProcess again(layout, on_port(port), testing_build());
  EXPECT_TRUE(again.wait_for_record("request GET / ", 30s)) << again.record() << again.standard_error();
  ::kill(again.pid(), SIGTERM);
  EXPECT_TRUE(again.wait_for_exit(30s));
}

std::string ending_name(const ::testing::TestParamInfo<LifetimeEnding::ParamType>& info) {
  return std::string(std::get<Layout>(info.param) == Layout::Primary ? "SingleProcess_" : "Bootloader_") +
         std::get<EndingCase>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Endings, LifetimeEnding,
                         ::testing::Combine(::testing::Values(Layout::Primary, Layout::Bootloader),
                                            ::testing::ValuesIn(ENDINGS)),
                         ending_name);

// Killed while the backend has not announced its port yet: the watcher still ends it.
TEST(Lifetime, AKilledLauncherTakesABackendInTheHandshakeAlong) {
  for (Layout layout : {Layout::Primary, Layout::Bootloader}) {
    SCOPED_TRACE(layout == Layout::Primary ? "single process" : "bootloader");
    int port = unused_port();
    Environment environment = on_port(port);
    environment.emplace_back("TNWK_FAKE_OUTPUT", "");
    LauncherProcess launcher(layout, environment, testing_build());
    ASSERT_TRUE(launcher.wait_for_record("listening ", 30s)) << launcher.record();
    std::vector<pid_t> pids = backend_processes(launcher, layout);
    ASSERT_EQ(::kill(launcher.pid(), SIGKILL), 0);
    ASSERT_TRUE(launcher.wait_for_exit(30s));
    expect_nothing_left(pids, port);
  }
}

}  // namespace
}  // namespace tarnwick::testing
