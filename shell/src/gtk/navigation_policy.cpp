#include "navigation_policy.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "../addresses.hpp"
#include "../navigation.hpp"
#include "dispatch.hpp"
#include "rendering.hpp"
#include "toolkit.hpp"
#include "user_input.hpp"

namespace shell::detail {
namespace {

constexpr const char* STATE_KEY = "shell-navigation";

// How many of the shell's own loads are remembered until their navigation is decided;
// only the latest few can still be on their way.
constexpr std::size_t REMEMBERED_SHELL_LOADS = 8;

// What the policy keeps for one view; it lives and dies with the view.
struct NavigationState {
  std::optional<std::string> remote_origin;
  bool remote_page_shown = false;
  std::optional<Colour> background;
  bool dark = true;  // whether the configured background is on at the moment
  // The shell's own pages that the shell has asked the view to load, as the engine
  // spells them, until their navigation is decided.
  std::vector<std::string> shell_loads;
};

NavigationState& state_of(WebKitWebView* view) {
  return *static_cast<NavigationState*>(g_object_get_data(G_OBJECT(view), STATE_KEY));
}

GdkRGBA rgba_of(const Colour& colour) {
  return {static_cast<float>(colour.red) / 255.0f, static_cast<float>(colour.green) / 255.0f,
          static_cast<float>(colour.blue) / 255.0f, 1.0f};
}

// Whether the navigation is the shell's own load of one of its pages, or a reload of the
// one of them that is showing. Takes the load when it is.
bool by_shell(WebKitWebView* view, NavigationState& state, WebKitNavigationAction* action, const char* uri) {
  if (!is_local_page(uri)) return false;
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
    return g_strcmp0(webkit_web_view_get_uri(view), uri) == 0;
  }
  auto found = std::find(state.shell_loads.begin(), state.shell_loads.end(), uri);
  if (found == state.shell_loads.end()) return false;
  state.shell_loads.erase(found);
  return true;
}

gboolean on_decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
  NavigationState& state = state_of(view);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    if (uri != nullptr && response_shown(uri, state.remote_origin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // New windows are decided where the engine asks for one ("create").
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) return FALSE;
  LiveWindow live = live_window(data);
  if (!live) return FALSE;
  NavigationRequest request{uri,
                            state.remote_origin,
                            webkit_navigation_action_is_user_gesture(action) != FALSE,
                            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD,
                            state.remote_page_shown,
                            by_shell(view, state, action, uri)};
  NavigationVerdict verdict = decide_navigation(request);
  // An address leaves the window only as the answer to a press of the person's in it,
  // once per press: the engine counts a page's scripted click on its own link as a
  // click like any other, and a page must not open the user's browser in a loop. A
  // press inside a frame of the page belongs to that frame: its link navigates the
  // frame, whose response the main frame never shows.
  if (verdict == NavigationVerdict::OpenOutside &&
      (user_input_in_frame(*live.window) || !take_user_input(*live.window))) {
    request.user_initiated = false;
    verdict = decide_navigation(request);
  }
  switch (verdict) {
    case NavigationVerdict::Show:
    case NavigationVerdict::Undecided:
      return FALSE;
    case NavigationVerdict::OpenOutside:
      open_outside(GTK_WIDGET(view), uri);
      break;
    case NavigationVerdict::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A link with a target and a script's window.open. The application has one window, and
// closing any of its windows ends the backend, so no second one is made: the window's
// own pages open in it (Back returns), everything else goes where the policy says.
GtkWidget* on_create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) return nullptr;
  switch (decide_new_window(uri, state_of(view).remote_origin)) {
    case NavigationVerdict::Show:
      // Not from inside the engine's own signal.
      post_later([weak = *static_cast<std::weak_ptr<WindowCore>*>(data), target = std::string(uri)] {
        if (auto window = weak.lock(); window && window->view)
          webkit_web_view_load_uri(window->view.get(), target.c_str());
      });
      break;
    case NavigationVerdict::OpenOutside:
      // Once per press, as for a navigation.
      if (LiveWindow live = live_window(data); live && take_user_input(*live.window))
        open_outside(GTK_WIDGET(view), uri);
      break;
    case NavigationVerdict::Refuse:
    case NavigationVerdict::Undecided:
      break;
  }
  return nullptr;
}

// The shell's pages are drawn on the window's configured colour; the remote origin's
// pages on the engine's light default, so that a page without a background of its own
// is dark text on light, as in a browser. The switch happens at the commit, before the
// new page paints its first frame.
void on_load_changed_cb(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  NavigationState& state = state_of(view);
  const char* uri = webkit_web_view_get_uri(view);
  const bool local = uri != nullptr && is_local_page(uri);
  if (!local) state.remote_page_shown = true;
  if (!state.background || state.dark == local) return;
  state.dark = local;
  const std::string css_class = background_css_class(*state.background);
  LiveWindow live = live_window(data);
  GtkWidget* window = live && live.window->window ? GTK_WIDGET(live.window->window.get()) : nullptr;
  if (local) {
    const GdkRGBA rgba = rgba_of(*state.background);
    webkit_web_view_set_background_color(view, &rgba);
    if (window != nullptr) toolkit::add_style_class(window, css_class.c_str());
  } else {
    const GdkRGBA white{1.0f, 1.0f, 1.0f, 1.0f};
    webkit_web_view_set_background_color(view, &white);
    if (window != nullptr) toolkit::remove_style_class(window, css_class.c_str());
  }
}

// The window's own page for an address of the remote origin that could not be loaded:
// readable on its own colours, saying what failed in plain words, with a way to try
// again (a reload loads the failed address again, not this page).
std::string unreachable_page(const std::string& product, const std::string& uri, const std::string& reason) {
  return window_page(
      product,
      "<h1 id=\"unreachable\">The page could not be loaded</h1>"
      "<p>" +
          escaped(product) + " got no answer from <span id=\"address\">" + escaped(uri) +
          "</span>.</p><p id=\"reason\">" + escaped(reason) +
          "</p><button id=\"try-again\" "
          "onclick=\"location.replace(document.getElementById('address').textContent)\">Try again</button>");
}

gboolean on_load_failed_cb(WebKitWebView* view, WebKitLoadEvent, char* failing_uri, GError* error, gpointer data) {
  // A load that was stopped or replaced, or that the policy turned away, is not a
  // failure to show.
  if (error == nullptr || failing_uri == nullptr || error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      media_will_handle(error) || is_local_page(failing_uri)) {
    return FALSE;
  }
  // Another site's failure shows nothing: the window stays on its page.
  if (!response_shown(failing_uri, state_of(view).remote_origin)) return TRUE;
  LiveWindow live = live_window(data);
  const std::string product = live ? live.app->package.product_name : std::string();
  webkit_web_view_load_alternate_html(view, unreachable_page(product, failing_uri, error->message).c_str(), failing_uri,
                                      nullptr);
  return TRUE;
}

void on_opened_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<char, decltype(&g_free)> uri(static_cast<char*>(data), g_free);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    g_message("shell: could not open %s: %s", uri.get(), error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

}  // namespace

std::string escaped(const std::string& text) {
  char* markup = g_markup_escape_text(text.c_str(), -1);
  std::string result = markup;
  g_free(markup);
  return result;
}

std::string window_page(const std::string& product, const std::string& body) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>" + escaped(product) +
         "</title><style>"
         "html{background:#f8fafc;color:#1e293b;font-family:sans-serif}"
         "body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;"
         "gap:12px;text-align:center}"
         "h1{font-size:20px;margin:0}p{font-size:14px;margin:0;max-width:560px;line-height:1.5;color:#475569}"
         "button{margin-top:8px;font-size:14px;padding:8px 20px;border-radius:6px;border:1px solid #4f46e5;"
         "background:#4f46e5;color:#fff;cursor:pointer}"
         "</style></head><body>" +
         body + "</body></html>";
}

