// The shell's shared state behind the public handles, with the GTK backend's objects.
//
// Fields under "guarded by AppCore::mutex" may be read from any thread; the toolkit's
// objects are touched on the event-loop thread alone, and released there: a window's
// when it is destroyed, the application's when the event loop has ended. Handles on
// other threads may outlive both, so nothing here unreferences a toolkit object from a
// destructor that might run elsewhere.
#pragma once


#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../assets.hpp"
#include "../commands.hpp"
#include "../permissions.hpp"
#include "gobject.hpp"
#include "web_engine.hpp"
#include "shell/shell.hpp"

namespace shell::detail {

struct AppCore;
class WindowStateStore;

struct WindowCore {
  std::string label;
  std::weak_ptr<AppCore> app;

  // Guarded by AppCore::mutex, so handles on any thread can read them.
  bool alive = true;
  std::uint64_t page = 0;                                    // bumped at every committed navigation
  std::set<std::pair<std::string, std::int64_t>> listeners;  // (event, handler id) of the current page
  Size inner_size;
  std::string title;
  std::string uri;

  // Event-loop thread only.
  ToplevelOwner window;
  GObjectPtr<WebKitWebView> view;
  std::vector<SignalConnection> connections;
  std::string first_page_uri;                         // the address the window was created with
  std::optional<std::string> unconfirmed_navigation;  // issued before the first commit
  guint first_commit_timer = 0;                       // issues it again if nothing commits
  gint64 unanswered_input_at = 0;                     // monotonic time of a press, see user_input.hpp
  bool input_in_frame = false;                        // that press reached a frame of the page

  void cancel_first_commit_timer() {
    if (first_commit_timer != 0) g_source_remove(first_commit_timer);
    first_commit_timer = 0;
  }

  // Disconnects every handler, drops the view and destroys the window unless it is
  // going already. Event-loop thread; called again from the window's own destroy
  // handler, which the destruction runs, and harmless then.
  void release_native() {
    cancel_first_commit_timer();
    connections.clear();
    view.reset();
    window.reset();
  }
};

// A window and its application as a signal handler finds them: both alive, or neither.
struct LiveWindow {
  std::shared_ptr<WindowCore> window;
  std::shared_ptr<AppCore> app;
  explicit operator bool() const { return window && app; }
};

// The window behind a handler's data, which is a std::weak_ptr<WindowCore> made by
// connect_to_window.
inline LiveWindow live_window(gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!window) return {};
  return {window, window->app.lock()};
}

// Connects a handler whose data is a weak reference to the window; the reference is
// freed with the connection, which the window owns.
template <class Handler>
void connect_to_window(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<WindowCore>& window) {
  window->connections.emplace_back(
      instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowCore>(window),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); });
}

// Runs a decoded page command for the window that sent it; the answer is JSON.
using CommandRunner = std::function<Result<nlohmann::json>(const LiveWindow&, const Command&)>;

struct AppCore {
  // Fixed at build time; read without a lock.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> window_configs;
  bool global_api = true;
  bool developer_tools = false;
  std::optional<Image> icon;
  std::optional<std::filesystem::path> resource_dir_override;
  AssetServer assets;
  Permissions permissions;
  SetupHook setup;
  WindowEventHook window_event;
  PageEventHook page_event;
  FatalHandler fatal;
  WarningHook warning;  // called on the event-loop thread only
  CommandRunner run_command;
  std::shared_ptr<WindowStateStore> window_states;  // event-loop thread only
  std::weak_ptr<AppCore> self;

  std::mutex mutex;
  std::vector<std::shared_ptr<WindowCore>> windows;  // guarded by mutex
  // Events sent with emit_retained, as (event, JSON payload), in order; guarded by mutex.
  std::vector<std::pair<std::string, std::string>> retained;

  // Event-loop thread only.
  RunEventHook run_hook;
  int exit_code = 0;
  bool activated = false;
  bool remote = false;  // another instance owns the identifier on the session bus
  bool ran = false;
  bool ended = false;
  GObjectPtr<GtkApplication> gtk_app;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebSession> session;  // the same object as the context with WebKit2GTK 4.1
  std::vector<SignalConnection> connections;
};

}  // namespace shell::detail
