// The web engine as the shared code sees it, whichever API the build is against:
// WebKitGTK 6.0 (GTK 4) or WebKit2GTK 4.1 (GTK 3). The two are one engine; they differ in
// where a few things live, and only those are named here.
//
// The largest difference is the session: 6.0 keeps web data, cookies and downloads on a
// network session of its own, next to the web context; 4.1 keeps them on the web context
// itself, through its website data manager. The shared code holds a `WebSession` and
// asks it for those.
#pragma once

#include <gtk/gtk.h>

#include <string>

#if defined(TARNWICK_GTK4)
#include <webkit/webkit.h>
#elif defined(TARNWICK_GTK3)
#include <webkit2/webkit2.h>
#else
#error "the build chooses a toolkit: TARNWICK_GTK3 or TARNWICK_GTK4"
#endif

namespace shell::detail {

#if defined(TARNWICK_GTK4)
using WebSession = WebKitNetworkSession;

inline WebSession* session_of(WebKitWebView* view) { return webkit_web_view_get_network_session(view); }
inline WebKitWebsiteDataManager* data_manager_of(WebSession* session) {
  return webkit_network_session_get_website_data_manager(session);
}
inline WebKitCookieManager* cookie_manager_of(WebSession* session) {
  return webkit_network_session_get_cookie_manager(session);
}
// A script message's value, as the "script-message-received" signal passes it.
using ScriptMessage = JSCValue;
inline JSCValue* value_of(ScriptMessage* message) { return message; }
inline gboolean register_message_handler(WebKitUserContentManager* content, const char* name, const char* world) {
  return webkit_user_content_manager_register_script_message_handler(content, name, world);
}
// A load that the engine hands to its media player, which ends the page load with this
// error although nothing failed.
inline bool media_will_handle(const GError* error) {
  return g_error_matches(error, WEBKIT_MEDIA_ERROR, WEBKIT_MEDIA_ERROR_WILL_HANDLE_LOAD);
}
#else
using WebSession = WebKitWebContext;

inline WebSession* session_of(WebKitWebView* view) { return webkit_web_view_get_context(view); }
inline WebKitWebsiteDataManager* data_manager_of(WebSession* session) {
  return webkit_web_context_get_website_data_manager(session);
}
inline WebKitCookieManager* cookie_manager_of(WebSession* session) {
  return webkit_website_data_manager_get_cookie_manager(data_manager_of(session));
}
using ScriptMessage = WebKitJavascriptResult;
inline JSCValue* value_of(ScriptMessage* message) { return webkit_javascript_result_get_js_value(message); }
inline gboolean register_message_handler(WebKitUserContentManager* content, const char* name, const char* world) {
  return webkit_user_content_manager_register_script_message_handler_in_world(content, name, world);
}
inline bool media_will_handle(const GError* error) {
  return g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}
#endif

// A handler of the view's "context-menu" signal, which 4.1 also passes the event that
// asked for the menu.
using ContextMenuHandler = gboolean (*)(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer);
template <ContextMenuHandler handler>
GCallback context_menu_callback() {
#if defined(TARNWICK_GTK4)
  return G_CALLBACK(handler);
#else
  return G_CALLBACK(+[](WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                        gpointer data) { return handler(view, menu, hit, data); });
#endif
}

// The session that keeps the application's web data (cookies, storage, caches) in
// `data_dir` and `cache_dir` between runs, and the web context that its views are made
// with. On 4.1 they are one object. The engine's sandbox is on in both: 6.0 always has
// it, and 4.1 only when asked, before its first web process starts.
struct WebEngine {
  WebKitWebContext* context = nullptr;  // a reference of its own
  WebSession* session = nullptr;        // a reference of its own
};
WebEngine make_web_engine(const std::string& data_dir, const std::string& cache_dir);

// A view of `engine`'s, whose pages get `content`'s scripts and messages.
WebKitWebView* new_web_view(const WebEngine& engine, WebKitUserContentManager* content);

}  // namespace shell::detail
