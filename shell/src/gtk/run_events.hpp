// Handing application and window events to the hooks, and ending the event loop.
#pragma once

#include "state.hpp"

namespace shell::detail {

// Calls the run-event hook, if any. Event-loop thread.
void deliver_run_event(AppCore& app, RunEvent& event);

// Calls the window-event hook, then the run-event hook with a WindowEvent. Event-loop
// thread.
void deliver_window_event(const LiveWindow& live, WindowEvent& event);

// Asks the hooks whether the loop may end (ExitRequested) and ends it unless one of
// them prevented it. Event-loop thread.
void request_exit(AppCore& app, int code);

// Hands a problem the shell goes on from to the warning hook, if any. Event-loop thread.
void warn(AppCore& app, const std::string& description, const std::string& text) noexcept;

// Reports a failure the shell cannot go on from, and aborts. Any thread.
[[noreturn]] void fatal(AppCore& app, const std::string& message);

}  // namespace shell::detail

namespace shell::detail {

// Runs `work` inside a callback of the toolkit. An exception must not unwind into C
// code, so one that escapes a hook becomes the fatal failure it is, with its text.
template <class Work>
void at_toolkit_boundary(AppCore& app, Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& error) {
    fatal(app, std::string("uncaught exception in a shell callback: ") + error.what());
  } catch (...) {
    fatal(app, "uncaught exception in a shell callback");
  }
}

}  // namespace shell::detail
