// The shell's shared state behind the public handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "permissions.hpp"
#include "shell/shell.hpp"

// The native types are only named here; their definitions stay in the GTK backend.
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace shell::detail {

struct AppCore;

struct WindowCore {
  std::string label;
  std::weak_ptr<AppCore> app;

  // Guarded by AppCore::mutex, so handles on any thread can read them.
  bool alive = true;
  std::uint64_t page = 0;                              // bumped at every committed navigation
  std::set<std::pair<std::string, std::int64_t>> listeners;  // (event, handler id) of the current page
  Size inner_size;
  std::string title;
  std::string uri;

  // Event-loop thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string first_page_uri;  // the address the window was created with
  std::optional<std::string> unconfirmed_navigation;  // issued before the first commit
};

struct AppCore {
  // Fixed at build time; read without a lock.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> window_configs;
  bool global_api = true;
  std::optional<Image> icon;
  std::optional<std::filesystem::path> resource_dir_override;
  AssetServer assets;
  Permissions permissions;
  SetupHook setup;
  WindowEventHook window_event;
  FatalHandler fatal;
  std::weak_ptr<AppCore> self;

  std::mutex mutex;
  std::vector<std::shared_ptr<WindowCore>> windows;  // guarded by mutex
  // Events sent with emit_retained, as (event, JSON payload), in order; guarded by mutex.
  std::vector<std::pair<std::string, std::string>> retained;

  // Event-loop thread only.
  RunEventHook run_hook;
  int exit_code = 0;
  bool activated = false;
  bool ended = false;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitNetworkSession* session = nullptr;
};

}  // namespace shell::detail
