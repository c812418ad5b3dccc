#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "handshake.hpp"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

int count_open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// The environment as it is now, for children that should see what the test set.
std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

shell::Result<ChildProcess> spawn(const fs::path& program) {
  return spawn_with_stdout_pipe(program, current_environment());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory and the fake backend's settings, undone at the end of each test.
class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    record_ = dir_ / "record";
    ::setenv("TNWK_FAKE_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"TNWK_FAKE_RECORD", "TNWK_FAKE_THEN", "TNWK_FAKE_OUTPUT"}) ::unsetenv(name);
    fs::remove_all(dir_);
  }
  fs::path dir_, record_;
};

TEST_F(ProcessTest, FailedSpawnsReportTheOsErrorAndLeakNothing) {
  fs::path not_executable = dir_ / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    fs::path program;
    std::errc code;
    std::string text;
  };
  const Case cases[] = {
      {dir_ / "missing", std::errc::no_such_file_or_directory, "No such file or directory (os error 2)"},
      {"", std::errc::no_such_file_or_directory, "No such file or directory (os error 2)"},
      {dir_, std::errc::permission_denied, "Permission denied (os error 13)"},
      {not_executable, std::errc::permission_denied, "Permission denied (os error 13)"},
  };
  int before = count_open_descriptors();
  for (const auto& c : cases) {
    auto child = spawn(c.program);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().code, c.code) << c.program;
    EXPECT_EQ(child.error().text, c.text) << c.program;
  }
  EXPECT_EQ(count_open_descriptors(), before);
}

// Each step of the spawn that opens descriptors in turn finds none left (a limit just
// below the descriptor it would get): the error is that step's own, not a later step's
// complaint about a descriptor that was never opened.
TEST_F(ProcessTest, ASpawnWithoutDescriptorsLeftReportsWhy) {
  // The lowest free descriptors, in the order the spawn takes them: the output pipe's
  // two ends, the null device, the two ends of the pipe that reports a failed exec.
  int free_fds[5];
  for (int& fd : free_fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int fd : free_fds) ::close(fd);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  int before = count_open_descriptors();
  struct Case {
    const char* step;
    int first_refused;
  };
  const Case cases[] = {{"output pipe", free_fds[0]}, {"null device", free_fds[2]}, {"report pipe", free_fds[3]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    rlimit low{static_cast<rlim_t>(c.first_refused), own.rlim_max};
    std::vector<std::string> environment = current_environment();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto child = spawn_with_stdout_pipe(FAKE_BACKEND_PATH, environment);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, "Too many open files (os error 24)");
  }
  EXPECT_EQ(count_open_descriptors(), before);
}

// The launcher raises its own limit on open descriptors; the backend gets the limit it
// is given, and without one, the launcher's.
TEST_F(ProcessTest, TheChildGetsTheDescriptorLimitItIsGiven) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, 100U);
  ::setenv("TNWK_FAKE_THEN", "exit", 1);
  struct Case {
    std::optional<rlimit> given;
    rlimit seen;
  };
  const Case cases[] = {
      {std::nullopt, own},
      {rlimit{32, own.rlim_max}, rlimit{32, own.rlim_max}},
      {rlimit{50, 100}, rlimit{50, 100}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record_);
    auto child = spawn_with_stdout_pipe(FAKE_BACKEND_PATH, current_environment(), c.given);
    ASSERT_TRUE(child) << child.error().text;
    UniqueFd output = child->take_stdout();
    read_all(output.get());
    child->kill_and_reap();
    std::string line = "nofile " + std::to_string(c.seen.rlim_cur) + " " + std::to_string(c.seen.rlim_max) + "\n";
    EXPECT_NE(read_file(record_).find(line), std::string::npos) << read_file(record_);
  }
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, own.rlim_cur);
}