std::string background_css_class(const Colour& colour) { return "shell-background-" + colour.to_string().substr(1); }

void watch_navigation(const std::shared_ptr<WindowCore>& window, const std::optional<Colour>& background) {
  WebKitWebView* view = window->view.get();
  g_object_set_data_full(G_OBJECT(view), STATE_KEY, new NavigationState{{}, false, background, true, {}},
                         [](gpointer data) { delete static_cast<NavigationState*>(data); });
  connect_to_window(view, "decide-policy", on_decide_policy_cb, window);
  connect_to_window(view, "create", on_create_cb, window);
  connect_to_window(view, "load-changed", on_load_changed_cb, window);
  connect_to_window(view, "load-failed", on_load_failed_cb, window);
}

std::optional<std::string> remote_origin_of(WebKitWebView* view) { return state_of(view).remote_origin; }

void load_in_view(const WindowCore& window, const std::string& url) {
  WebKitWebView* view = window.view.get();
  if (auto origin = web_origin(url)) state_of(view).remote_origin = std::move(origin);
  webkit_web_view_load_uri(view, url.c_str());
  // As the engine spells it, which is how its navigation names it.
  const char* loading = webkit_web_view_get_uri(view);
  if (loading != nullptr) expect_shell_load(window, loading);
}

void expect_shell_load(const WindowCore& window, const std::string& url) {
  if (!is_local_page(url)) return;
  auto& loads = state_of(window.view.get()).shell_loads;
  if (loads.size() >= REMEMBERED_SHELL_LOADS) loads.erase(loads.begin());
  loads.emplace_back(url);
}

void open_outside(GtkWidget* near, const std::string& uri) {
  GAppLaunchContext* context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(near)));
  // What the shell set in its own environment for its rendering is not the user's
  // setting, and must not reach the user's browser.
  for (const std::string& name : variables_set_for_rendering()) g_app_launch_context_unsetenv(context, name.c_str());
  const std::string address = outside_address(uri);
  g_app_info_launch_default_for_uri_async(address.c_str(), context, nullptr, on_opened_cb, g_strdup(address.c_str()));
  g_object_unref(context);
}

}  // namespace shell::detail
