#include "window.hpp"

#include <algorithm>
#include <string>

#include "../addresses.hpp"
#include "bridge.hpp"
#include "close_question.hpp"
#include "context_menu.hpp"
#include "dispatch.hpp"
#include "downloads.hpp"
#include "find_bar.hpp"
#include "keys.hpp"
#include "navigation_policy.hpp"
#include "notices.hpp"
#include "page_drops.hpp"
#include "page_process.hpp"
#include "printing.hpp"
#include "rendering.hpp"
#include "toolkit.hpp"
#include "run_events.hpp"
#include "user_input.hpp"
#include "web_data.hpp"
#include "window_state.hpp"

namespace shell {
namespace detail {
namespace {

// A navigation starts at once, even while the window's first page is still loading:
// waiting for that page would put its whole load in front of the backend's. On a loaded
// machine the engine has now and then (about once in 200 launches) lost a navigation
// issued on top of the first load, while the first page carried on. So a navigation
// issued before anything has committed is remembered until the first commit; if what
// commits first is the window's own first page, the navigation is issued again, now on
// top of a committed page. Any other first commit is the navigation itself, perhaps
// after a redirect, and must not be repeated.
//
// Called for every commit before `page` counts it, so `page` is 0 for the first one.
// `page` is written on this thread alone, so reading it here needs no lock.
void confirm_first_commit(const std::shared_ptr<WindowCore>& window, const char* committed) {
  if (window->page != 0) return;
  window->cancel_first_commit_timer();
  std::optional<std::string> url = std::move(window->unconfirmed_navigation);
  window->unconfirmed_navigation.reset();
  if (!url || committed == nullptr || window->first_page_uri != committed) return;
  // Not from inside WebKit's own signal.
  post_later([weak = std::weak_ptr<WindowCore>(window), url = std::move(*url)] {
    if (auto window = weak.lock()) navigate(window, url);
  });
}

void on_load_changed_cb(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  LiveWindow live = live_window(data);
  if (!live) return;
  const char* uri = webkit_web_view_get_uri(view);
  confirm_first_commit(live.window, uri);
  // Listeners belong to a page: the new page starts with none.
  std::lock_guard lock(live.app->mutex);
  live.window->page++;
  live.window->listeners.clear();
  live.window->uri = uri ? uri : "";
}

void on_destroy_cb(GtkWidget*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live) return;
  bool none_left = false;
  {
    std::lock_guard lock(live.app->mutex);
    live.window->alive = false;
    live.window->listeners.clear();
    auto& windows = live.app->windows;
    windows.erase(std::remove(windows.begin(), windows.end(), live.window), windows.end());
    none_left = windows.empty();
  }
  // The window is going: its handlers, this one included, are disconnected, and the
  // references to it and its view are dropped here, on the event loop. Disconnecting
  // a handler while it runs is allowed; `live` keeps the window's state alive.
  live.window->release_native();
  if (live.app->ended) return;
  WindowEvent event(WindowEventKind::Destroyed);
  at_toolkit_boundary(*live.app, [&] {
    deliver_window_event(live, event);
    if (none_left) request_exit(*live.app, 0);
  });
}

void on_active_changed_cb(GObject* object, GParamSpec*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended) return;
  WindowEvent event(WindowEventKind::Focused);
  event.focused = gtk_window_is_active(GTK_WINDOW(object));
  at_toolkit_boundary(*live.app, [&] { deliver_window_event(live, event); });
}

void on_scale_changed_cb(GObject*, GParamSpec*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended) return;
  WindowEvent event(WindowEventKind::ScaleFactorChanged);
  at_toolkit_boundary(*live.app, [&] { deliver_window_event(live, event); });
}

}  // namespace

