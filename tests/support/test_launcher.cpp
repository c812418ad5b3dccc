// The launcher for tests: the same entry and sources as the installed one, with three
// doors that only tests use. TNWK_TEST_HANDSHAKE_MS and TNWK_TEST_READINESS_MS shorten
// the supervisor's deadlines, so a test of what happens at a deadline need not wait
// the real 30 seconds; SIGUSR2 raises an internal failure on a thread of its own, so a
// test can end the launcher through its panic path at a moment of its choosing;
// TNWK_TEST_HOLD_WINDOWS_MS holds the windows back that long after the backend's start
// has begun, so a test can act while the backend runs and no window exists yet. Like
// every developer build, it has the web engine's inspector.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher.hpp"
#include "observability/panic.hpp"

namespace {

void shorten(std::chrono::milliseconds& deadline, const char* variable) {
  if (const char* value = std::getenv(variable)) deadline = std::chrono::milliseconds(std::atol(value));
}

}  // namespace

int main() {
  tarnwick::LauncherOptions options;
  shorten(options.timings.handshake, "TNWK_TEST_HANDSHAKE_MS");
  shorten(options.timings.readiness, "TNWK_TEST_READINESS_MS");
  options.developer_tools = true;
  options.before_threads = [] {
    // Blocked before any other thread exists, so every thread inherits the mask and
    // only the waiting thread ever takes the signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int received = 0;
      while (sigwait(&set, &received) != 0) {
      }
      observability::panic("internal failure requested by a test");
    }).detach();
  };
  if (const char* hold = std::getenv("TNWK_TEST_HOLD_WINDOWS_MS")) {
    options.before_windows = [ms = std::atol(hold)] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
  return tarnwick::launcher_main(options);
}
