#include "web_engine.hpp"

namespace shell::detail {

#if defined(TARNWICK_GTK4)

WebEngine make_web_engine(const std::string& data_dir, const std::string& cache_dir) {
  return {webkit_web_context_new(), webkit_network_session_new(data_dir.c_str(), cache_dir.c_str())};
}

WebKitWebView* new_web_view(const WebEngine& engine, WebKitUserContentManager* content) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context, "network-session",
                                      engine.session, "user-content-manager", content, nullptr));
}

#else

WebEngine make_web_engine(const std::string& data_dir, const std::string& cache_dir) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context keeps its own reference
  // Pages run confined as they do with the newer API, where the sandbox is always on.
  // It can only be turned on before the context starts its first web process.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return {context, WEBKIT_WEB_CONTEXT(g_object_ref(context))};
}

WebKitWebView* new_web_view(const WebEngine& engine, WebKitUserContentManager* content) {
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context, "user-content-manager", content, nullptr));
}

#endif

}  // namespace shell::detail
