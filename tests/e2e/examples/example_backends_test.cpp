// The example backends of examples/backends/ behind the installed launcher, as a user
// who copied one would run it: `cmake --install` into a scratch prefix, the example put
// where the launcher looks for its backend, the launcher started in a Wayland session.
// Each must announce its port, serve the page the window then shows, and be gone with
// its port once the window is closed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.hpp"
#include "proc_stat.hpp"
#include "wayland_session.hpp"

extern char** environ;

namespace tarnwick::testing {
namespace {
namespace fs = std::filesystem;

// The examples' page background.
constexpr std::uint32_t EXAMPLE_BACKGROUND = 0xf8fafc;

struct Example {
  const char* file;      // in examples/backends/
  const char* greeting;  // what its page says
};

std::string command_line(pid_t pid) {
  std::string text = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The processes whose command line names `path`: an example runs as its interpreter
// with the script's path as an argument.
std::vector<pid_t> processes_running(const fs::path& path) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid != ::getpid() && command_line(pid).find(path.string()) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The TCP ports that `pid` listens on: its socket inodes matched against the kernel's
// table of listening IPv4 sockets.
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::istringstream table(read_text_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// One GET / to 127.0.0.1:port; the whole response, or nothing when nobody accepts.
std::optional<std::string> http_get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return response;
}

class ExampleBackend : public ::testing::TestWithParam<Example> {
 protected:
  void SetUp() override {
    // Backends that the launcher fails to reap become our children instead of init's.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char pattern[] = "/tmp/tarnwick-example-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    prefix_ = pattern;
    auto install = run_command("'" CMAKE_COMMAND "' --install '" BUILD_DIR "' --prefix '" + prefix_.string() + "'");
    ASSERT_TRUE(install.ok) << install.text;
    backend_ = prefix_ / "lib/tarnwick/binaries/tarnwick/tarnwick";
    ASSERT_TRUE(fs::exists(backend_)) << "the installed layout has no backend to replace";
    fs::copy_file(fs::path(EXAMPLES_DIR) / GetParam().file, backend_, fs::copy_options::overwrite_existing);
    fs::permissions(backend_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }

  void TearDown() override {
    if (launcher_ > 0) {
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
    for (pid_t pid : processes_running(backend_)) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }

  // Starts the installed launcher with this process's environment, less
  // PYTHONUNBUFFERED: a user's Python buffers a pipe, which the example must cope with.
  // The state folder is the test's.
  void start_launcher() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view entry_text(*entry);
      if (!entry_text.starts_with("PYTHONUNBUFFERED=") && !entry_text.starts_with("XDG_STATE_HOME=")) {
        variables.emplace_back(*entry);
      }
    }
    // The example remembers its port in its state folder: one of the test's own.
    variables.push_back("XDG_STATE_HOME=" + (prefix_ / "state").string());
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = (prefix_ / "bin/tarnwick").string();
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&launcher_, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }

  std::optional<int> wait_for_launcher_exit(std::chrono::milliseconds timeout) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(launcher_, &status, WNOHANG) == launcher_; }, timeout)) return std::nullopt;
    launcher_ = -1;
    return status;
  }

  fs::path prefix_, backend_;
  pid_t launcher_ = -1;
};

TEST_P(ExampleBackend, ServesTheWindowAndLeavesNothingBehind) {
  start_launcher();

  // The example runs as the launcher's child.
  pid_t backend = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        for (pid_t pid : processes_running(backend_)) {
          auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
          if (stat && std::stoi(stat->fields[1]) == launcher_) backend = pid;
        }
        return backend > 0;
      },
      30s))
      << "the launcher did not start the example";
  std::set<int> ports;
  ASSERT_TRUE(wait_until([&] { return !(ports = listening_ports(backend)).empty(); }, 30s));
  ASSERT_EQ(ports.size(), 1u);
  const int port = *ports.begin();

  // It serves its page...
  auto response = http_get(port);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->starts_with("HTTP/1.")) << *response;
  EXPECT_NE(response->find(" 200 "), std::string::npos) << *response;
  EXPECT_NE(response->find(GetParam().greeting), std::string::npos) << *response;

  // ...and the window shows it: the launcher read the announced port and handed over.
  std::optional<Toplevel> window;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& w : wayland_toplevels()) {
          if (w.title == "Tarnwick") window = w;
        }
        return window.has_value();
      },
      30s));
  auto page_share = [&](const Screenshot& shot) {
    const int top = 60;  // below the title bar
    return double(shot.count(EXAMPLE_BACKGROUND, window->x, window->y + top, window->width, window->height - top)) /
           (double(window->width) * (window->height - top));
  };
  std::optional<Screenshot> shot;
  EXPECT_TRUE(wait_until([&] { return (shot = Screenshot::take()) && page_share(*shot) > 0.9; }, 30s))
      << "the window did not show the example's page";

  // Closing the window ends the launcher in order and takes the example with it.
  ASSERT_TRUE(close_wayland_toplevels());
  auto status = wait_for_launcher_exit(30s);
  ASSERT_TRUE(status) << "the launcher did not end after the compositor's close event";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(LauncherProcess::reaped_by_launcher(backend)) << "backend " << backend;
  EXPECT_EQ(processes_running(backend_), std::vector<pid_t>{});
  EXPECT_FALSE(http_get(port)) << "something still accepts connections on port " << port;
}

// Runs the example by itself with `state` as its XDG_STATE_HOME and returns the port it
// announces, then kills it.
std::optional<int> announced_port(const Example& example, const fs::path& state) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("XDG_STATE_HOME=")) variables.emplace_back(*entry);
  }
  variables.push_back("XDG_STATE_HOME=" + state.string());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string path = (fs::path(EXAMPLES_DIR) / example.file).string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (spawned == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!line.starts_with("TNWK_PORT=")) return std::nullopt;
  return std::stoi(line.substr(10));
}

// A listening socket on a loopback port, for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The window's pages keep their storage per origin, and so per port: an example keeps
// its port from run to run, and takes another only while its own is taken.
class ExamplePort : public ::testing::TestWithParam<Example> {};

TEST_P(ExamplePort, KeepsItsPortAcrossRunsAndFallsBackWhenItIsTaken) {
  char pattern[] = "/tmp/tarnwick-example-state-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path state = pattern;
  auto first = announced_port(GetParam(), state);
  ASSERT_TRUE(first);
  EXPECT_EQ(announced_port(GetParam(), state), first);
  std::optional<int> fallback;
  {
    PortHolder holder(*first);
    ASSERT_TRUE(holder.held());
    fallback = announced_port(GetParam(), state);
    ASSERT_TRUE(fallback) << "the example did not start while its port was taken";
    EXPECT_NE(*fallback, *first);
  }
  // The fallback is remembered in turn, so the next run's pages find their storage.
  EXPECT_EQ(announced_port(GetParam(), state), fallback);
  std::error_code ignored;
  fs::remove_all(state, ignored);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplePort,
                         ::testing::Values(Example{"python-backend.py", "Hello from the Python backend"},
                                           Example{"node-backend.js", "Hello from the Node backend"}),
                         [](const auto& info) { return std::string(info.param.file).starts_with("python") ? "Python" : "Node"; });

INSTANTIATE_TEST_SUITE_P(Examples, ExampleBackend,
                         ::testing::Values(Example{"python-backend.py", "Hello from the Python backend"},
                                           Example{"node-backend.js", "Hello from the Node backend"}),
                         [](const auto& info) { return std::string(info.param.file).starts_with("python") ? "Python" : "Node"; });

}  // namespace
}  // namespace tarnwick::testing
