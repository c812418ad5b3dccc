#include "launcher.hpp"

#include <pthread.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend_child.hpp"
#include "log.hpp"
#include "observability/panic.hpp"
#include "observability/report.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t CONFIG_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// The generated configuration builds large values (the asset table, the icon), so it
// is produced on a thread whose stack size does not depend on how the process was
// started.
shell::Config produce_config() {
  struct Job {
    std::optional<shell::Config> config;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONFIG_THREAD_STACK_BYTES);
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->config = generated_config();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) observability::panic("unable to create thread with 8MiB stack: " + shell::os_error_text(error));
  pthread_join(thread, nullptr);
  return std::move(*job.config);
}

}  // namespace

void run_launcher() {
  observability::install_error_hook();

  shell::Builder builder;
  builder.manage<BackendChild>();
  builder.setup(setup_hook);
  builder.on_window_event(window_event_hook);
  builder.on_fatal([](const std::string& message) { observability::panic(message); });

  auto app = builder.build(produce_config());
  if (!app) {
    log_line(std::string(shell::NAME) + " runtime error", app.error().text);
    return;
  }
  app->run(run_event_hook);
}

shell::Result<> setup_hook(const shell::AppHandle& app) {
  auto* handle = new shell::AppHandle(app);
  pthread_t thread;
  int error = pthread_create(
      &thread, nullptr,
      [](void* data) -> void* {
        std::unique_ptr<shell::AppHandle> owned(static_cast<shell::AppHandle*>(data));
        supervise_backend(std::move(*owned));
        return nullptr;
      },
      handle);
  if (error != 0) {
    delete handle;
    observability::panic("failed to spawn thread: " + shell::os_error_text(error));
  }
  // Nothing ever waits for the supervisor: it ends after the hand-over, the timeout or
  // a failure, or with the process.
  pthread_detach(thread);
  return {};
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
  return app.emit_retained("backend-error", std::move(payload));
}

}  // namespace tarnwick
