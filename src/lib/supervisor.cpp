// The supervisor thread: it starts the backend, learns its port, waits until the port
// accepts connections, points the window at the backend, and then stays with the
// backend until it ends or the launcher shuts down, so that a backend that exits is
// reaped at once and not left as a zombie for the rest of the session.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "backend_child.hpp"
#include "backend_end.hpp"
#include "environment.hpp"
#include "handshake.hpp"
#include "launcher.hpp"
#include "listeners.hpp"
#include "log.hpp"
#include "observability/panic.hpp"
#include "process.hpp"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait asks whether the backend has ended, where no pidfd tells it.
constexpr std::chrono::milliseconds EXIT_CHECK_INTERVAL{100};

constexpr std::string_view PRIMARY_PROGRAM = "binaries/tarnwick/tarnwick";
constexpr std::string_view FALLBACK_PROGRAM = "binaries/tarnwick";

// The backend's path: the primary path when anything exists there, else the fallback.
// Without a resource directory both reports go out, and the empty path then fails at
// the spawn.
std::filesystem::path program_path(const shell::AppHandle& app) {
  auto dir = app.resource_dir();
  if (!dir) {
    log_line("resource_dir unavailable", dir.error().text);
    (void)emit_backend_error(app, "Cannot resolve resource dir: " + dir.error().text);
    return {};
  }
  std::filesystem::path primary = *dir / PRIMARY_PROGRAM;
  std::error_code ignored;
  if (std::filesystem::exists(primary, ignored)) return primary;
  return *dir / FALLBACK_PROGRAM;
}

// How a reaped backend ended, in words: "exit status 1", "signal 9 (Killed)" for the
// [tnwk] lines. The window puts the words inside parentheses of its own, where a second
// pair would read badly, so there a signal's name follows a colon: "signal 9: Killed".
std::string describe_end(int status, bool in_window = false) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string words = "signal " + std::to_string(sig);
    const char* description = ::sigdescr_np(sig);
    if (description == nullptr) return words;
    return words + (in_window ? std::string(": ") + description : std::string(" (") + description + ")");
  }
  return "wait status " + std::to_string(status);
}

std::string describe_end_in_window(int status) { return describe_end(status, true); }

// Everything the supervisor waits on while the backend runs: the descriptor of the
// moment (the backend's output during the hand-shake, a probe's connection), the
// backend's own end, the launcher's shutdown, and a deadline. Once the port is known,
// the backend's output is read and dropped whenever it has something: nothing needs it
// any more, but closing the pipe would kill the backend with SIGPIPE at its next write,
// and leaving it unread would stall the backend once the pipe is full.
//
// This one wait is the supervisor's whole state: a shutdown, the backend's exit and the
// deadline end every stage the same way, so no stage can outlive any of them.
//
// The backend's end is learnt from its pidfd. Where the system has none (an older
// kernel, a seccomp filter that refuses the call), the wait wakes every
// EXIT_CHECK_INTERVAL and asks the kernel whether the backend has ended instead.
class Watch {
 public:
  // Why a wait ended before its descriptor was ready.
  enum class Stop { Exited, ShutDown, Deadline };

  Watch(BackendChild& state, pid_t pid, UniqueFd exit_notifier)
      : state_(state), pid_(pid), exit_notifier_(std::move(exit_notifier)) {}

  // True once the backend has ended or has begun to. A backend that exits closes its
  // output a moment before the exit can be waited for; in that moment the kernel already
  // marks it as exiting, and a supervisor that saw only the closed output must not take
  // the port for the backend's.
  bool backend_ending() const {
    pollfd fd{exit_notifier_.get(), POLLIN, 0};
    if (exit_notifier_ && ::poll(&fd, 1, 0) > 0) return true;
    if (!exit_notifier_ && ended_without_notifier()) return true;
    auto stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
    auto fields = stat.rfind(')');
    if (fields == std::string::npos) return false;
    // After the command's closing parenthesis: state, ppid, pgrp, session, tty_nr,
    // tpgid, flags.
    std::istringstream rest(stat.substr(fields + 1));
    std::string state;
    long ignored = 0;
    unsigned long flags = 0;
    rest >> state >> ignored >> ignored >> ignored >> ignored >> ignored >> flags;
    constexpr unsigned long PF_EXITING = 0x4;
    return state == "Z" || state == "X" || (rest && (flags & PF_EXITING) != 0);
  }

  void drain(UniqueFd output) { drained_ = std::move(output); }

