// The GTK 4 / WebKitGTK 6.0 backend of the shell. Everything in here that touches GTK
// or WebKit runs on the event-loop thread; handles used on other threads post their
// work there.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <nlohmann/json.hpp>

#include "../core.hpp"
#include "dispatch.hpp"
#include "decorations.hpp"
#include "native.hpp"
#include "rendering.hpp"
#include "shell/api_js.hpp"

namespace shell {
namespace detail {

// The thread that runs the event loop: the one that built the application.
std::thread::id event_loop_thread;

// Runs `work` on the event-loop thread: at once when called there, otherwise at the
// loop's next turn. The destroy-notify frees the closure even if it never runs.
//
// g_main_context_invoke_full is not used for this: from a thread whose thread-default
// context is the global one, it runs the function right there whenever it can acquire
// that context, and only GApplication's holding it for the whole run prevents that.
// Attaching a source says what is meant and does not depend on who holds the loop.
void post(std::function<void()> work) {
  if (std::this_thread::get_id() == event_loop_thread) {
    work();
    return;
  }
  post_later(std::move(work));
}

void post_later(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace {

using nlohmann::json;

// Connects a signal handler that holds a weak reference to the window; the reference
// is freed with the connection.
template <class Handler>
void connect_window(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<WindowCore>& window) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowCore>(window),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); },
                        GConnectFlags(0));
}

struct Bound {
  std::shared_ptr<WindowCore> window;
  std::shared_ptr<AppCore> app;
  explicit operator bool() const { return window && app; }
};

Bound bind(gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!window) return {};
  return {window, window->app.lock()};
}

