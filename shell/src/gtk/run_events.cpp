/*
 * Delivers application and window events to the hooks and ends the event loop. A window event
 * reaches the window-event hook first, then the run-event hook as a WindowEvent carrying the
 * window's label.
 */
#include "run_events.hpp"

#include <cstdio>
#include <cstdlib>

namespace shell::detail {

void deliver_run_event(AppCore& app, RunEvent& event) {
  if (app.run_hook) app.run_hook(AppHandle(app.self.lock()), event);
}

void deliver_window_event(const LiveWindow& live, WindowEvent& event) {
  WindowHandle handle(live.window, AppHandle(live.app));
  if (live.app->window_event) live.app->window_event(handle, event);
  RunEvent run_event(RunEventKind::WindowEvent, live.window->label);
  deliver_run_event(*live.app, run_event);
}

void request_exit(AppCore& app, int code) {
  if (app.ended || !app.gtk_app) return;
  RunEvent event(RunEventKind::ExitRequested);
  deliver_run_event(app, event);
  // A hook that prevented the exit leaves exit_code untouched and the loop running.
  if (event.exit_prevented()) return;
  app.exit_code = code;
  g_application_quit(G_APPLICATION(app.gtk_app.get()));
}

void warn(AppCore& app, const std::string& description, const std::string& text) noexcept {
  // Called from the toolkit's callbacks, where nothing may throw.
  at_toolkit_boundary(app, [&] {
    if (app.warning) app.warning(description, text);
  });
}

void fatal(AppCore& app, const std::string& message) {
  if (app.fatal) app.fatal(message);
  (void)std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace shell::detail
