// A backend that ends after the window was handed to it: the window says so at once,
// with how it ended, and offers to start it again or to quit. A start that fails shows
// the same two answers with its failure. The backend is started again only when the
// user asks; the supervisor never restarts it on its own.
#pragma once

#include <string>
#include <string_view>

#include "backend_child.hpp"
#include "shell/shell.hpp"

namespace tarnwick {

// The loading page, which also shows the notice (with "?ended=<how>").
inline constexpr std::string_view LOADING_PAGE = "app://localhost/loading/index.html";

// The events the loading page sends for its two answers to the notice.
inline constexpr std::string_view START_AGAIN_EVENT = "backend-start-again";
inline constexpr std::string_view QUIT_EVENT = "app-quit";

// Shows the notice in the main window, `how` being the end in words ("exit status 3"),
// and offers the start again, unless a shutdown has begun. For the supervisor, after
// it has reaped the backend it handed the window to; takes the state's lock.
void announce_backend_ended(const shell::AppHandle& app, BackendChild& state, const std::string& how);

// Starts the supervisor anew, as at start-up (spawn, group, watcher, deadlines, reports),
// with the window back on the loading page; only while the notice or a start-up failure
// offers it, and once per offer. When the failed start's backend still runs, the
// supervisor that stays with it is asked instead: it ends that backend first and then
// starts anew itself. Event-loop thread.
void start_backend_again(const shell::AppHandle& app);

// The start again itself, once no backend and no supervisor is left: the failure shown
// before is forgotten, the window goes back to the loading page, and a new supervisor
// starts. Any thread.
void begin_start_again(const shell::AppHandle& app);

// The launcher's answer to events from its own pages: the notice's "Start again" and
// "Quit" (an orderly close of the window, as its close button gives). Event-loop thread.
void page_event_hook(const shell::WindowHandle& window, std::string_view event, std::string_view json_payload);

}  // namespace tarnwick
