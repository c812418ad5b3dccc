// The application: the builder, the event loop and its end, and the handles' access to
// managed state, windows and the resource directory.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "dispatch.hpp"
#include "downloads.hpp"
#include "page_commands.hpp"
#include "rendering.hpp"
#include "run_events.hpp"
#include "scheme.hpp"
#include "state.hpp"
#include "toolkit.hpp"
#include "web_data.hpp"
#include "window.hpp"
#include "window_state.hpp"

namespace shell {
namespace detail {
namespace {

// A later launch in the same desktop session hands its activation to this instance:
// its window comes to the front, as a click on a running application's dock entry
// does. The toolkit has already taken the launch's startup id, so the window manager
// lets the window take the focus.
void present_first_window(AppCore& app) {
  std::shared_ptr<WindowCore> first;
  {
    std::lock_guard lock(app.mutex);
    for (const auto& window : app.windows) {
      if (window->alive && window->window) {
        first = window;
        break;
      }
    }
  }
  if (first) gtk_window_present(first->window.get());
}

void on_activate_cb(GtkApplication*, gpointer data) {
  auto app = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  if (!app) return;
  if (app->activated) {
    present_first_window(*app);
    return;
  }
  app->activated = true;
  // The shell decides itself when the loop ends (no window left, or an exit request
  // that nobody vetoed), so the application is held for the whole run.
  g_application_hold(G_APPLICATION(app->gtk_app.get()));
  at_toolkit_boundary(*app, [&] {
    // The windows exist, with their first pages on the way, before the setup hook runs;
    // they are shown after it. Showing a window for the first time (styles, fonts,
    // sizes) is the longest step here, and what the hook starts (the launcher's backend)
    // can then get going while it happens instead of after it.
    std::vector<std::shared_ptr<WindowCore>> to_show;
    for (const auto& config : app->window_configs) {
      if (!config.create) continue;
      auto created = create_window(*app, config, false);
      if (!created) fatal(*app, "Failed to setup app: " + created.error().text);
      if (created && config.visible) to_show.push_back(*created);
    }
    if (app->setup) {
      auto done = app->setup(AppHandle(app));
      if (!done) fatal(*app, "Failed to setup app: " + done.error().text);
    }
    for (const auto& window : to_show) show_window(window);
    RunEvent ready(RunEventKind::Ready);
    deliver_run_event(*app, ready);
  });
}

// GLib before 2.74 (Ubuntu 22.04, RHEL 9) names the same flags otherwise.
#if GLIB_CHECK_VERSION(2, 74, 0)
constexpr auto DEFAULT_APPLICATION_FLAGS = G_APPLICATION_DEFAULT_FLAGS;
#else
constexpr auto DEFAULT_APPLICATION_FLAGS = G_APPLICATION_FLAGS_NONE;
#endif

// The signals that end the application the orderly way.
constexpr int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A terminating signal that came before the event loop took the signals over, 0 when
// none did. Written from a signal handler, so it must be lock-free.
std::atomic<int> early_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void keep_early_signal(int signal) { early_signal.store(signal); }

gboolean on_terminating_signal_cb(gpointer data) {
  // An interrupt or termination request ends the loop the orderly way, so the hooks
  // that stop the backend still run.
  auto& app = *static_cast<AppCore*>(data);
  at_toolkit_boundary(app, [&] { request_exit(app, 0); });
  return G_SOURCE_CONTINUE;
}

// Destroys the windows that are left and drops every toolkit object the application
// holds, handlers first. Event-loop thread; idempotent.
void release_native(AppCore& app) {
  std::vector<std::shared_ptr<WindowCore>> windows;
  {
    std::lock_guard lock(app.mutex);
    windows = app.windows;
  }
  // Downloads still running (or held) when the application ends would leave a partial
  // file behind; they are cancelled and their files removed while the session that
  // runs them still exists.
  end_downloads(app);
  // A window releases its own objects when it is destroyed, from its destroy handler;
  // the second call covers a window whose handler did not run.
  for (auto& window : windows) {
    window->window.reset();
    window->release_native();
  }
  app.connections.clear();
  app.session.reset();
  app.context.reset();
  app.gtk_app.reset();
}

// Takes the application's name on the session's bus as soon as the display is open,
// ahead of the rest of the toolkit's start and of the application's own registration,
// whose longest part comes after the name (the toolkit's theme, which the application's
// start loads). Once the name is held this launch is the session's one instance, and
// what such an instance starts in any case can begin beside the rest of the start. The registration then finds the name its own and goes on as the primary
// instance. Nothing is taken when the bus is not to be had or the name is held already:
// the registration then decides, as it does without this step. Holds the connection
// until the application has registered, as GLib keeps the shared connection only while
// somebody holds it.
class EarlyName {
 public:
  explicit EarlyName(const std::string& identifier) {
    // Whatever fails here is left to the registration, which tries again and says why.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    // The flag the application's own registration asks with: a launch that finds the
    // name taken does not wait in line for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", identifier.c_str(), static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    constexpr guint32 PRIMARY_OWNER = 1;
    held_ = answer == PRIMARY_OWNER;
  }
  EarlyName(const EarlyName&) = delete;
  EarlyName& operator=(const EarlyName&) = delete;
  ~EarlyName() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  bool held() const { return held_; }

