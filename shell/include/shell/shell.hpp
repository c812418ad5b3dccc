// The desktop web-view window shell: one application, its windows with their web
// views, managed state, hooks, page events and the embedded-asset server.
//
// Threads: the application is built and run on the thread that will own the event
// loop (the process's main thread). Every method documented "any thread" may be called
// from any thread; it either reads immutable data, takes the shell's own locks, or
// posts the work to the event loop. Hooks are always called on the event-loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/config.hpp"
#include "shell/result.hpp"

namespace shell {

// The shell's own lower-case name, used where a message names this layer.
inline constexpr std::string_view NAME = "shell";

// The scheme under which the embedded assets are served; local pages live at
// "app://localhost/<path>", which is also the policy's 'self'.
inline constexpr std::string_view LOCAL_SCHEME = "app";
inline constexpr std::string_view LOCAL_ORIGIN = "app://localhost";

// Placeholders that the asset server replaces, in every HTML response, with a fresh
// nonce, adding "'nonce-<value>'" to the matching policy directive.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__SHELL_STYLE_NONCE__";
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__SHELL_SCRIPT_NONCE__";

// A parsed absolute URL.
class Url {
 public:
  static Result<Url> parse(std::string_view text);
  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }  // -1 when the URL names none

 private:
  std::string text_, scheme_, host_;
  int port_ = -1;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Resized,
  Focused,
  ScaleFactorChanged,
  // Files dropped on one of the shell's own pages, which do not see the drop. A backend
  // page gets its drop as in a browser, and no event comes.
  DragDrop,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }
  bool focused = false;                       // Focused
  Size size;                                  // Resized
  std::vector<std::filesystem::path> paths;   // DragDrop: the dropped files, in order

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class RunEventKind {
  Ready,          // first turn of the event loop, after the setup hook returned
  ExitRequested,  // no window is left, or exit was requested; may be prevented
  Exit,           // the last event: the loop is ending
  WindowEvent,    // a window event, after the window-event hook saw it
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::string label = {}) : kind_(kind), label_(std::move(label)) {}
  RunEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }  // the window's, for window events
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  RunEventKind kind_;
  std::string label_;
  bool exit_prevented_ = false;
};

namespace detail {
struct AppCore;
struct WindowCore;
}  // namespace detail

class WindowHandle;

// The running application. Cheap to copy; any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Managed state registered with Builder::manage, or nullptr. Any thread.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }

  // The resource directory; fails with "unknown path". Any thread.
  Result<std::filesystem::path> resource_dir() const;

  // A window by label, or nothing once it is gone. Any thread.
  std::optional<WindowHandle> get_window(std::string_view label) const;

  // Sends an event with a JSON payload to every local page listening for it. Fails
  // for an invalid event name or a payload that is not JSON. Any thread.
  Result<> emit(std::string_view event, std::string_view json_payload) const;

  // Sends the event like emit, and also keeps it: a listener that subscribes to the
  // event later, in any page, receives every kept event in the order they were sent.
  // For facts that stay true (a failure the page must show whenever it is ready).
  Result<> emit_retained(std::string_view event, std::string_view json_payload) const;

  // Drops the kept events named `event`: a later listener no longer receives them. For
  // a fact that has stopped being true (a failure that a new attempt replaces). Any
  // thread.
  void forget_retained(std::string_view event) const;

  // Asks the event loop to end (after the ExitRequested event). Any thread.
  void exit(int code = 0) const;

  const PackageInfo& package() const;

 private:
  friend class WindowHandle;
  void* find_state(std::type_index type) const;
  Result<> send(std::string_view event, std::string_view json_payload, bool retain) const;
  std::shared_ptr<detail::AppCore> core_;
};

// A window together with its web view. Cheap to copy; any thread. Requests on a
// window that has gone fail with "window closed".
class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<detail::WindowCore> core, AppHandle app)
      : core_(std::move(core)), app_(std::move(app)) {}

  const std::string& label() const;
  const AppHandle& app() const { return app_; }

  // Loads the URL into the window's web view, replacing the current page. The request
  // is posted to the event loop; its outcome is not awaited. An http or https URL's
  // origin becomes the window's remote origin: the one origin besides the shell's own
  // pages that the window shows. Links to any other site open in the user's browser.
  Result<> navigate(const Url& url) const;

  // Behaves as if the user had asked to close the window.
  Result<> close() const;

  // Runs a script in the page and hands its result, as JSON text, to `done` on the
  // event-loop thread. Meant for tests and diagnostics.
  Result<> evaluate(std::string script, std::function<void(Result<std::string>)> done) const;

  // The current inner size, title and URL as the event loop last saw them.
  Size inner_size() const;
  std::string title() const;
  std::string url() const;

 private:
  std::shared_ptr<detail::WindowCore> core_;
  AppHandle app_;
};

