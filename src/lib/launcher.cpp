#include "launcher.hpp"

#include <pthread.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "backend_child.hpp"
#include "backend_end.hpp"
#include "lifeline.hpp"
#include "log.hpp"
#include "observability/panic.hpp"
#include "observability/report.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t CONFIG_THREAD_STACK_BYTES = std::size_t{8} * 1024 * 1024;

}  // namespace

// The generated configuration builds large values (the asset table, the icon), so it
// is produced on a thread whose stack size does not depend on how the process was
// started.
shell::Config produce_config() {
  struct Job {
    std::optional<shell::Config> config;
  } job;
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, CONFIG_THREAD_STACK_BYTES);
    pthread_t thread;
    if (error == 0) {
      error = pthread_create(
          &thread, &attributes,
          [](void* data) -> void* {
            static_cast<Job*>(data)->config = generated_config();
            return nullptr;
          },
          &job);
    }
    pthread_attr_destroy(&attributes);
    if (error == 0) pthread_join(thread, nullptr);
  }
  if (error != 0) observability::panic("unable to create thread with 8MiB stack: " + shell::os_error_text(error));
  return std::move(*job.config);
}

void run_launcher(const LauncherOptions& options) {
  observability::install_error_hook();
  // A panic is fatal and no shutdown hook runs after it, so the backend's group is
  // killed first, without a lock that the panicking thread might hold; then the report
  // goes out as before.
  observability::set_hook([report = observability::take_hook()](const observability::PanicInfo& info) {
    lifeline::kill_armed_group();
    report(info);
  });

  shell::Builder builder;
  builder.manage<BackendChild>();
  builder.manage<SupervisorTimings>(options.timings);
  builder.setup(setup_hook);
  builder.on_window_event(window_event_hook);
  builder.developer_tools(options.developer_tools);
  builder.on_page_event(page_event_hook);
  // A research backend spends from half a second to several seconds on its own start
  // before it listens, and the window's start (the toolkit, the window, the loading
  // page and its web process) takes a few hundred milliseconds more. Both run side by
  // side from the moment this launch is known to be the session's one instance, the
  // one to own a backend; the display is open by then, so a window will be shown. A
  // second launch only hands its activation on and starts nothing.
  std::optional<shell::AppHandle> started;
  builder.on_sole_instance([&started](const shell::AppHandle& app) {
    start_supervisor(app);
    started = app;
  });
  builder.on_fatal([](const std::string& message) { observability::panic(message); });
  builder.on_warning([](const std::string& description, const std::string& text) { log_line(description, text); });

  auto app = builder.build(produce_config());
  if (!app) {
    // No window will be shown, so a backend started already must not stay.
    if (started) terminate_backend(*started);
    log_line(std::string(shell::NAME) + " runtime error", app.error().text);
    return;
  }
  // Without the session's bus, or with the name taken when the build looked, the build
  // has the last word on whether this launch is the one instance.
  if (!started && !app->is_remote()) start_supervisor(app->handle());
  if (options.before_windows) options.before_windows();
  app->run(run_event_hook);
}

shell::Result<> setup_hook(const shell::AppHandle& app) {
  BackendChild& state = backend_child(app);
  std::optional<shell::Url> address;
  {
    std::lock_guard lock(state.mutex);
    state.windows_exist = true;
    if (!state.closed) address = std::move(state.address_for_windows);
    state.address_for_windows.reset();
    // A backend that was ready first is handed the window here, so that its page's load
    // starts before the window's first showing instead of after it. A shutdown begins
    // only in the hooks that run on this thread, the event loop's, so none can begin
    // before the navigation below.
    if (address) state.handed_over_early = app.get_window(MAIN_WINDOW).has_value();
    signal_event(state.windows_made);
  }
  // Outside the lock: on this thread the navigation runs at once, and the engine may
  // call back into the launcher's hooks while it starts.
  if (address) {
    if (auto window = app.get_window(MAIN_WINDOW)) (void)window->navigate(*address);
  }
  return {};
}

void start_supervisor(const shell::AppHandle& app) {
  try {
    std::thread(supervise_backend, app).detach();
  } catch (const std::system_error& error) {
    observability::panic("failed to spawn thread: " + shell::os_error_text(error.code().value()));
  }
}

void window_event_hook(const shell::WindowHandle& window, shell::WindowEvent& event) {
  if (event.kind() == shell::WindowEventKind::CloseRequested) terminate_backend(window.app());
}

void run_event_hook(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind() == shell::RunEventKind::Exit) terminate_backend(app);
}

shell::Result<> emit_backend_error(const shell::AppHandle& app, std::string_view text) {
  std::string payload =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A failure can come before the loading page has subscribed (a missing backend fails
  // within microseconds); the page must still show it once it is ready.
  return app.emit_retained(BACKEND_ERROR_EVENT, std::move(payload));
}

}  // namespace tarnwick