[[noreturn]] void fatal(AppCore& app, const std::string& message) {
  if (app.fatal) app.fatal(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

bool is_local_uri(const char* uri) {
  if (uri == nullptr) return false;
  auto url = Url::parse(uri);
  return url && url->scheme() == LOCAL_SCHEME && url->host() == "localhost";
}

// An app-relative path becomes a local URL; an absolute http(s) or local URL stays.
Result<std::string> window_url(std::string_view configured) {
  if (configured.find("://") != std::string_view::npos) {
    auto url = Url::parse(configured);
    if (!url) return std::unexpected(url.error());
    if (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != LOCAL_SCHEME) {
      return fail("unsupported window URL scheme: " + url->scheme());
    }
    return url->str();
  }
  while (configured.starts_with('/')) configured.remove_prefix(1);
  return std::string(LOCAL_ORIGIN) + "/" + std::string(configured);
}

void deliver_run_event(AppCore& app, RunEvent& event) {
  if (app.run_hook) app.run_hook(AppHandle(app.self.lock()), event);
}

void request_exit(AppCore& app, int code) {
  if (app.ended) return;
  RunEvent event(RunEventKind::ExitRequested);
  deliver_run_event(app, event);
  if (event.exit_prevented()) return;
  app.exit_code = code;
  g_application_quit(G_APPLICATION(app.gtk_app));
}

void deliver_window_event(const Bound& bound, WindowEvent& event) {
  WindowHandle handle(bound.window, AppHandle(bound.app));
  if (bound.app->window_event) bound.app->window_event(handle, event);
  RunEvent run_event(RunEventKind::WindowEvent, bound.window->label);
  deliver_run_event(*bound.app, run_event);
}

std::string payload_json(const json& payload) {
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The script that hands an event to the page's listeners: all of them, or only the one
// with `handler` when a kept event is replayed to a new listener.
std::string dispatch_script(const std::string& event, const std::string& payload_json,
                            std::optional<std::int64_t> handler) {
  return "window.__SHELL__&&window.__SHELL__.__dispatch(" + json(event).dump() + "," + payload_json +
         (handler ? "," + std::to_string(*handler) : std::string()) + ");";
}

// Runs a script in the window's page, on the event loop, unless a navigation replaced
// the page that was showing when the work was posted.
void run_in_page(std::weak_ptr<WindowCore> weak, std::uint64_t page, std::string script) {
  post([weak = std::move(weak), page, script = std::move(script)] {
    auto window = weak.lock();
    auto app = window ? window->app.lock() : nullptr;
    if (!window || !app || window->view == nullptr) return;
    {
      std::lock_guard lock(app->mutex);
      if (!window->alive || window->page != page) return;
    }
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// ---- page commands ---------------------------------------------------------------

Result<std::shared_ptr<WindowCore>> create_window(AppCore& app, const WindowConfig& config);

Result<json> run_command(const Bound& bound, const std::string& command, const json& args) {
  AppCore& app = *bound.app;
  WindowCore& window = *bound.window;
  auto text_arg = [&](const char* key) -> Result<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
      return fail(std::string("missing text argument '") + key + "'");
    }
    return args[key].get<std::string>();
  };

  if (command == "event.listen" || command == "event.unlisten") {
    auto event = text_arg("event");
    if (!event) return std::unexpected(event.error());
    if (!valid_event_name(*event)) return fail("invalid event name: " + *event);
    if (!args.contains("handler") || !args["handler"].is_number_integer()) return fail("missing handler id");
    auto entry = std::make_pair(*event, args["handler"].get<std::int64_t>());
    std::vector<std::string> replay;
    std::uint64_t page = 0;
    {
      std::lock_guard lock(app.mutex);
      if (command == "event.unlisten") {
        window.listeners.erase(entry);
        return json(nullptr);
      }
      window.listeners.insert(entry);
      page = window.page;
      for (const auto& [name, payload] : app.retained) {
        if (name == entry.first) replay.push_back(dispatch_script(name, payload, entry.second));
      }
    }
    // Kept events reach the new listener alone (the page registered it before it
    // asked), in the order they were sent.
    for (auto& script : replay) run_in_page(bound.window, page, std::move(script));
    return json(nullptr);
  }
  if (command == "event.emit") {
    auto event = text_arg("event");
    if (!event) return std::unexpected(event.error());
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    auto sent = AppHandle(bound.app).emit(*event, payload.dump());
    if (!sent) return std::unexpected(sent.error());
    return json(nullptr);
  }
  if (command == "window.title") return json(gtk_window_get_title(window.window) ? gtk_window_get_title(window.window) : "");
  if (command == "window.set_title") {
    auto title = text_arg("title");
    if (!title) return std::unexpected(title.error());
    gtk_window_set_title(window.window, title->c_str());
    std::lock_guard lock(app.mutex);
    window.title = *title;
    return json(nullptr);
  }
  if (command == "window.inner_size") {
    return json{{"width", gtk_widget_get_width(GTK_WIDGET(window.view))},
                {"height", gtk_widget_get_height(GTK_WIDGET(window.view))}};
  }
  if (command == "webview.url") {
    const char* uri = webkit_web_view_get_uri(window.view);
    return json(uri ? uri : "");
  }
  if (command == "window.create" || command == "webview.create_webview_window") {
    auto label = text_arg("label");
    if (!label) return std::unexpected(label.error());
    if (!valid_event_name(*label)) return fail("invalid window label: " + *label);
    WindowConfig config;
    config.label = *label;
    config.title = args.value("title", app.package.product_name);
    config.url = args.value("url", std::string("index.html"));
    config.inner_size = {args.value("width", 800), args.value("height", 600)};
    auto created = create_window(app, config);
    if (!created) return std::unexpected(created.error());
    return json(*label);
  }
  if (command == "app.name") return json(app.package.product_name);
  if (command == "app.version") return json(app.package.version.to_string());
  return fail("unknown command: " + command);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  Bound bound = bind(data);
  auto refuse = [&](const std::string& why) {
    webkit_script_message_reply_return_error_message(reply, why.c_str());
    return TRUE;
  };
  if (!bound || bound.window->view == nullptr) return refuse("window closed");

  // WebKit tells nothing of the sender's origin, and any page loaded in the view can
  // post to this handler. What protects is this check of the page the view shows now.
  if (!is_local_uri(webkit_web_view_get_uri(bound.window->view))) return refuse("command refused: not a local page");

  char* text = jsc_value_to_json(value, 0);
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return refuse("malformed command");
  }
  std::string command = message["cmd"].get<std::string>();
  json args = message.contains("args") ? message["args"] : json::object();
  if (!bound.app->permissions.allows(bound.window->label, true, command)) {
    return refuse("command refused: " + command + " is not allowed in window '" + bound.window->label + "'");
  }
  auto result = run_command(bound, command, args);
  if (!result) return refuse(result.error().text);
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), result->dump().c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// ---- windows ----------------------------------------------------------------------

// A navigation starts at once, even while the window's first page is still loading:
// waiting for that page would put its whole load in front of the backend's. On a loaded
// machine the engine has now and then (about once in 200 launches) lost a navigation
// issued on top of the first load, while the first page carried on. So a navigation
// issued before anything has committed is remembered until the first commit; if what
// commits first is the window's own first page, the navigation is issued again, now on
// top of a committed page. Any other first commit is the navigation itself, perhaps
// after a redirect, and must not be repeated.
void navigate(WindowCore& window, const std::string& url) {
  if (window.view == nullptr) return;
  webkit_web_view_load_uri(window.view, url.c_str());
  if (window.page == 0) window.unconfirmed_navigation = url;
}

// Called for every commit before `page` counts it, so `page` is 0 for the first one.
// `page` is written on this thread alone, so reading it here needs no lock.
void confirm_first_commit(const std::shared_ptr<WindowCore>& window, const char* committed) {
  if (window->page != 0) return;
  std::optional<std::string> url = std::move(window->unconfirmed_navigation);
  window->unconfirmed_navigation.reset();
  if (!url || committed == nullptr || window->first_page_uri != committed) return;
  // Not from inside WebKit's own signal.
  post_later([weak = std::weak_ptr<WindowCore>(window), url = std::move(*url)] {
    if (auto window = weak.lock()) navigate(*window, url);
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  Bound bound = bind(data);
  if (!bound) return;
  const char* uri = webkit_web_view_get_uri(view);
  confirm_first_commit(bound.window, uri);
  // Listeners belong to a page: the new page starts with none.
  std::lock_guard lock(bound.app->mutex);
  bound.window->page++;
  bound.window->listeners.clear();
  bound.window->uri = uri ? uri : "";
}

gboolean on_close_request(GtkWindow*, gpointer data) {
  Bound bound = bind(data);
  if (!bound || bound.app->ended) return FALSE;
  WindowEvent event(WindowEventKind::CloseRequested);
  deliver_window_event(bound, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Bound bound = bind(data);
  if (!bound) return;
  bool none_left = false;
  {
    std::lock_guard lock(bound.app->mutex);
    bound.window->alive = false;
    bound.window->listeners.clear();
    auto& windows = bound.app->windows;
    windows.erase(std::remove(windows.begin(), windows.end(), bound.window), windows.end());
    none_left = windows.empty();
  }
  bound.window->window = nullptr;
  bound.window->view = nullptr;
  if (bound.app->ended) return;
  WindowEvent event(WindowEventKind::Destroyed);
  deliver_window_event(bound, event);
  if (none_left) request_exit(*bound.app, 0);
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  Bound bound = bind(data);
  if (!bound || bound.app->ended) return;
  WindowEvent event(WindowEventKind::Focused);
  event.focused = gtk_window_is_active(GTK_WINDOW(object));
  deliver_window_event(bound, event);
}

void on_size_changed(GObject* object, GParamSpec*, gpointer data) {
  Bound bound = bind(data);
  if (!bound || bound.app->ended) return;
  Size size{gtk_widget_get_width(GTK_WIDGET(object)), gtk_widget_get_height(GTK_WIDGET(object))};
  {
    std::lock_guard lock(bound.app->mutex);
    if (bound.window->inner_size == size) return;
    bound.window->inner_size = size;
  }
  WindowEvent event(WindowEventKind::Resized);
  event.size = size;
  deliver_window_event(bound, event);
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  Bound bound = bind(data);
  if (!bound || bound.app->ended) return;
  WindowEvent event(WindowEventKind::ScaleFactorChanged);
  deliver_window_event(bound, event);
}

void on_realize(GtkWidget* widget, gpointer data) {
  Bound bound = bind(data);
  if (!bound) return;
  make_room_for_decorations(GTK_WINDOW(widget));
  set_native_app_id(GTK_WINDOW(widget), bound.app->identifier);
  if (bound.app->icon) set_native_window_icon(GTK_WINDOW(widget), *bound.app->icon);
}

Result<std::shared_ptr<WindowCore>> create_window(AppCore& app, const WindowConfig& config) {
  auto url = window_url(config.url);
  if (!url) return std::unexpected(url.error());

  auto window = std::make_shared<WindowCore>();
  window->label = config.label;
  window->app = app.self;
  window->title = config.title;
  window->inner_size = config.inner_size;
  {
    std::lock_guard lock(app.mutex);
    for (const auto& existing : app.windows) {
      if (existing->label == config.label) return fail("a window labelled '" + config.label + "' already exists");
    }
    app.windows.push_back(window);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (app.global_api) {
    // The interface goes into the shell's own pages only; the native side checks the
    // page again for every command, since a remote page can still post messages.
    std::string pattern = std::string(LOCAL_SCHEME) + "://*/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(GLOBAL_API_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);
  connect_window(content, "script-message-with-reply-received::shell", on_script_message, window);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "network-session",
                                            app.session, "user-content-manager", content, nullptr));
  g_object_unref(content);
  apply_rendering_paths(view);
  GtkWidget* widget = gtk_application_window_new(app.gtk_app);
  auto* gtk_window = GTK_WINDOW(widget);
  window->window = gtk_window;
  window->view = view;

  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_default_size(gtk_window, config.inner_size.width, config.inner_size.height);
  gtk_window_set_resizable(gtk_window, config.resizable);
  gtk_window_set_decorated(gtk_window, config.decorations);
  if (config.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_inner_size->width, config.min_inner_size->height);
  }
  gtk_window_set_child(gtk_window, GTK_WIDGET(view));

  connect_window(view, "load-changed", on_load_changed, window);
  connect_window(gtk_window, "close-request", on_close_request, window);
  connect_window(gtk_window, "destroy", on_destroy, window);
  connect_window(gtk_window, "notify::is-active", on_active_changed, window);
  connect_window(gtk_window, "notify::default-width", on_size_changed, window);
  connect_window(gtk_window, "notify::default-height", on_size_changed, window);
  connect_window(gtk_window, "notify::scale-factor", on_scale_changed, window);
  connect_window(gtk_window, "realize", on_realize, window);

  webkit_web_view_load_uri(view, url->c_str());
  // As the engine spells it, which is how it reports the page once committed.
  const char* first_page = webkit_web_view_get_uri(view);
  window->first_page_uri = first_page != nullptr ? first_page : "";
  if (config.fullscreen) gtk_window_fullscreen(gtk_window);
  if (config.maximized) gtk_window_maximize(gtk_window);
  if (config.visible) gtk_window_present(gtk_window);
  return window;
}

// ---- asset server -----------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<AppCore*>(data);
  // Every request is finished, with a response or an error, on every path.
  auto finish_error = [&](GQuark domain, int code, const std::string& message) {
    GError* error = g_error_new_literal(domain, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  if (path == nullptr) return finish_error(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "malformed path");
  auto served = app.assets.serve(path);
  g_free(path);
  if (!served) return finish_error(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text);

  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!served->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the event loop ---------------------------------------------------------------

void on_activate(GtkApplication*, gpointer data) {
  auto& app = *static_cast<AppCore*>(data);
  if (app.activated) return;
  app.activated = true;
  // The shell decides itself when the loop ends (no window left, or an exit request
  // that nobody vetoed), so the application is held for the whole run.
  g_application_hold(G_APPLICATION(app.gtk_app));
  for (const auto& config : app.window_configs) {
    if (!config.create) continue;
    auto created = create_window(app, config);
    if (!created) fatal(app, "Failed to setup app: " + created.error().text);
  }
  if (app.setup) {
    auto done = app.setup(AppHandle(app.self.lock()));
    if (!done) fatal(app, "Failed to setup app: " + done.error().text);
  }
  RunEvent ready(RunEventKind::Ready);
  deliver_run_event(app, ready);
}

gboolean on_terminating_signal(gpointer data) {
  // An interrupt or termination request ends the loop the orderly way, so the hooks
  // that stop the backend still run.
  request_exit(*static_cast<AppCore*>(data), 0);
  return G_SOURCE_CONTINUE;
}

std::string user_dir(const char* base, const std::string& identifier) {
  char* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

}  // namespace
}  // namespace detail

// ---- public API -------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}

Builder& Builder::on_fatal(FatalHandler handler) {
  fatal_ = std::move(handler);
  return *this;
}

Builder& Builder::resource_dir(std::filesystem::path dir) {
  resource_dir_ = std::move(dir);
  return *this;
}

Result<App> Builder::build(Config config) {
  detail::event_loop_thread = std::this_thread::get_id();
  if (!gtk_init_check()) {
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
  core->icon = config.default_window_icon;
  core->resource_dir_override = resource_dir_;
  core->assets = detail::AssetServer(std::move(config.assets), std::move(config.global_script_hashes), config.csp);
  core->permissions = detail::Permissions(std::move(config.capabilities));
  core->setup = std::move(setup_);
  core->window_event = std::move(window_event_);
  core->fatal = std::move(fatal_);

  g_set_prgname(core->package.package_name.c_str());
  g_set_application_name(core->package.product_name.c_str());
  gtk_window_set_default_icon_name(core->package.package_name.c_str());

  // No uniqueness over D-Bus: the launcher owns its own backend, and a desktop session
  // bus is not something it can rely on.
  core->gtk_app = gtk_application_new(core->identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(core->gtk_app, "activate", G_CALLBACK(detail::on_activate), core.get());

  core->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(core->context, std::string(LOCAL_SCHEME).c_str(), detail::on_scheme_request,
                                         core.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(core->context),
                                                        std::string(LOCAL_SCHEME).c_str());
  // Web data (cookies, storage) is kept between runs, per application.
  core->session = webkit_network_session_new(detail::user_dir(g_get_user_data_dir(), core->identifier).c_str(),
                                             detail::user_dir(g_get_user_cache_dir(), core->identifier).c_str());
  return App(core);
}

int App::run_return(RunEventHook hook) {
  auto& app = *core_;
  app.run_hook = std::move(hook);
  guint signal_sources[] = {
      g_unix_signal_add(SIGINT, detail::on_terminating_signal, &app),
      g_unix_signal_add(SIGTERM, detail::on_terminating_signal, &app),
      g_unix_signal_add(SIGHUP, detail::on_terminating_signal, &app),
  };
  g_application_run(G_APPLICATION(app.gtk_app), 0, nullptr);

  RunEvent exit_event(RunEventKind::Exit);
  detail::deliver_run_event(app, exit_event);
  app.ended = true;
  std::vector<std::shared_ptr<detail::WindowCore>> windows;
  {
    std::lock_guard lock(app.mutex);
    windows = app.windows;
  }
  for (auto& window : windows) {
    if (window->window != nullptr) gtk_window_destroy(window->window);
  }
  for (guint source : signal_sources) g_source_remove(source);
  return app.exit_code;
}

void App::run(RunEventHook hook) {
  int code = run_return(std::move(hook));
  std::fflush(stdout);
  std::fflush(stderr);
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

Result<> AppHandle::emit(std::string_view event, std::string json_payload) const {
  return send(event, std::move(json_payload), false);
}

Result<> AppHandle::emit_retained(std::string_view event, std::string json_payload) const {
  return send(event, std::move(json_payload), true);
}

Result<> AppHandle::send(std::string_view event, std::string json_payload, bool retain) const {
  if (!detail::valid_event_name(event)) return fail("invalid event name: '" + std::string(event) + "'");
  // The payload is parsed and written out again, so what reaches the page's script is
  // JSON and never code.
  auto payload = nlohmann::json::parse(json_payload, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not valid JSON");
  std::string event_name(event);
  std::string payload_text = detail::payload_json(payload);
  std::string script = detail::dispatch_script(event_name, payload_text, std::nullopt);

  std::vector<std::pair<std::weak_ptr<detail::WindowCore>, std::uint64_t>> targets;
  {
    std::lock_guard lock(core_->mutex);
    if (retain) core_->retained.emplace_back(event_name, payload_text);
    for (const auto& window : core_->windows) {
      bool listening = std::any_of(window->listeners.begin(), window->listeners.end(),
                                   [&](const auto& entry) { return entry.first == event_name; });
      if (window->alive && listening) targets.emplace_back(window, window->page);
    }
  }
  for (auto& [weak, page] : targets) detail::run_in_page(weak, page, script);
  return {};
}

void AppHandle::exit(int code) const {
  std::weak_ptr<detail::AppCore> weak = core_;
  detail::post([weak, code] {
    if (auto app = weak.lock()) detail::request_exit(*app, code);
  });
}

const std::string& WindowHandle::label() const { return core_->label; }

Result<> WindowHandle::navigate(const Url& url) const {
  {
    std::lock_guard lock(app_.core().mutex);
    if (!core_->alive) return fail("window closed");
  }
  std::weak_ptr<detail::WindowCore> weak = core_;
  detail::post([weak, target = url.str()] {
    if (auto window = weak.lock()) detail::navigate(*window, target);
  });
  return {};
}

Result<> WindowHandle::close() const {
  {
    std::lock_guard lock(app_.core().mutex);
    if (!core_->alive) return fail("window closed");
  }
  std::weak_ptr<detail::WindowCore> weak = core_;
  detail::post([weak] {
    if (auto window = weak.lock(); window && window->window != nullptr) gtk_window_close(window->window);
  });
  return {};
}

Result<> WindowHandle::evaluate(std::string script, std::function<void(Result<std::string>)> done) const {
  {
    std::lock_guard lock(app_.core().mutex);
    if (!core_->alive) return fail("window closed");
  }
  std::weak_ptr<detail::WindowCore> weak = core_;
  detail::post([weak, script = std::move(script), done = std::move(done)]() mutable {
    auto window = weak.lock();
    if (!window || window->view == nullptr) {
      if (done) done(fail("window closed"));
      return;
    }
    using Done = std::function<void(Result<std::string>)>;
    auto* callback = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          Result<std::string> outcome = fail("no result");
          if (value == nullptr) {
            outcome = fail(error ? error->message : "script failed");
            g_clear_error(&error);
          } else {
            char* text = jsc_value_to_json(value, 0);
            outcome = std::string(text ? text : "null");
            g_free(text);
            g_object_unref(value);
          }
          if (*done) (*done)(std::move(outcome));
        },
        callback);
  });
  return {};
}

Size WindowHandle::inner_size() const {
  std::lock_guard lock(app_.core().mutex);
  return core_->inner_size;
}

std::string WindowHandle::title() const {
  std::lock_guard lock(app_.core().mutex);
  return core_->title;
}

std::string WindowHandle::url() const {
  std::lock_guard lock(app_.core().mutex);
  return core_->uri;
}

}  // namespace shell