namespace toolkit {

bool close_requested(const LiveWindow& live) {
  if (live.app->ended) return true;
  // Asked before anything of the close happens, so that Cancel ends nothing.
  if (close_waits_for_download_answer(live)) return false;
  // The page, and the user when the page asks, may keep the window open; it is closed
  // again by itself once they let it go.
  if (!close_may_go_on(live.window)) return false;
  WindowEvent event(WindowEventKind::CloseRequested);
  at_toolkit_boundary(*live.app, [&] { deliver_window_event(live, event); });
  return !event.close_prevented();
}

void resized(const LiveWindow& live, Size size) {
  if (live.app->ended) return;
  {
    std::lock_guard lock(live.app->mutex);
    if (live.window->inner_size == size) return;
    live.window->inner_size = size;
  }
  WindowEvent event(WindowEventKind::Resized);
  event.size = size;
  at_toolkit_boundary(*live.app, [&] { deliver_window_event(live, event); });
}

// Files dropped anywhere on the window are taken by the shell: the toolkit's side takes
// them before the web view's own drop handling would, and the view never opens one of
// the files in place of the application's page. On the shell's own pages the drop is
// the shell's (a window event); a backend page is a web page like any other and is
// handed the files as a browser hands them (page_drops.hpp). The page committed at the
// drop decides, not the address the view may be on its way to.
void files_dropped(const LiveWindow& live, std::vector<std::string> paths, double x, double y) {
  if (live.app->ended) return;
  bool backend_page = false;
  {
    std::lock_guard lock(live.app->mutex);
    // Until the first page commits, nothing of a backend's is showing.
    backend_page = !live.window->uri.empty() && !is_local_page(live.window->uri);
  }
  if (backend_page) {
    at_toolkit_boundary(*live.app, [&] { hand_drop_to_page(live.window, std::move(paths), x, y); });
    return;
  }
  WindowEvent event(WindowEventKind::DragDrop);
  for (auto& path : paths) event.paths.emplace_back(std::move(path));
  at_toolkit_boundary(*live.app, [&] { deliver_window_event(live, event); });
}

void realized(const LiveWindow& live, GtkWindow* window) {
  make_room_for_decorations(window);
  fit_to_monitor(window);
  set_app_id(window, live.app->identifier);
  if (live.app->icon) set_window_icon(window, *live.app->icon);
}

// The window's size and state are taken as it goes, whichever way it goes (closed by
// the user, or destroyed as the application ends), while the toolkit still has them.
void unrealized(const LiveWindow& live, GtkWindow* window) {
  if (!live.app->window_states) return;
  at_toolkit_boundary(*live.app, [&] { save_window_state(*live.app->window_states, window, live.window->label); });
}

}  // namespace toolkit

namespace {

// Until the page paints, the window shows what the toolkit and the engine draw: the
// theme's window colour (light in the default theme, grey in the dark one) and the
// view's white. A window that has a background colour shows that instead from its first
// frame. The toolkit's side is a style class with a rule of the application's priority,
// which outranks every theme; one rule per colour and display serves every window.
void paint_background_before_page(GtkWindow* window, WebKitWebView* view, const Colour& colour) {
  const std::string css_class = background_css_class(colour);
  toolkit::add_display_style(GTK_WIDGET(window),
                             "window." + css_class + " { background-color: " + colour.to_string() + "; }");
  toolkit::add_style_class(GTK_WIDGET(window), css_class.c_str());
  const GdkRGBA rgba{static_cast<float>(colour.red) / 255.0f, static_cast<float>(colour.green) / 255.0f,
                     static_cast<float>(colour.blue) / 255.0f, 1.0f};
  webkit_web_view_set_background_color(view, &rgba);
}

}  // namespace

namespace {

// How long a navigation issued before the first commit may go without any commit before
// it is issued again; the wait doubles each time. Under heavy load the engine has been
// seen to start such a navigation in a fresh web process and then neither commit nor
// fail it, which left the window on its first page for good; issued again, it lands.
// A load that is merely slow loses no more than its start by being issued again.
constexpr guint FIRST_COMMIT_PATIENCE_MS = 3000;

struct OverdueCommit {
  std::weak_ptr<WindowCore> window;
  std::string url;
  guint patience_ms;
};

void navigate_until_committed(const std::shared_ptr<WindowCore>& window, const std::string& url, guint patience_ms);

gboolean on_first_commit_overdue(gpointer data) {
  const auto* overdue = static_cast<const OverdueCommit*>(data);
  if (auto window = overdue->window.lock()) {
    window->first_commit_timer = 0;
    if (window->view && window->page == 0 && window->unconfirmed_navigation == overdue->url) {
      navigate_until_committed(window, overdue->url, overdue->patience_ms * 2);
    }
  }
  return G_SOURCE_REMOVE;
}

void navigate_until_committed(const std::shared_ptr<WindowCore>& window, const std::string& url, guint patience_ms) {
  load_in_view(*window, url);
  window->unconfirmed_navigation = url;
  window->cancel_first_commit_timer();
  window->first_commit_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, patience_ms, on_first_commit_overdue, new OverdueCommit{window, url, patience_ms},
      [](gpointer data) { delete static_cast<OverdueCommit*>(data); });
}

}  // namespace

void navigate(const std::shared_ptr<WindowCore>& window, const std::string& url) {
  if (!window->view) return;
  if (window->page == 0) return navigate_until_committed(window, url, FIRST_COMMIT_PATIENCE_MS);
  load_in_view(*window, url);
}

