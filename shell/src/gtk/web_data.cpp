// Pages' storage (localStorage, IndexedDB, caches of service workers) belongs to an
// origin, and the origin of a backend's pages includes its port. A backend that binds
// any free port is a new origin at every launch: what its pages stored last time is
// out of their reach, yet stays on disk. The engine removes data by host, so "localhost"
// as a whole, not one port of it. The list of the ports whose storage is on disk is
// kept beside the data; while it holds fewer than KEPT_PORTS, a new port is only added
// to it; when it is full and a new port comes, the storage of the loopback host is
// removed before the page on the new port loads, and the list starts anew. So disk use
// stays bounded by the storage of KEPT_PORTS ports, while a backend that keeps its port
// (or comes back to it after an occasional fallback) keeps its pages' storage. Cookies
// are not removed: a cookie is not bound to a port, so the backend's cookies reach its
// pages on whatever port, and they expire by themselves.
#include "web_data.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "../navigation.hpp"
#include "../own_file.hpp"
#include "navigation_policy.hpp"
#include "run_events.hpp"

namespace shell::detail {
namespace {

constexpr const char* PORTS_FILE = "backend-ports";

// The storage that belongs to one origin; cookies, which do not, stay.
constexpr auto ORIGIN_STORAGE = static_cast<WebKitWebsiteDataTypes>(
    WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_SESSION_STORAGE | WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES |
    WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE | WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS |
    WEBKIT_WEBSITE_DATA_DOM_CACHE);

std::string ports_file(WebSession* session) {
  WebKitWebsiteDataManager* manager = data_manager_of(session);
  const char* folder = webkit_website_data_manager_get_base_data_directory(manager);
  if (folder == nullptr) return {};
  char* path = g_build_filename(folder, PORTS_FILE, nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

// The list is a few short lines; anything much longer is not ours.
constexpr std::size_t MAX_PORTS_FILE_BYTES = 4096;

// The ports in the list, or none when there is no list or what stands at its path is
// not one (reported once); the list then starts anew, as after a removal.
std::vector<std::uint16_t> read_ports(AppCore& app, const std::string& path) {
  std::vector<std::uint16_t> ports;
  auto text = read_own_file(path, MAX_PORTS_FILE_BYTES);
  if (!text) {
    warn(app, "backend port list ignored", path + ": " + text.error().text);
    return ports;
  }
  if (!*text) return ports;
  std::istringstream in(**text);
  for (long port = 0; in >> port;) {
    if (port > 0 && port <= 65535) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

void write_ports(const std::string& path, const std::vector<std::uint16_t>& ports) {
  // The engine makes its data folder when it first stores something, which may be later.
  char* folder = g_path_get_dirname(path.c_str());
  (void)g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  std::ostringstream text;
  for (std::uint16_t port : ports) text << port << '\n';
  // Replaced whole, so that a crash never leaves half a list.
  (void)g_file_set_contents(path.c_str(), text.str().c_str(), -1, nullptr);
}

// The loopback port of a navigation to http://localhost:PORT or
// http://127.0.0.1:PORT, or 0 for any other.
std::uint16_t loopback_port(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return 0;
  std::uint16_t port = 0;
  const char* host = g_uri_get_host(parsed);
  if (g_strcmp0(g_uri_get_scheme(parsed), "http") == 0 && host != nullptr &&
      (g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, "127.0.0.1") == 0) && g_uri_get_port(parsed) > 0) {
    port = static_cast<std::uint16_t>(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return port;
}

// A navigation held until the storage of past ports is gone.
struct HeldNavigation {
  GObjectPtr<WebKitPolicyDecision> decision;
  GObjectPtr<WebKitWebsiteDataManager> manager;
};

void on_storage_removed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HeldNavigation> held(static_cast<HeldNavigation*>(data));
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
    g_clear_error(&error);
  }
  // Whatever became of the removal, the page loads.
  webkit_policy_decision_use(held->decision.get());
}

void on_storage_listed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HeldNavigation> held(static_cast<HeldNavigation*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GList* all = webkit_website_data_manager_fetch_finish(manager, result, nullptr);
  GList* loopback = nullptr;
  for (GList* item = all; item != nullptr; item = item->next) {
    const char* name = webkit_website_data_get_name(static_cast<WebKitWebsiteData*>(item->data));
    if (g_strcmp0(name, "localhost") == 0 || g_strcmp0(name, "127.0.0.1") == 0) {
      loopback = g_list_prepend(loopback, item->data);
    }
  }
  if (loopback == nullptr) {
    webkit_policy_decision_use(held->decision.get());
  } else {
    webkit_website_data_manager_remove(manager, ORIGIN_STORAGE, loopback, nullptr, on_storage_removed, held.release());
  }
  g_list_free(loopback);
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

gboolean on_decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the backend's own origin, which the window was handed, has its port counted: a
  // page may embed frames of other local servers, and their ports are not the backend's.
  if (uri == nullptr || web_origin(uri) != remote_origin_of(view)) return FALSE;
  const std::uint16_t port = loopback_port(uri);
  if (port == 0) return FALSE;
  WebSession* session = session_of(view);
  // Ports already seen in this run need no second look.
  auto* seen = static_cast<std::set<std::uint16_t>*>(g_object_get_data(G_OBJECT(session), "shell-ports-seen"));
  if (seen == nullptr) {
    seen = new std::set<std::uint16_t>;
    g_object_set_data_full(G_OBJECT(session), "shell-ports-seen", seen,
                           [](gpointer data) { delete static_cast<std::set<std::uint16_t>*>(data); });
  }
  if (!seen->insert(port).second) return FALSE;
  std::string path = ports_file(session);
  LiveWindow live = live_window(data);
  if (path.empty() || !live) return FALSE;
  PortsAfterUse after = ports_after_use(read_ports(*live.app, path), port);
  write_ports(path, after.ports);
  if (!after.clear_storage) return FALSE;
  WebKitWebsiteDataManager* manager = data_manager_of(session);
  auto* held = new HeldNavigation{GObjectPtr<WebKitPolicyDecision>::share(decision),
                                  GObjectPtr<WebKitWebsiteDataManager>::share(manager)};
  webkit_website_data_manager_fetch(manager, ORIGIN_STORAGE, nullptr, on_storage_listed, held);
  return TRUE;
}

}  // namespace

std::string app_folder(const char* base, const std::string& identifier) {
  char* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

WebEngine make_persistent_engine(const std::string& identifier) {
  std::string data = app_folder(g_get_user_data_dir(), identifier);
  WebEngine engine = make_web_engine(data, app_folder(g_get_user_cache_dir(), identifier));
  // Without a file of their own the engine keeps cookies in memory only, and a
  // backend's "remember me" is gone at the next start.
  char* cookies = g_build_filename(data.c_str(), "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(cookie_manager_of(engine.session), cookies,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  return engine;
}

void watch_backend_origins(const std::shared_ptr<WindowCore>& window) {
  connect_to_window(window->view.get(), "decide-policy", on_decide_policy_cb, window);
}

PortsAfterUse ports_after_use(std::vector<std::uint16_t> ports, std::uint16_t port) {
  auto found = std::find(ports.begin(), ports.end(), port);
  if (found != ports.end()) {
    ports.erase(found);
    ports.insert(ports.begin(), port);
    // A list that grew past its bound (written by an earlier version, or by hand) is
    // brought back to it, keeping the most recent ports.
    if (ports.size() > KEPT_PORTS) ports.resize(KEPT_PORTS);
    return {std::move(ports), false};
  }
  if (ports.size() >= KEPT_PORTS) return {{port}, true};
  ports.insert(ports.begin(), port);
  return {std::move(ports), false};
}

}  // namespace shell::detail