  // Waits until `fd` reports one of `events` (fd -1: only the rest), the backend ends,
  // the launcher shuts down, or `until` has come; nothing in the first case. A shutdown
  // counts before the backend's end, and both before the descriptor.
  std::optional<Stop> wait(int fd, short events, std::optional<Clock::time_point> until) {
    for (;;) {
      int timeout = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      if (!exit_notifier_) {
        auto interval = static_cast<int>(EXIT_CHECK_INTERVAL.count());
        timeout = timeout < 0 ? interval : std::min(timeout, interval);
      }
      std::array<pollfd, 4> fds{{{state_.wake.get(), POLLIN, 0},
                                 {exit_notifier_.get(), POLLIN, 0},
                                 {drained_.get(), POLLIN, 0},
                                 {fd, events, 0}}};
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) return Stop::ShutDown;
      if (fds[1].revents != 0) return Stop::Exited;
      if (!exit_notifier_ && ended_without_notifier()) return Stop::Exited;
      if (fds[2].revents != 0) drain_once();
      if (fds[3].revents != 0) return std::nullopt;
      if (until && Clock::now() >= *until) return Stop::Deadline;
    }
  }

 private:
  void drain_once() {
    std::array<char, READER_BUFFER_BYTES> sink;
    ssize_t n = ::read(drained_.get(), sink.data(), sink.size());
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) drained_.reset();
  }

  // True once the backend has ended, asked without reaping it: the reap stays with the
  // supervisor's own path, which withdraws the group from the watcher first. Under the
  // lock, so a shutdown cannot reap the backend (and free its pid for a stranger)
  // between the test of `closed` and the question.
  bool ended_without_notifier() const {
    std::lock_guard lock(state_.mutex);
    if (state_.closed) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  static std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  BackendChild& state_;
  pid_t pid_;
  UniqueFd exit_notifier_;
  UniqueFd drained_;
};

using Stop = Watch::Stop;

// What a readiness probe found when the watch let it finish.
enum class Probe { Connected, NotConnected };

// One readiness probe: a TCP connection to 127.0.0.1:<port>, closed at once. The
// connection is made without blocking and waited for through the watch, so a full
// listen backlog cannot hold the probe past the deadline. NotConnected stands for a
// refused connection and for an attempt that failed at once.
std::expected<Probe, Stop> probe(std::uint16_t port, Watch& watch, Clock::time_point deadline) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Probe::NotConnected;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EISCONN) {
    return Probe::Connected;
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return Probe::NotConnected;
  if (auto stop = watch.wait(socket.get(), POLLOUT, deadline)) return std::unexpected(*stop);
  int error = 0;
  socklen_t length = sizeof error;
  bool connected = ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  return connected ? Probe::Connected : Probe::NotConnected;
}

class Supervisor {
 public:
  Supervisor(shell::AppHandle app, BackendChild& state, SupervisorTimings timings)
      : app_(std::move(app)), state_(state), timings_(timings) {}

  void run() {
    if (!state_.wake || !state_.again) observability::panic("the backend's shutdown notice is not available");
    if (!state_.windows_made) observability::panic("the windows' notice to the supervisor is not available");
    std::filesystem::path program = program_path(app_);

    // The spawn and the store happen under one hold of the lock, so a shutdown either
    // comes first (and nothing is spawned) or finds the backend in the slot. The spawn
    // returns as soon as the child has executed the program, so a termination on the
    // main thread waits for that moment at most.
    UniqueFd output, exit_notifier;
    pid_t pid = -1;
    std::optional<std::string> spawn_error;
    {
      std::lock_guard lock(state_.mutex);
      if (state_.closed) return;
      auto child = spawn_with_stdout_pipe(program, entry_environment(), entry_descriptor_limit());
      if (child) {
        output = child->take_stdout();
        exit_notifier = child->exit_notifier();
        pid = child->pid();
        state_.child = std::move(*child);
      } else {
        spawn_error = std::move(child.error().text);
      }
    }
    if (spawn_error) {
      report("failed to start backend", spawn_error, "Cannot start backend: " + *spawn_error, Left::Nothing);
      return;
    }
    Watch watch(state_, pid, std::move(exit_notifier));
    if (!output) {
      // The backend stays in the slot, so the shutdown hooks still stop it.
      report("backend stdout pipe unavailable", std::nullopt, "Backend stdout pipe unavailable.", Left::Backend);
      return stay_after_failure(watch);
    }

    const auto handshake_deadline = Clock::now() + timings_.handshake;
    std::optional<Stop> stop;
    auto port = read_port_announcement(output.get(), [&] {
      stop = watch.wait(output.get(), POLLIN, handshake_deadline);
      return !stop;
    });
    watch.drain(std::move(output));
    if (!port) return after_stop(watch, stop.value_or(Stop::ShutDown));

    const auto readiness_deadline = Clock::now() + timings_.readiness;
    for (;;) {
      // The deadline is tested before every attempt, the first one included.
      if (Clock::now() >= readiness_deadline) return after_stop(watch, Stop::Deadline);
      // Whatever answers at the port once the backend has gone is not the backend.
      if (watch.backend_ending()) return after_ending(watch);
      auto probed = probe(*port, watch, readiness_deadline);
      if (!probed) return after_stop(watch, probed.error());
      if (*probed == Probe::Connected) {
        if (watch.backend_ending()) return after_ending(watch);
        switch (hand_over(*port, watch)) {
          case HandOver::Shown:
            return stay_with_backend(watch, true);
          case HandOver::NoWindow:
            return stay_with_backend(watch);
          case HandOver::Refused:
            return stay_after_failure(watch);
          case HandOver::ShutDown:
            return;
          case HandOver::Ended:
            return after_ending(watch);
          case HandOver::NotListening:
            break;
        }
      }
      auto paused = watch.wait(-1, 0, std::min(Clock::now() + timings_.probe_pause, readiness_deadline));
      if (paused != Stop::Deadline) return after_stop(watch, paused.value_or(Stop::ShutDown));
    }
  }