 private:
  GDBusConnection* bus_ = nullptr;
  bool held_ = false;
};

// Registers the application under its identifier on the desktop session's bus, which
// is what makes it the one instance of the session: a later launch finds the name
// taken and becomes remote. Without a session bus GLib registers the application
// locally and it runs on its own, as it must on a machine without a desktop session.
Result<> register_application(AppCore& app) {
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(app.gtk_app.get()), nullptr, &error)) {
    app.remote = g_application_get_is_remote(G_APPLICATION(app.gtk_app.get()));
    return {};
  }
  // A bus that will not give the name (a policy that denies it, a session on its way
  // down) must not keep the window from opening: the application then runs as an
  // instance of its own, as it would without a bus.
  std::string refused = error->message;
  g_clear_error(&error);
  g_application_set_flags(G_APPLICATION(app.gtk_app.get()), G_APPLICATION_NON_UNIQUE);
  if (g_application_register(G_APPLICATION(app.gtk_app.get()), nullptr, &error)) return {};
  std::string text = error->message;
  g_clear_error(&error);
  return fail("failed to register the application: " + refused + "; " + text);
}

}  // namespace
}  // namespace detail

void keep_terminating_signals() {
  struct sigaction action {};
  action.sa_handler = detail::keep_early_signal;
  sigemptyset(&action.sa_mask);
  // Restarted, so that no system call of the start fails on the signal's account.
  action.sa_flags = SA_RESTART;
  for (int signal : detail::TERMINATING_SIGNALS) (void)::sigaction(signal, &action, nullptr);
}

Builder::Builder() = default;

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_sole_instance(SoleInstanceHook hook) {
  sole_instance_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}

Builder& Builder::on_page_event(PageEventHook hook) {
  page_event_ = std::move(hook);
  return *this;
}

Builder& Builder::on_fatal(FatalHandler handler) {
  fatal_ = std::move(handler);
  return *this;
}

Builder& Builder::on_warning(WarningHook hook) {
  warning_ = std::move(hook);
  return *this;
}

Builder& Builder::resource_dir(std::filesystem::path dir) {
  resource_dir_ = std::move(dir);
  return *this;
}

Builder& Builder::developer_tools(bool enabled) {
  developer_tools_ = enabled;
  return *this;
}

Result<App> Builder::build(Config config) {
  detail::event_loop_thread = std::this_thread::get_id();
  if (!detail::toolkit::open_display(config.package)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("failed to initialize gtk: cannot open display") + (display ? std::string(" ") + display : ""));
  }
  detail::choose_rendering_paths();
  if (config.identifier.empty() || !g_application_id_is_valid(config.identifier.c_str())) {
    return fail("invalid application identifier: '" + config.identifier + "'");
  }

  auto core = std::make_shared<detail::AppCore>();
  core->self = core;
  core->states = std::move(states_);
  core->identifier = config.identifier;
  core->package = config.package;
  core->window_configs = config.windows;
  core->global_api = config.global_api;
  core->developer_tools = developer_tools_;
  core->icon = config.default_window_icon;
  core->resource_dir_override = resource_dir_;
  core->assets = detail::AssetServer(std::move(config.assets), std::move(config.global_script_hashes), config.csp);
  core->permissions = detail::Permissions(std::move(config.capabilities));
  core->setup = std::move(setup_);
  core->window_event = std::move(window_event_);
  core->page_event = std::move(page_event_);
  core->fatal = std::move(fatal_);
  core->warning = std::move(warning_);
  core->run_command = detail::run_page_command;
  // Windows come back at the size the user left them, per application.
  core->window_states =
      std::make_shared<detail::WindowStateStore>(detail::window_state_file(core->identifier), core->warning);

  // Holding the name, this launch is the session's one instance, with its display open.
  const detail::EarlyName early_name(core->identifier);
  if (early_name.held() && sole_instance_) sole_instance_(AppHandle(core));
  if (!detail::toolkit::init(core->package)) return fail("failed to initialize gtk");
  detail::toolkit::name_program(core->package);

  core->gtk_app = detail::GObjectPtr<GtkApplication>::adopt(
      gtk_application_new(core->identifier.c_str(), detail::DEFAULT_APPLICATION_FLAGS));
  core->connections.emplace_back(
      core->gtk_app.get(), "activate", G_CALLBACK(detail::on_activate_cb), new std::weak_ptr<detail::AppCore>(core),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<detail::AppCore>*>(data); });
  // Settled before anything of the web engine exists: a second launch only passes its
  // activation on, and must not start web processes on its way out.
  if (auto registered = detail::register_application(*core); !registered) return fail(registered.error().text);
  if (core->remote) return App(core);

  // Web data (cookies, storage) is kept between runs, per application.
  detail::WebEngine engine = detail::make_persistent_engine(core->identifier);
  core->context = detail::GObjectPtr<WebKitWebContext>::adopt(engine.context);
  core->session = detail::GObjectPtr<detail::WebSession>::adopt(engine.session);
  detail::register_local_scheme(core);
  detail::watch_downloads(*core);
  return App(core);
}

