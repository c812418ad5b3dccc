// The launcher: start-up, the three shell hooks, the backend supervisor and its
// start-up failure reports, and the backend's termination.
#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "tarnwick/generated_config.hpp"

namespace tarnwick {

// The start routine. Runs on the process's main thread; returns only when building
// the application fails.
void run_launcher();

// Starts the supervisor thread, detached, and returns at once.
shell::Result<> setup_hook(const shell::AppHandle& app);

// Terminates the backend on a close request of any window; ignores other events.
void window_event_hook(const shell::WindowHandle& window, shell::WindowEvent& event);

// Terminates the backend on the application-exit event; ignores other events.
void run_event_hook(const shell::AppHandle& app, shell::RunEvent& event);

// Takes the backend out of BackendChild, kills it and reaps it. Idempotent; never fails.
void terminate_backend(const shell::AppHandle& app);

// The supervisor thread's body: launch, port hand-shake, readiness wait, hand-over.
void supervise_backend(shell::AppHandle app);

// Sends the "backend-error" event with `text` as its JSON string payload.
shell::Result<> emit_backend_error(const shell::AppHandle& app, std::string_view text);

}  // namespace tarnwick