 private:
  // The backend is ending: what ends the wait for its end next is either that end or a
  // shutdown. The wait has no deadline of its own, but it cannot outlast either: the
  // backend has already begun to exit, and the exit check covers a missing pidfd.
  void after_ending(Watch& watch) {
    auto stop = watch.wait(-1, 0, std::nullopt);
    // A wait without a descriptor or a deadline ends only by one of the two.
    after_stop(watch, stop.value_or(Stop::ShutDown));
  }

  // The end of a start-up stage other than the hand-over.
  void after_stop(Watch& watch, Stop stop) {
    switch (stop) {
      case Stop::ShutDown:
        return;
      case Stop::Deadline:
        if (emit_if_open("Backend did not start in time.", Left::Backend)) stay_after_failure(watch);
        return;
      case Stop::Exited:
        if (auto status = reap_exited()) {
          report("backend exited before its port opened", describe_end(*status),
                 "Backend exited before its port opened (" + describe_end_in_window(*status) + ").", Left::Nothing);
        }
        return;
    }
  }

  // After the hand-over or a reported failure: the backend runs on until it ends by
  // itself, when it is reaped at once, or until the launcher shuts down. The end of a
  // backend that had the window is shown there too, since its pages no longer work.
  void stay_with_backend(Watch& watch, bool handed_over = false) {
    if (watch.wait(-1, 0, std::nullopt) != Stop::Exited) return;
    auto status = reap_exited();
    if (!status) return;
    log_line("backend exited", describe_end(*status));
    if (handed_over) announce_backend_ended(app_, state_, describe_end_in_window(*status));
  }

  // After a start that failed while its backend runs on: the backend is left running,
  // as after any failure, until it ends by itself or the launcher shuts down, unless the
  // user asks to start again. Then this backend, which may yet come up, is ended first,
  // so that no two backends ever run side by side.
  void stay_after_failure(Watch& watch) {
    auto stop = watch.wait(state_.again.get(), POLLIN, std::nullopt);
    if (stop == Stop::ShutDown) return;
    if (stop == Stop::Exited) {
      if (auto status = reap_exited()) log_line("backend exited", describe_end(*status));
      std::lock_guard lock(state_.mutex);
      if (state_.closed) return;
      // Not asked for yet: with no backend left, the start again is the event loop's
      // alone from now on, as after any failure that leaves nothing running.
      if (state_.restart_offered) {
        state_.restart_ends_backend = false;
        return;
      }
    } else {
      std::optional<ChildProcess> child;
      {
        std::lock_guard lock(state_.mutex);
        if (state_.closed) return;
        child.swap(state_.child);
      }
      // Out of the slot, the backend is this thread's to end; should the launcher end
      // meanwhile, its group is still armed with the watcher until the reap.
      if (child) child->kill_and_reap();
    }
    clear_event(state_.again);
    {
      std::lock_guard lock(state_.mutex);
      if (state_.closed) return;
      state_.restart_ends_backend = false;
    }
    begin_start_again(app_);
  }

  // Reaps a backend that has ended, together with what it left in its group, unless a
  // shutdown has taken it already. Returns its wait status.
  std::optional<int> reap_exited() {
    std::lock_guard lock(state_.mutex);
    if (state_.closed || !state_.child || state_.child->waited()) return std::nullopt;
    // The child has ended, so the wait returns at once.
    state_.child->kill_and_reap();
    return state_.child->exit_status();
  }

  // What a failed start leaves behind: its backend, still running, or nothing.
  enum class Left { Backend, Nothing };

