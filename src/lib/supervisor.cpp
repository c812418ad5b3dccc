// The supervisor thread: it starts the backend, learns its port, waits until the port
// accepts connections and then points the window at the backend.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend_child.hpp"
#include "handshake.hpp"
#include "launcher.hpp"
#include "log.hpp"
#include "observability/panic.hpp"
#include "process.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view PRIMARY_PROGRAM = "binaries/tarnwick/tarnwick";
constexpr std::string_view FALLBACK_PROGRAM = "binaries/tarnwick";
constexpr std::string_view MAIN_WINDOW = "main";
constexpr std::chrono::seconds READINESS_TIMEOUT{30};
constexpr std::chrono::milliseconds PROBE_PAUSE{300};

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

// Reads and discards the backend's standard output until it ends. Once the port is
// known nothing needs that output any more, but closing the pipe would kill the
// backend with SIGPIPE at its next write, and leaving it unread would stall the
// backend once the pipe is full.
void start_draining(UniqueFd pipe) {
  auto* owned = new UniqueFd(std::move(pipe));
  pthread_t thread;
  int error = pthread_create(
      &thread, nullptr,
      [](void* data) -> void* {
        std::unique_ptr<UniqueFd> pipe(static_cast<UniqueFd*>(data));
        std::array<char, 8192> sink;
        for (;;) {
          ssize_t n = ::read(pipe->get(), sink.data(), sink.size());
          if (n > 0 || (n < 0 && errno == EINTR)) continue;
          return nullptr;
        }
      },
      owned);
  if (error != 0) {
    delete owned;
    observability::panic("failed to spawn thread: " + shell::os_error_text(error));
  }
  pthread_detach(thread);
}

// One readiness probe: a TCP connection to 127.0.0.1:<port>, closed at once.
bool port_accepts(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == EINTR) continue;
    // A connect that an interruption left running may have finished in the meantime.
    return errno == EISCONN;
  }
}

// Probes every PROBE_PAUSE until the port accepts a connection or READINESS_TIMEOUT has
// passed; the deadline is tested before every attempt, the first one included.
bool wait_until_ready(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + READINESS_TIMEOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(PROBE_PAUSE);
  }
  return false;
}

void hand_over(const shell::AppHandle& app, std::uint16_t port) {
  std::string address = "http://localhost:" + std::to_string(port);
  auto window = app.get_window(MAIN_WINDOW);
  if (!window) return;
  auto url = shell::Url::parse(address);
  if (!url) {
    log_line("invalid backend url", url.error().text);
    (void)emit_backend_error(app, "Invalid backend url: " + url.error().text);
    return;
  }
  (void)window->navigate(*url);
}

}  // namespace

void supervise_backend(shell::AppHandle app) {
  BackendChild& state = backend_child(app);
  std::filesystem::path program = program_path(app);

  // The spawn and the store happen under one hold of the lock, so a shutdown either
  // comes first (and nothing is spawned) or finds the backend in the slot. posix_spawn
  // returns as soon as the child has executed the program, so a termination on the
  // main thread waits for that moment at most.
  UniqueFd output;
  std::optional<std::string> spawn_error;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    auto child = spawn_with_stdout_pipe(program);
    if (child) {
      output = child->take_stdout();
      state.child = std::move(*child);
    } else {
      spawn_error = std::move(child.error().text);
    }
  }
  if (spawn_error) {
    log_line("failed to start backend", *spawn_error);
    (void)emit_backend_error(app, "Cannot start backend: " + *spawn_error);
    return;
  }
  if (!output) {
    // The backend stays in the slot, so the shutdown hooks still stop it.
    log_line("backend stdout pipe unavailable");
    (void)emit_backend_error(app, "Backend stdout pipe unavailable.");
    return;
  }

  std::uint16_t port = read_port_announcement(output.get());
  {
    // A shutdown during the hand-shake has killed the backend (which is what ended
    // the hand-shake); there is nothing left to wait for or to report.
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
  }
  start_draining(std::move(output));

  if (!wait_until_ready(port)) {
    (void)emit_backend_error(app, "Backend did not start in time.");
    return;
  }
  hand_over(app, port);
}

}  // namespace tarnwick
