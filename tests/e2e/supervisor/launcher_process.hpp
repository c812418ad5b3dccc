// Runs the built launcher binary as a user would, from a scratch installation prefix,
// and watches what it does: its standard error, its exit status, and what the fake
// backend behind it records.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

using namespace std::chrono_literals;

// Where, inside <prefix>/lib/tarnwick, the backend is put.
enum class Layout {
  Primary,        // binaries/tarnwick/tarnwick
  Fallback,       // binaries/tarnwick (a file)
  Nothing,        // an empty resource directory
  NoResourceDir,  // no lib/tarnwick at all
  Bootloader,     // binaries/tarnwick/tarnwick is a shell script that runs the fake
                  // backend as its child and waits for it, as packaged backends often do
  Script,         // binaries/tarnwick/tarnwick is StartOptions::backend_script
};

// Which build of the launcher runs.
enum class Build {
  Release,  // the launcher as it is installed
  Testing,  // the same sources with TNWK_TEST_HANDSHAKE_MS / TNWK_TEST_READINESS_MS as
            // deadlines, and SIGUSR2 raising an internal failure (a panic)
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// How the launcher is started, beyond its environment.
struct StartOptions {
  std::vector<std::string> unset;             // variables removed from the environment
  bool close_standard_descriptors = false;    // start with descriptors 0, 1 and 2 closed
  bool standard_error_reader_gone = false;    // standard error a pipe whose reader has closed
  bool terminal = false;                      // standard input and output a terminal
                                              // that is the launcher's controlling one
  Build build = Build::Release;
  std::string backend_script;              // for Layout::Script
  std::optional<rlimit> descriptor_limit;  // the launcher's RLIMIT_NOFILE
};

// A loopback port that nothing listens on at the moment: bound once, then released.
int unused_port();

// Polls `condition` every 50 ms until it holds or `timeout` has passed.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string read_text_file(const std::filesystem::path& path);

// The standard output of a shell command (the X11 utilities, xdotool, du).
std::string command_output(const std::string& command);

// True while `pid` exists and is not a zombie.
bool process_running(pid_t pid);

// The "[tnwk] " lines among `text`'s lines.
std::vector<std::string> tagged_lines(const std::string& text);

// How often `needle` occurs in `text`, overlaps included.
std::size_t count_of(const std::string& text, const std::string& needle);

class LauncherProcess {
 public:
  // Lays out a prefix, copies the launcher to <prefix>/bin/tarnwick and the fake
  // backend where `layout` says, and starts the launcher with `environment` added to
  // this process's environment, TNWK_FAKE_RECORD pointing into the prefix. The launcher
  // also receives one inheritable descriptor that nothing in it opened.
  LauncherProcess(Layout layout, const Environment& environment, const StartOptions& options = {});
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  std::string record() const { return read_text_file(record_); }
  bool wait_for_record(const std::string& needle, std::chrono::milliseconds timeout) const;
  std::optional<pid_t> backend_pid() const;
  // The fake backend's parent: the bootloader script with Layout::Bootloader.
  std::optional<pid_t> backend_parent_pid() const;
  pid_t pid() const { return pid_; }
  // The launcher's peak resident memory so far (VmHWM), in KiB; nothing once it has
  // ended.
  std::optional<long> peak_memory_kib() const;
  std::optional<int> backend_port() const;  // from its "listening" line

  std::string standard_error() const;
  bool wait_for_standard_error(const std::string& needle, std::chrono::milliseconds timeout) const;

  // Sends the window titled "Tarnwick" a close request, as a window manager would.
  bool request_close() const;

  // The launcher's wait status once it has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // After the launcher has ended: true when the backend with `pid` was reaped by the
  // launcher. This process is a child subreaper, so a backend that the launcher left
  // behind, running or as a zombie, has become this process's child and is reaped and
  // reported here.
  static bool reaped_by_launcher(pid_t pid);

 private:
  int start_on_terminal(const std::string& path, char** argv, char** envp, int standard_error);

  std::filesystem::path prefix_, record_;
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  int terminal_fd_ = -1;  // the terminal's other side, with StartOptions::terminal
  std::thread stderr_reader_;
  mutable std::mutex stderr_mutex_;
  std::string stderr_text_;
};

// The last match of `pattern`'s first group in the launcher's record (what the fake
// backend heard), or "".
std::string last_match(const LauncherProcess& launcher, const std::string& pattern);

}  // namespace tarnwick::testing
