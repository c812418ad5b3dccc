#include "launcher_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "proc_stat.hpp"

extern char** environ;

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void copy_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

bool process_running(pid_t pid) {
  auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->fields[0] != "Z";
}

std::vector<std::string> tagged_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[tnwk] ")) lines.push_back(line);
  }
  return lines;
}

LauncherProcess::LauncherProcess(Layout layout, const Environment& environment, const StartOptions& options) {
  // Backends that the launcher fails to reap become our children instead of init's.
  check(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "prctl");

  char pattern[] = "/tmp/tarnwick-e2e-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  prefix_ = pattern;
  record_ = prefix_ / "record";
  fs::path launcher = prefix_ / "bin" / "tarnwick";
  copy_executable(options.build == Build::Testing ? TEST_LAUNCHER_PATH : LAUNCHER_PATH, launcher);
  fs::path resources = prefix_ / "lib" / "tarnwick";
  switch (layout) {
    case Layout::Primary:
      copy_executable(FAKE_BACKEND_PATH, resources / "binaries" / "tarnwick" / "tarnwick");
      break;
    case Layout::Fallback:
      copy_executable(FAKE_BACKEND_PATH, resources / "binaries" / "tarnwick");
      break;
    case Layout::Nothing:
      fs::create_directories(resources);
      break;
    case Layout::NoResourceDir:
      break;
    case Layout::Bootloader: {
      fs::path server = resources / "binaries" / "tarnwick" / "server";
      copy_executable(FAKE_BACKEND_PATH, server);
      // Not exec: the script stays the launcher's child, the server its child.
      write_script(resources / "binaries" / "tarnwick" / "tarnwick",
                   "#!/bin/sh\n\"" + server.string() + "\"\nexit $?\n");
      break;
    }
    case Layout::Script:
      write_script(resources / "binaries" / "tarnwick" / "tarnwick", options.backend_script);
      break;
  }

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view entry_text(*entry);
    bool removed = entry_text.starts_with("TNWK_FAKE_");
    for (const auto& name : options.unset) removed = removed || entry_text.starts_with(name + "=");
    // A variable the test gives replaces the inherited one: with both in the
    // environment, the launcher would read whichever comes first.
    for (const auto& given : environment) removed = removed || entry_text.starts_with(given.first + "=");
    if (!removed) variables.emplace_back(*entry);
  }
  variables.push_back("TNWK_FAKE_RECORD=" + record_.string());
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int err_pipe[2];
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe2");
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Deliberately inheritable: the backend must not get it all the same.
  int stray = ::open("/dev/null", O_RDONLY);
  check(null_in >= 0 && null_out >= 0 && stray >= 0, "open /dev/null");

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (options.close_standard_descriptors) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, null_in, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, null_out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  std::string path = launcher.string();
  char* argv[] = {path.data(), nullptr};
  // A limit is set by a shell that then becomes the launcher: posix_spawn has no way to
  // set one, and a lowered hard limit could not be raised again in this process.
  std::string shell = "/bin/sh", limit_script;
  std::string dash_c = "-c";
  if (options.descriptor_limit) {
    limit_script = "ulimit -S -n " + std::to_string(options.descriptor_limit->rlim_cur) + " && ulimit -H -n " +
                   std::to_string(options.descriptor_limit->rlim_max) + " && exec \"$0\"";
  }
  char* limit_argv[] = {shell.data(), dash_c.data(), limit_script.data(), path.data(), nullptr};
  int error = 0;
  if (options.terminal) {
    error = start_on_terminal(path, argv, envp.data(), err_pipe[1]);
  } else if (options.descriptor_limit) {
    error = ::posix_spawn(&pid_, shell.c_str(), &actions, nullptr, limit_argv, envp.data());
  } else {
    error = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(null_in);
  ::close(null_out);
  ::close(stray);
  ::close(err_pipe[1]);
  if (options.standard_error_reader_gone) {
    // Every write to standard error now fails with EPIPE (or raises SIGPIPE).
    ::close(err_pipe[0]);
    err_pipe[0] = -1;
  }
  stderr_fd_ = err_pipe[0];
  if (error != 0) {
    errno = error;
    check(false, "posix_spawn " + path);
  }

  if (stderr_fd_ < 0) return;
  stderr_reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(stderr_mutex_);
      stderr_text_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

// As a shell started from a terminal emulator would: a new session whose controlling
// terminal is a pseudo-terminal, with the launcher in its foreground group and standard
// input and output on it. Only plain system calls run in the child, which is forked
// from a process with threads.
int LauncherProcess::start_on_terminal(const std::string& path, char** argv, char** envp, int standard_error) {
  int terminal = -1;
  if (::openpty(&terminal_fd_, &terminal, nullptr, nullptr, nullptr) != 0) return errno;
  ::fcntl(terminal_fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  if (pid_ < 0) {
    int error = errno;
    ::close(terminal);
    return error;
  }
  if (pid_ == 0) {
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(126);
    if (::dup2(terminal, STDIN_FILENO) < 0 || ::dup2(terminal, STDOUT_FILENO) < 0 ||
        ::dup2(standard_error, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(path.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(terminal);
  return 0;
}

LauncherProcess::~LauncherProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The terminal hangs up only now, so its hang-up cannot be what ended anything.
  if (terminal_fd_ >= 0) ::close(terminal_fd_);
  // Whatever the test left behind (a backend after a failed check, web engine helpers
  // that were reparented to us) is ended here, so no test leaks into the next.
  if (auto backend = backend_pid(); backend && process_running(*backend)) ::kill(*backend, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // Helpers of the web engine may keep the launcher's standard error open a little
  // longer; they end once the launcher has gone.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  std::error_code ignored;
  fs::remove_all(prefix_, ignored);
}

bool LauncherProcess::wait_for_record(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return record().find(needle) != std::string::npos; }, timeout);
}

namespace {

std::optional<pid_t> recorded_pid(const std::string& record, const std::string& key) {
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return static_cast<pid_t>(std::stoi(line.substr(key.size())));
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> LauncherProcess::backend_pid() const { return recorded_pid(record(), "pid "); }

std::optional<pid_t> LauncherProcess::backend_parent_pid() const { return recorded_pid(record(), "ppid "); }

std::optional<int> LauncherProcess::backend_port() const {
  std::istringstream in(record());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("listening ")) return std::stoi(line.substr(10));
  }
  return std::nullopt;
}

std::string LauncherProcess::standard_error() const {
  std::lock_guard lock(stderr_mutex_);
  return stderr_text_;
}

bool LauncherProcess::wait_for_standard_error(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return standard_error().find(needle) != std::string::npos; }, timeout);
}

std::optional<long> LauncherProcess::peak_memory_kib() const {
  std::istringstream status(read_text_file("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

bool LauncherProcess::request_close() const {
  std::string helper = X11_CLOSE_PATH;
  char title[] = "Tarnwick";
  char* argv[] = {helper.data(), title, nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<int> LauncherProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  int status = 0;
  bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return std::nullopt;
  pid_ = -1;
  return status;
}

bool LauncherProcess::reaped_by_launcher(pid_t pid) {
  int status;
  pid_t result = ::waitpid(pid, &status, WNOHANG);
  if (result == 0) {
    // Still running: a survivor.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  if (result == pid) return false;  // ended, but nobody had reaped it
  return errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH;
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback port to take, errno " << errno;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::string last_match(const LauncherProcess& launcher, const std::string& pattern) {
  const std::string record = launcher.record();
  const std::regex expression(pattern);
  std::string last;
  for (auto it = std::sregex_iterator(record.begin(), record.end(), expression); it != std::sregex_iterator(); ++it) {
    last = (*it)[1].str();
  }
  return last;
}

}  // namespace tarnwick::testing