App::~App() {
  // An application dropped without having run still holds its toolkit objects; this is
  // the thread that built it, which is the one they belong to.
  if (core_ && !core_->ended) {
    core_->ended = true;
    detail::release_native(*core_);
  }
}

bool App::is_remote() const { return core_->remote; }

int App::run_return(RunEventHook hook) {
  auto& app = *core_;
  if (app.ran) return -1;
  app.ran = true;
  if (app.remote) {
    // A launch asked to end before it got this far passes nothing on. Otherwise the
    // signals have their default action again: this launch has no loop to hand them to.
    int status = 0;
    if (detail::early_signal.exchange(0) == 0) {
      for (int signal : detail::TERMINATING_SIGNALS) (void)::signal(signal, SIG_DFL);
      // GLib sends the activation, with this launch's startup id, to the instance that
      // owns the name, waits until it has left, and returns at once: nothing of this
      // instance's own runs.
      status = g_application_run(G_APPLICATION(app.gtk_app.get()), 0, nullptr);
    }
    app.ended = true;
    detail::release_native(app);
    return status;
  }
  app.run_hook = std::move(hook);
  guint signal_sources[] = {
      g_unix_signal_add(SIGINT, detail::on_terminating_signal_cb, &app),
      g_unix_signal_add(SIGTERM, detail::on_terminating_signal_cb, &app),
      g_unix_signal_add(SIGHUP, detail::on_terminating_signal_cb, &app),
  };
  // A request that came during the start, before the loop's sources took the signals
  // over, is handed to them now; the loop handles it once it runs.
  if (int early = detail::early_signal.exchange(0); early != 0) (void)::raise(early);
  g_application_run(G_APPLICATION(app.gtk_app.get()), 0, nullptr);

  RunEvent exit_event(RunEventKind::Exit);
  detail::at_toolkit_boundary(app, [&] { detail::deliver_run_event(app, exit_event); });
  app.ended = true;
  for (guint source : signal_sources) g_source_remove(source);
  detail::release_native(app);
  // The hook is the caller's, and may hold what the caller frees once this returns.
  app.run_hook = nullptr;
  return app.exit_code;
}

void App::run(RunEventHook hook) {
  int code = run_return(std::move(hook));
  // Nothing is left to tell if a flush fails.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // Other threads (the backend supervisor, say) may still be running; ending the
  // process here skips static destructors that could pull state from under them.
  _exit(code);
}

void* AppHandle::find_state(std::type_index type) const {
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second.get();
}

const PackageInfo& AppHandle::package() const { return core_->package; }

Result<std::filesystem::path> AppHandle::resource_dir() const {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path base;
  if (core_->resource_dir_override) {
    base = *core_->resource_dir_override;
  } else {
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("unknown path");
    base = exe.parent_path() / ".." / "lib" / core_->package.package_name;
  }
  fs::path canonical = fs::canonical(base, error);
  if (error) return fail("unknown path");
  return canonical;
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& window : core_->windows) {
    if (window->label == label && window->alive) return WindowHandle(window, *this);
  }
  return std::nullopt;
}

void AppHandle::exit(int code) const {
  std::weak_ptr<detail::AppCore> weak = core_;
  detail::post([weak, code] {
    if (auto app = weak.lock()) detail::request_exit(*app, code);
  });
}

}  // namespace shell
