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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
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

// The launcher's children, from the kernel's list; empty once it has gone.
std::vector<pid_t> children_of(pid_t parent) {
  const std::string task = std::to_string(parent);
  std::ifstream list("/proc/" + task + "/task/" + task + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

std::size_t thread_count(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return 0;
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// A moment of the start at which the launcher is asked to end, from the outside.
enum class Sign {
  Watcher,       // its watcher is there: forked at process entry, before any thread
  SecondThread,  // a thread beside the main one: the configuration, the toolkit and the
                 // bus are being set up
  Backend,       // the backend runs: started while the window is being made
};

struct StartMoment {
  const char* name;
  Sign sign;
  // A named pipe in place of the zoom file, which the window reads while it is made.
  bool zoom_file_is_a_pipe;
  // The testing build holds the windows back this long once the backend's start has
  // begun (0: not at all), so the backend runs while no window exists.
  int hold_windows_ms = 0;
};

// Far longer than the backend's spawn takes, even on a loaded machine: the backend must
// be there well inside it, while the windows are still held back.
constexpr int WINDOWS_HELD_MS = 8000;

const StartMoment START_MOMENTS[] = {
    {"AtEntry", Sign::Watcher, false},
    {"WhileTheToolkitStarts", Sign::SecondThread, false},
    {"WhileTheWindowIsMadeOverANamedPipe", Sign::Backend, true},
    {"BetweenTheBackendsStartAndTheWindow", Sign::Backend, false, WINDOWS_HELD_MS},
};

class TerminatedDuringTheStart : public ::testing::TestWithParam<StartMoment> {};

// A SIGTERM at any moment of the start ends the launcher as one after the start does:
// exit status 0, the backend (if it had been started) killed and reaped, and nothing of
// the launcher's left, its watcher included.
TEST_P(TerminatedDuringTheStart, EndsTheLauncherAsItDoesOnceRunning) {
  const StartMoment& moment = GetParam();
  char pattern[] = "/tmp/tnwk-start-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path state_home = pattern;
  Environment environment = on_port(unused_port());
  environment.emplace_back("XDG_STATE_HOME", state_home.string());
  if (moment.zoom_file_is_a_pipe) {
    std::filesystem::create_directories(state_home / "com.tarnwick.desktop");
    ASSERT_EQ(::mkfifo((state_home / "com.tarnwick.desktop" / "zoom.ini").c_str(), 0600), 0);
  }
  StartOptions options;
  if (moment.hold_windows_ms > 0) {
    environment.emplace_back("TNWK_TEST_HOLD_WINDOWS_MS", std::to_string(moment.hold_windows_ms));
    options.build = Build::Testing;
  }
  LauncherProcess launcher(Layout::Primary, environment, options);
  std::vector<pid_t> watcher;
  // Polled closely: the whole start takes a few hundred milliseconds.
  const auto polled_until = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  polled_until([&] { return !(watcher = children_of(launcher.pid())).empty(); });
  ASSERT_FALSE(watcher.empty()) << "the launcher started no watcher: " << launcher.standard_error();
  if (moment.sign == Sign::SecondThread) polled_until([&] { return thread_count(launcher.pid()) >= 2; });
  // A start that is stuck never gets that far; it is asked to end all the same.
  if (moment.sign == Sign::Backend && moment.hold_windows_ms == 0) (void)launcher.wait_for_record("pid ", 15s);
  if (moment.hold_windows_ms > 0) {
    // The backend starts beside the window's start, not after it: it runs while the
    // windows are still held back (the hold began after the watcher, which this test
    // has seen), and the launcher is asked to end in that moment.
    EXPECT_TRUE(launcher.wait_for_record("pid ", std::chrono::milliseconds(moment.hold_windows_ms / 2)))
        << "no backend while the windows were held back: " << launcher.standard_error();
  }
  ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);

  auto status = launcher.wait_for_exit(30s);
  std::error_code ignored;
  std::filesystem::remove_all(state_home, ignored);
  ASSERT_TRUE(status) << "the launcher did not end: " << launcher.standard_error();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                               : "wait status " + std::to_string(*status));
  if (moment.sign == Sign::Backend) {
    ASSERT_TRUE(launcher.backend_pid()) << launcher.record();
  }
  if (auto backend = launcher.backend_pid()) {
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend)) << launcher.record();
  }
  EXPECT_TRUE(wait_until([&] { return !process_running(watcher.front()); }, 2s)) << "the watcher outlived the launcher";
}

INSTANTIATE_TEST_SUITE_P(Moments, TerminatedDuringTheStart, ::testing::ValuesIn(START_MOMENTS),
                         [](const ::testing::TestParamInfo<StartMoment>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::testing
