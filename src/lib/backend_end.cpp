#include "backend_end.hpp"

#include <glib.h>

#include <mutex>

#include "launcher.hpp"

namespace tarnwick {

void announce_backend_ended(const shell::AppHandle& app, BackendChild& state, const std::string& how) {
  char* escaped = g_uri_escape_string(how.c_str(), nullptr, FALSE);
  auto notice = shell::Url::parse(std::string(LOADING_PAGE) + "?ended=" + escaped);
  g_free(escaped);
  // Under the lock, so that the notice either comes before a shutdown or not at all,
  // and a start again cannot be asked for before it is offered.
  std::lock_guard lock(state.mutex);
  if (state.closed) return;
  auto window = app.get_window(MAIN_WINDOW);
  if (!window || !notice) return;
  state.restart_offered = true;
  state.restart_ends_backend = false;
  (void)window->navigate(*notice);
}

void start_backend_again(const shell::AppHandle& app) {
  BackendChild& state = backend_child(app);
  {
    std::lock_guard lock(state.mutex);
    // Offered only once the supervisor has reaped the backend and has nothing left to
    // do, so that no two supervisors ever share the slot.
    if (state.closed || !state.restart_offered) return;
    state.restart_offered = false;
    if (state.restart_ends_backend) {
      signal_event(state.again);
      return;
    }
  }
  begin_start_again(app);
}

void begin_start_again(const shell::AppHandle& app) {
  // The new loading page must not show the last start's failure as its own.
  app.forget_retained(BACKEND_ERROR_EVENT);
  if (auto window = app.get_window(MAIN_WINDOW)) {
    if (auto loading = shell::Url::parse(LOADING_PAGE)) (void)window->navigate(*loading);
  }
  start_supervisor(app);
}

void page_event_hook(const shell::WindowHandle& window, std::string_view event, std::string_view) {
  if (event == START_AGAIN_EVENT) {
    start_backend_again(window.app());
  } else if (event == QUIT_EVENT) {
    (void)window.close();
  }
}

}  // namespace tarnwick