TEST_F(ProcessTest, ChildGetsThePipeTheNullDeviceDefaultSigpipeAndNoOtherDescriptor) {
  // An inheritable descriptor and an ignored SIGPIPE in the parent: the child must see
  // neither.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  ::setenv("TNWK_FAKE_THEN", "exit", 1);
  ::setenv("TNWK_FAKE_OUTPUT", "hello\\nTNWK_PORT=4242\\n", 1);

  auto child = spawn(FAKE_BACKEND_PATH);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().text;
  UniqueFd output = child->take_stdout();
  ASSERT_TRUE(output);
  EXPECT_FALSE(child->take_stdout());
  EXPECT_NE(::fcntl(output.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(read_all(output.get()), "hello\nTNWK_PORT=4242\n");

  child->kill_and_reap();
  ASSERT_TRUE(child->exit_status());
  EXPECT_TRUE(WIFEXITED(*child->exit_status()));
  EXPECT_EQ(WEXITSTATUS(*child->exit_status()), 0);

  std::string record = read_file(record_);
  EXPECT_NE(record.find("pid " + std::to_string(child->pid()) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("fds 0,1,2\n"), std::string::npos) << record;
  EXPECT_NE(record.find("stderr /dev/null\n"), std::string::npos) << record;
  EXPECT_NE(record.find("sigpipe default\n"), std::string::npos) << record;
}

TEST_F(ProcessTest, KillAndReapEndsARunningChildOnceAndForgetsItsPid) {
  auto child = spawn(FAKE_BACKEND_PATH);
  ASSERT_TRUE(child) << child.error().text;
  UniqueFd output = child->take_stdout();
  // Once the announcement is out, the demo backend is up and stays up.
  EXPECT_NE(read_port_announcement(output.get()), DEFAULT_PORT);
  pid_t pid = child->pid();

  child->kill_and_reap();
  EXPECT_TRUE(child->waited());
  ASSERT_TRUE(child->exit_status());
  EXPECT_TRUE(WIFSIGNALED(*child->exit_status()));
  EXPECT_EQ(WTERMSIG(*child->exit_status()), SIGKILL);
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A second call neither signals nor waits; the status stays.
  auto status = child->exit_status();
  child->kill_and_reap();
  EXPECT_EQ(child->exit_status(), status);
}

TEST_F(ProcessTest, DroppingAnUnreapedHandleKillsAndReapsTheChild) {
  pid_t pid;
  {
    auto child = spawn(FAKE_BACKEND_PATH);
    ASSERT_TRUE(child) << child.error().text;
    pid = child->pid();
    UniqueFd output = child->take_stdout();
    read_port_announcement(output.get());
    // Moving the handle hands on the duty: only the last owner reaps.
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, TheChildGetsExactlyTheEnvironmentItIsGiven) {
  // env with no arguments prints its environment to its standard output, our pipe.
  auto child = spawn_with_stdout_pipe("/usr/bin/env", {"FIRST=1", "SECOND=two words", "EMPTY="});
  ASSERT_TRUE(child) << child.error().text;
  UniqueFd output = child->take_stdout();
  EXPECT_EQ(read_all(output.get()), "FIRST=1\nSECOND=two words\nEMPTY=\n");
}

// The child leads a process group of its own, and killing it kills what it started:
// here a script that runs the fake backend as its child and waits for it.
TEST_F(ProcessTest, KillAndReapEndsTheChildsWholeGroup) {
  fs::path script = dir_ / "bootloader";
  std::ofstream(script) << "#!/bin/sh\n\"" << FAKE_BACKEND_PATH << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  auto child = spawn(script);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  UniqueFd output = child->take_stdout();
  EXPECT_NE(read_port_announcement(output.get()), DEFAULT_PORT);
  std::string record = read_file(record_);
  ASSERT_NE(record.find("pid "), std::string::npos) << record;
  pid_t server = std::stoi(record.substr(record.find("pid ") + 4));
  EXPECT_EQ(::getpgid(server), child->pid());

  UniqueFd exited = child->exit_notifier();
  ASSERT_TRUE(exited);
  child->kill_and_reap();
  pollfd readable{exited.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 1);
  // The server was a grandchild: killed with the group, it becomes a zombie of init's
  // (or is gone) as soon as it has taken the signal.
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = read_file("/proc/" + std::to_string(server) + "/stat");
    if (state.empty() || state.find(") Z ") != std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
}

// A process that takes the group's SIGKILL only much later, as one in an uninterruptible
// sleep does when it wakes. Here it is a child of the test outside the group the
// handle signals, so the signal misses it until the test sends its own: from the
// waiting side, the same as a process that sleeps through the signal.
TEST_F(ProcessTest, ABoundedReapGivesUpOnAProcessThatDoesNotEndAndReapsItLater) {
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    for (;;) ::pause();
  }
  ChildProcess child(sleeper, UniqueFd());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.kill_and_reap(std::chrono::milliseconds(300)));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(2));
  // Still unreaped and still the handle's: the pid is not free for anyone else.
  EXPECT_FALSE(child.waited());
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0);

  // It wakes, takes the signal, and the next bounded reap finds it ended.
  ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
  EXPECT_TRUE(child.kill_and_reap(std::chrono::seconds(10)));
  EXPECT_TRUE(child.waited());
  ASSERT_TRUE(child.exit_status());
  EXPECT_TRUE(WIFSIGNALED(*child.exit_status()));
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An ordinary backend ends on the signal at once, well within the bound.
TEST_F(ProcessTest, ABoundedReapEndsARunningChildAtOnce) {
  auto child = spawn(FAKE_BACKEND_PATH);
  ASSERT_TRUE(child) << child.error().text;
  UniqueFd output = child->take_stdout();
  EXPECT_NE(read_port_announcement(output.get()), DEFAULT_PORT);
  EXPECT_TRUE(child->kill_and_reap(std::chrono::seconds(10)));
  ASSERT_TRUE(child->exit_status());
  EXPECT_EQ(WTERMSIG(*child->exit_status()), SIGKILL);
}

}  // namespace
}  // namespace tarnwick