  enum class HandOver {
    Shown,         // the window shows the backend
    NoWindow,      // the address is the backend's, but there is no window to send there
    NotListening,  // nothing of the backend's answers (any more, or yet): probing goes on
    Refused,       // reported: the address is not (only) the backend's, the window stays
    ShutDown,      // a shutdown came first
    Ended,         // the backend began to end while it waited for the windows
  };

  // Checks who answers at the backend's address and sends the window there, or has the
  // setup hook send it there when the windows do not exist yet.
  HandOver hand_over(std::uint16_t port, Watch& watch) {
    std::string address = "http://localhost:" + std::to_string(port);
    // The loopback address that the backend leaves free is taken first and checked
    // after, so that no other user's program can come between the check and the window.
    LoopbackReservation reservation(port);
    auto listeners = loopback_listeners(port);
    if (listeners.empty()) return HandOver::NotListening;
    for (const auto& listener : listeners) {
      if (listener.uid == ::geteuid()) continue;
      // The probe reached 127.0.0.1, but the window's localhost may reach this socket
      // instead: a program of another user of this computer, which must not be shown
      // as the application.
      report("backend port taken by another user",
             "port " + std::to_string(port) + (listener.ipv6 ? " (IPv6)" : " (IPv4)") + " belongs to uid " +
                 std::to_string(listener.uid),
             "Port " + std::to_string(port) + " is in use by another user's program; the window stays here.",
             Left::Backend);
      return HandOver::Refused;
    }
    // An address that something holds without listening may answer later; the probing
    // goes on until it is free, the backend's, or the deadline has come.
    if (!reservation.leaves_only(listeners)) return HandOver::NotListening;
    reservation_ = std::move(reservation);
    auto url = shell::Url::parse(address);
    if (!url) {
      report("invalid backend url", url.error().text, "Invalid backend url: " + url.error().text, Left::Backend);
      return HandOver::Refused;
    }
    std::unique_lock lock(state_.mutex);
    if (state_.closed) return HandOver::ShutDown;
    if (state_.windows_exist) {
      auto window = app_.get_window(MAIN_WINDOW);
      if (!window) return HandOver::NoWindow;
      (void)window->navigate(*url);
      return HandOver::Shown;
    }
    // The backend started beside the window and is ready first. The setup hook, which
    // runs on the event loop's thread once the windows exist and before they are first
    // shown, sends the main window here; a navigation posted from this thread would
    // wait until after that showing. The wait has no deadline: the backend met its own,
    // and the windows come unless the launcher ends first, which ends the wait too.
    state_.address_for_windows = *url;
    lock.unlock();
    auto stop = watch.wait(state_.windows_made.get(), POLLIN, std::nullopt);
    lock.lock();
    if (state_.windows_exist) return state_.handed_over_early ? HandOver::Shown : HandOver::NoWindow;
    // The hook has not run, so the wait ended with a shutdown or the backend's end; the
    // address is taken back, and a hook that runs later sends the window nowhere.
    state_.address_for_windows.reset();
    return stop == Stop::Exited ? HandOver::Ended : HandOver::ShutDown;
  }

  // Writes a start-up failure's line and sends its event, unless a shutdown has begun.
  void report(std::string_view description, const std::optional<std::string>& display_text, const std::string& payload,
              Left left) {
    {
      std::lock_guard lock(state_.mutex);
      if (state_.closed) return;
    }
    if (display_text) {
      log_line(description, *display_text);
    } else {
      log_line(description);
    }
    emit_if_open(payload, left);
  }

  // The event goes out under the lock, so it is sent either before a shutdown begins or
  // not at all. Sending only posts to the event loop; it never waits for it. The page
  // offers to start again with every failure it shows, and the offer is made under the
  // same hold, so that an answer cannot come before it.
  bool emit_if_open(const std::string& payload, Left left) {
    std::lock_guard lock(state_.mutex);
    if (state_.closed) return false;
    (void)emit_backend_error(app_, payload);
    state_.restart_offered = true;
    state_.restart_ends_backend = left == Left::Backend;
    return true;
  }

  shell::AppHandle app_;
  BackendChild& state_;
  SupervisorTimings timings_;
  // Held from the hand-over until the backend ends or the launcher shuts down: the
  // supervisor returns then, and the addresses are free again.
  LoopbackReservation reservation_;
};

}  // namespace

void supervise_backend(shell::AppHandle app) {
  BackendChild& state = backend_child(app);
  const auto* timings = app.try_state<SupervisorTimings>();
  Supervisor(std::move(app), state, timings ? *timings : SupervisorTimings{}).run();
}

}  // namespace tarnwick