Result<std::shared_ptr<WindowCore>> create_window(AppCore& app, const WindowConfig& config, bool show) {
  auto url = window_address(config.url);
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

  auto content = make_page_bridge(app, window);
  window->view = GObjectPtr<WebKitWebView>::share(new_web_view({app.context.get(), app.session.get()}, content.get()));
  WebKitWebView* view = window->view.get();
  apply_rendering_paths(view);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), app.developer_tools);
  GtkWindow* gtk_window = GTK_WINDOW(gtk_application_window_new(app.gtk_app.get()));
  window->window = ToplevelOwner(gtk_window);

  gtk_window_set_title(gtk_window, config.title.c_str());
  toolkit::set_window_size(gtk_window, config.inner_size);
  gtk_window_set_resizable(gtk_window, config.resizable);
  gtk_window_set_decorated(gtk_window, config.decorations);
  if (config.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_inner_size->width, config.min_inner_size->height);
  }
  toolkit::set_content(gtk_window, wrap_in_notice_layer(GTK_WIDGET(view)));
  add_find_bar(gtk_window, view);
  if (app.window_states && !config.fullscreen) {
    restore_window_state(*app.window_states, gtk_window, config.label, config.min_inner_size);
    const Size size = toolkit::window_size(gtk_window);
    std::lock_guard lock(app.mutex);
    window->inner_size = size;
  }
  if (config.background) paint_background_before_page(gtk_window, view, *config.background);

  connect_to_window(view, "load-changed", on_load_changed_cb, window);
  connect_to_window(gtk_window, "destroy", on_destroy_cb, window);
  connect_to_window(gtk_window, "notify::is-active", on_active_changed_cb, window);
  connect_to_window(gtk_window, "notify::scale-factor", on_scale_changed_cb, window);
  toolkit::watch_window(window);
  watch_navigation(window, config.background);
  // After the navigation policy, which may refuse the navigation first.
  watch_backend_origins(window);
  watch_page_process(window);
  // Before the keys, whose script-dialog handler shows the page's question.
  watch_close_questions(window);
  install_app_keys(app, window);
  watch_print_requests(window);
  watch_user_input(window);
  fit_context_menu(window);


  load_in_view(*window, *url);
  // As the engine spells it, which is how it reports the page once committed.
  const char* first_page = webkit_web_view_get_uri(view);
  window->first_page_uri = first_page != nullptr ? first_page : "";
  if (config.fullscreen) gtk_window_fullscreen(gtk_window);
  if (config.maximized) gtk_window_maximize(gtk_window);
  if (config.visible && show) gtk_window_present(gtk_window);
  return window;
}

void show_window(const std::shared_ptr<WindowCore>& window) {
  if (window->window) gtk_window_present(window->window.get());
}

}  // namespace detail

const std::string& WindowHandle::label() const { return core_->label; }

Result<> WindowHandle::navigate(const Url& url) const {
  {
    std::lock_guard lock(app_.core_->mutex);
    if (!core_->alive) return fail("window closed");
  }
  std::weak_ptr<detail::WindowCore> weak = core_;
  detail::post([weak, target = url.str()] {
    if (auto window = weak.lock()) detail::navigate(window, target);
  });
  return {};
}

Result<> WindowHandle::close() const {
  {
    std::lock_guard lock(app_.core_->mutex);
    if (!core_->alive) return fail("window closed");
  }
  std::weak_ptr<detail::WindowCore> weak = core_;
  detail::post([weak] {
    if (auto window = weak.lock(); window && window->window) gtk_window_close(window->window.get());
  });
  return {};
}

Result<> WindowHandle::evaluate(std::string script, std::function<void(Result<std::string>)> done) const {
  {
    std::lock_guard lock(app_.core_->mutex);
    if (!core_->alive) return fail("window closed");
  }
  std::weak_ptr<detail::WindowCore> weak = core_;
  detail::post([weak, script = std::move(script), done = std::move(done)]() mutable {
    auto window = weak.lock();
    if (!window || !window->view) {
      if (done) done(fail("window closed"));
      return;
    }
    using Done = std::function<void(Result<std::string>)>;
    // Freed by the completion callback, which WebKit calls exactly once, also when the
    // view goes away first.
    auto* callback = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        window->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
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
          try {
            if (*done) (*done)(std::move(outcome));
          } catch (...) {
            g_critical("shell: a script result callback threw an exception");
          }
        },
        callback);
  });
  return {};
}

Size WindowHandle::inner_size() const {
  std::lock_guard lock(app_.core_->mutex);
  return core_->inner_size;
}

std::string WindowHandle::title() const {
  std::lock_guard lock(app_.core_->mutex);
  return core_->title;
}

std::string WindowHandle::url() const {
  std::lock_guard lock(app_.core_->mutex);
  return core_->uri;
}

}  // namespace shell