// Settles what the shell sets in its own process's environment (the rendering paths
// that suit this machine). Call it at process entry, while the process has a single
// thread and after saving any environment meant for child processes; without it the
// shell decides what it can without touching the environment.
void prepare_process();

// Keeps an interrupt, termination or hang-up request (SIGINT, SIGTERM, SIGHUP) that comes
// before the event loop runs, and hands it to the loop once it runs, which then ends the
// application the orderly way, exactly as for such a request during the run. Without it
// a request during the start ends the process by the signal's default action. Call it
// first thing at process entry, while the process has a single thread: it installs the
// process's handlers for these signals. App::run_return hands them to the loop's own
// sources, or, in a launch that only passes its activation on to a running instance,
// back to their default action.
void keep_terminating_signals();

using SetupHook = std::function<Result<>(const AppHandle&)>;
using SoleInstanceHook = std::function<void(const AppHandle&)>;
using WindowEventHook = std::function<void(const WindowHandle&, WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, RunEvent&)>;
// Called for every event that a local page sends with the script interface's emit
// (which only windows granted it may do), after the pages' listeners have been sent it;
// the payload is JSON text.
using PageEventHook =
    std::function<void(const WindowHandle&, std::string_view event, std::string_view json_payload)>;
// Called, on any thread, for a failure the shell cannot go on from; must not return.
using FatalHandler = std::function<void(const std::string& message)>;
// Called, on the event-loop thread, for a problem the shell goes on from (a remembered
// window state it cannot use, say): a lower-case description and a display text.
using WarningHook = std::function<void(const std::string& description, const std::string& text)>;

class App;

class Builder {
 public:
  Builder();

  // Registers one value per type, constructed in place; reachable afterwards with
  // AppHandle::try_state from every handle on every thread.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    states_.emplace(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }

  Builder& setup(SetupHook hook);
  // Called from build, on its thread, once the display is open and this launch holds
  // the application's name on the session's bus, so is sure to be the session's one
  // instance: before the rest of the toolkit's start (which may wait for the session's
  // accessibility bus), the application's own registration (the toolkit's theme) and
  // the web engine, which take a good part of the start, so that what a sole instance
  // starts in any case can run beside them. Not called when the name could not be
  // taken then (another instance holds it, there is no bus, the bus refuses it): such
  // a launch learns what it is from the App that build gives.
  Builder& on_sole_instance(SoleInstanceHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& on_page_event(PageEventHook hook);
  Builder& on_fatal(FatalHandler handler);
  // Without one, such problems are not reported anywhere.
  Builder& on_warning(WarningHook hook);

  // Resolves the resource directory from `dir` instead of from the executable's
  // location (<exe dir>/../lib/<package>); the canonical form is taken all the same.
  // For tests that lay out their own resource directory.
  Builder& resource_dir(std::filesystem::path dir);

  // Lets the windows' web views open the web engine's inspector (the "Inspect Element"
  // entry of the context menu, Ctrl+Shift+I). Off unless asked for: it is meant for
  // the people who build the pages, not for the application's users.
  Builder& developer_tools(bool enabled);

  // Opens the display, registers the application on the desktop session's bus under
  // its identifier and prepares the web engine. Fails with a display text, for example
  // when no display can be opened. When another instance of the application already
  // runs in the session, the web engine is left alone and the App it gives is remote.
  // A launch that takes the name is told so on the way (on_sole_instance).
  Result<App> build(Config config);

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  SetupHook setup_;
  SoleInstanceHook sole_instance_;
  WindowEventHook window_event_;
  PageEventHook page_event_;
  FatalHandler fatal_;
  WarningHook warning_;
  std::optional<std::filesystem::path> resource_dir_;
  bool developer_tools_ = false;
};

// The built application. It owns the toolkit's objects and releases them on the thread
// that built it: when its event loop has ended, or when it is dropped without having run.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();
  AppHandle handle() const { return AppHandle(core_); }

  // True when another instance of the application runs in this desktop session (it
  // owns the identifier on the session bus). Running a remote App asks that instance
  // to present its window and ends with 0; no window, hook or event of this one runs.
  bool is_remote() const;

  // Runs the event loop and ends the process with the exit code when it is over.
  [[noreturn]] void run(RunEventHook hook);

  // Runs the event loop and returns the exit code instead; for tests. An application
  // runs once: a second call returns -1 at once.
  int run_return(RunEventHook hook);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace shell
