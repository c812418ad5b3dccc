// The launcher: start-up, the three shell hooks, the backend supervisor and its
// start-up failure reports, and the backend's termination.
#pragma once

#include <functional>
#include <string_view>

#include "backend_child.hpp"
#include "shell/shell.hpp"
#include "tarnwick/generated_config.hpp"

namespace tarnwick {

// What a build of the launcher may choose beyond the defaults. The launcher itself
// takes them all; builds that tests drive shorten the deadlines.
struct LauncherOptions {
  SupervisorTimings timings;
  // The web engine's inspector in the window (see the TARNWICK_DEVELOPER_TOOLS build
  // option); never in a release.
  bool developer_tools = false;
  // Runs at process entry after the launcher's own preparations, while the process
  // still has a single thread.
  std::function<void()> before_threads;
  // Runs on the main thread once the backend's start has begun, before the event loop
  // makes the windows. Builds that tests drive hold the windows back here, so that a
  // test can meet the moment between the two.
  std::function<void()> before_windows;
};

// The process entry's work: keeps a terminating signal of the start for the event loop,
// makes the standard descriptors and signals safe to rely on, saves the environment for
// the backend, starts the backend's watcher and settles the shell's own environment
// while no other thread exists, then runs the launcher.
// Returns the exit status for a start that failed (1); otherwise the process ends
// inside it.
int launcher_main(const LauncherOptions& options = {});

// The compiled-in configuration, built on a thread with a stack large enough for it.
shell::Config produce_config();

// The start routine. Runs on the process's main thread; returns only when building
// the application fails.
void run_launcher(const LauncherOptions& options = {});

// Tells the supervisor that the windows exist, so that a backend that is ready before
// them is handed the main window now. The launcher starts the supervisor itself, as
// soon as the application is built, before the windows are made.
shell::Result<> setup_hook(const shell::AppHandle& app);

// Starts supervise_backend on a thread of its own, detached. Nothing ever waits for it:
// it ends when the backend has ended, when the launcher shuts down, or with the process.
// At start-up it runs before the event loop does: the hand-over then waits for the
// windows (setup_hook).
void start_supervisor(const shell::AppHandle& app);

// Terminates the backend on a close request of any window; ignores other events.
void window_event_hook(const shell::WindowHandle& window, shell::WindowEvent& event);

// Terminates the backend on the application-exit event; ignores other events.
void run_event_hook(const shell::AppHandle& app, shell::RunEvent& event);

// Takes the backend out of BackendChild, kills it and reaps it. Idempotent; never fails.
void terminate_backend(const shell::AppHandle& app);

// The supervisor thread's body: launch, port hand-shake, readiness wait, hand-over
// once the main window exists.
void supervise_backend(shell::AppHandle app);

// The window that shows the loading page and then the backend's pages.
inline constexpr std::string_view MAIN_WINDOW = "main";

// The event that reports a failed start to the loading page.
inline constexpr std::string_view BACKEND_ERROR_EVENT = "backend-error";

// Sends the "backend-error" event with `text` as its JSON string payload.
shell::Result<> emit_backend_error(const shell::AppHandle& app, std::string_view text);

}  // namespace tarnwick
