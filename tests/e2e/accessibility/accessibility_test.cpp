// What a screen reader finds of the launcher, read the way it reads it: over the
// accessibility bus (AT-SPI), in a session of the test's own. The session bus is a
// dbus-daemon started here; it starts the accessibility bus when the toolkit asks for
// it, and both end with the test.
//
// What there is to find depends on the toolkit (see CMakeLists.txt): with GTK 3, or GTK 4
// from 4.14 on, the web engine joins the page's tree below the web view, and a screen
// reader reads and operates the page itself; with an older GTK 4 it finds the window and
// the web view only, while the engine's tree of the page stands apart.
#include <atspi/atspi-constants.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher_process.hpp"

extern char** environ;

namespace tarnwick::testing {
namespace {

// An object on the accessibility bus: the connection that serves it and its path.
struct Object {
  std::string bus_name;
  std::string path;
};

GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* arguments = nullptr) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, arguments, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

std::optional<pid_t> owner_pid(GDBusConnection* bus, const char* name) {
  GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name));
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The accessibility bus, as a screen reader connects to it: its address comes from
// the session bus's org.a11y.Bus service, which starts it on first use.
class AccessibilityBus {
 public:
  explicit AccessibilityBus(GDBusConnection* session) {
    GVariant* reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    if (reply == nullptr) return;
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
  }
  ~AccessibilityBus() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  explicit operator bool() const { return bus_ != nullptr; }
  GDBusConnection* connection() const { return bus_; }

  // The registry's root: the desktop, whose children are the applications.
  static Object desktop() { return {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}; }

  // The children as a screen reader's library asks for them, by count and then one by
  // index: GTK 3's bridge leaves the page that the web view embeds out of its answer to
  // GetChildren, and gives it only by index.
  std::vector<Object> children(const Object& object) const {
    std::vector<Object> result;
    GVariant* count = property(object, "org.a11y.atspi.Accessible", "ChildCount");
    if (count == nullptr) return result;
    const gint32 n = g_variant_get_int32(count);
    g_variant_unref(count);
    for (gint32 i = 0; i < n; ++i) {
      GVariant* reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Accessible", "GetChildAtIndex",
                             g_variant_new("(i)", i));
      if (reply == nullptr) continue;
      GVariant* child = g_variant_get_child_value(reply, 0);
      result.push_back(reference(child));
      g_variant_unref(child);
      g_variant_unref(reply);
    }
    return result;
  }

  std::string name(const Object& object) const {
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"));
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string result = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
  }

  // The role as a screen reader takes it: the number, which its own role names come
  // from (the toolkit's names may differ).
  std::optional<AtspiRole> role(const Object& object) const {
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Accessible", "GetRole");
    if (reply == nullptr) return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
    return static_cast<AtspiRole>(role);
  }

  std::string text(const Object& object) const {
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Text", "GetText",
                           g_variant_new("(ii)", 0, -1));
    if (reply == nullptr) return {};
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string result = text;
    g_variant_unref(reply);
    return result;
  }

  // An object that a method or property gives as a reference: (so).
  static Object reference(GVariant* value) {
    const char* name = nullptr;
    const char* path = nullptr;
    g_variant_get(value, "(&s&o)", &name, &path);
    return {name, path};
  }

  // A property's value, or nothing when the object does not have it.
  GVariant* property(const Object& object, const char* interface, const char* name) const {
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::optional<Object> parent(const Object& object) const {
    GVariant* value = property(object, "org.a11y.atspi.Accessible", "Parent");
    if (value == nullptr) return std::nullopt;
    Object result = reference(value);
    g_variant_unref(value);
    return result;
  }

  // The object's attributes, such as a heading's "level".
  std::map<std::string, std::string> attributes(const Object& object) const {
    std::map<std::string, std::string> result;
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Accessible", "GetAttributes");
    if (reply == nullptr) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{ss})", &iter);
    const char* key = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_loop(iter, "{&s&s}", &key, &value)) result.emplace(key, value);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return result;
  }

  // The targets of the object's relations of one type (labelled-by, for a field).
  std::vector<Object> related(const Object& object, AtspiRelationType type) const {
    std::vector<Object> result;
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Accessible", "GetRelationSet");
    if (reply == nullptr) return result;
    GVariant* relations = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(relations); ++i) {
      GVariant* relation = g_variant_get_child_value(relations, i);
      guint32 relation_type = 0;
      GVariant* targets = nullptr;
      g_variant_get(relation, "(u@a(so))", &relation_type, &targets);
      if (relation_type == static_cast<guint32>(type)) {
        for (gsize t = 0; t < g_variant_n_children(targets); ++t) {
          GVariant* target = g_variant_get_child_value(targets, t);
          result.push_back(reference(target));
          g_variant_unref(target);
        }
      }
      g_variant_unref(targets);
      g_variant_unref(relation);
    }
    g_variant_unref(relations);
    g_variant_unref(reply);
    return result;
  }

  // Runs the object's action of that name, as a screen reader's "activate" does; false
  // when it has no such action or the object refused it. The actions are counted and
  // named one by one, as a screen reader's library does: the web engine leaves
  // GetActions, which asks for all of them at once, unanswered until the call times out.
  bool do_action(const Object& object, const std::string& action) const {
    GVariant* count = property(object, "org.a11y.atspi.Action", "NActions");
    if (count == nullptr) return false;
    const gint32 n = g_variant_get_int32(count);
    g_variant_unref(count);
    for (gint32 i = 0; i < n; ++i) {
      GVariant* reply =
          call(bus_, object.bus_name, object.path, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", i));
      if (reply == nullptr) continue;
      const char* name = nullptr;
      g_variant_get(reply, "(&s)", &name);
      const bool wanted = action == name;
      g_variant_unref(reply);
      if (!wanted) continue;
      reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", i));
      if (reply == nullptr) return false;
      gboolean done = FALSE;
      g_variant_get(reply, "(b)", &done);
      g_variant_unref(reply);
      return done != FALSE;
    }
    return false;
  }

  // A table's shape and its cells, through its Table interface.
  std::optional<int> table_size(const Object& table, const char* dimension) const {
    GVariant* value = property(table, "org.a11y.atspi.Table", dimension);
    if (value == nullptr) return std::nullopt;
    int result = g_variant_get_int32(value);
    g_variant_unref(value);
    return result;
  }
  std::optional<Object> column_header(const Object& table, int column) const {
    return table_reference(table, "GetColumnHeader", g_variant_new("(i)", column));
  }
  std::optional<Object> cell(const Object& table, int row, int column) const {
    return table_reference(table, "GetAccessibleAt", g_variant_new("(ii)", row, column));
  }

  // Asks the registry to have applications send events of `event` ("object:
  // state-changed:focused"): toolkits send none that nobody listens for. It stays
  // registered while this connection is open.
  bool listen_for(const char* event) const {
    GVariant* reply = call(bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                           "RegisterEvent", g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Names on the bus.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
    if (reply == nullptr) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) result.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return result;
  }

  // The object paths directly below `path` that `bus_name` serves.
  std::vector<std::string> nodes(const std::string& bus_name, const std::string& path) const {
    std::vector<std::string> result;
    GVariant* reply = call(bus_, bus_name, path, "org.freedesktop.DBus.Introspectable", "Introspect");
    if (reply == nullptr) return result;
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    for (GDBusNodeInfo** node = info != nullptr ? info->nodes : nullptr; node != nullptr && *node != nullptr; ++node) {
      result.push_back(path + "/" + (*node)->path);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    g_variant_unref(reply);
    return result;
  }

 private:
  std::optional<Object> table_reference(const Object& table, const char* method, GVariant* arguments) const {
    GVariant* reply = call(bus_, table.bus_name, table.path, "org.a11y.atspi.Table", method, arguments);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = g_variant_get_child_value(reply, 0);
    Object result = reference(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
  }

  GDBusConnection* bus_ = nullptr;
};

// A session bus of the program's own, set in this process's environment before any
// thread exists, so that the launcher started below inherits it.
class SessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr};
    const int spawned =
        ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ASSERT_EQ(spawned, 0);
    std::string address;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(pipe_fds[0]);
    ASSERT_FALSE(address.empty());
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
    // The toolkit also looks for an accessibility bus on the X display; only the
    // session's own counts here.
    ::unsetenv("AT_SPI_BUS_ADDRESS");
  }

  void TearDown() override {
    // The accessibility bus's launcher, the bus and its registry belong to this
    // session: they end with it, whether or not they would notice on their own.
    std::vector<pid_t> helpers;
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      if (auto pid = owner_pid(session, "org.a11y.Bus")) helpers.push_back(*pid);
      {
        AccessibilityBus a11y(session);
        if (a11y) {
          if (auto pid = owner_pid(a11y.connection(), "org.a11y.atspi.Registry")) helpers.push_back(*pid);
          if (auto pid = owner_pid(a11y.connection(), "org.freedesktop.DBus")) helpers.push_back(*pid);
        }
      }
      g_dbus_connection_close_sync(session, nullptr, nullptr);
      g_object_unref(session);
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    for (pid_t pid : helpers) {
      if (!wait_until([&] { return ::kill(pid, 0) != 0; }, 3s)) ::kill(pid, SIGKILL);
    }
  }

 private:
  pid_t daemon_ = -1;
};

// Depth-first search for the first object whose text or name contains `needle`.
bool find_text(const AccessibilityBus& a11y, const Object& object, const std::string& needle, int depth = 0) {
  if (depth > 20) return false;
  if (a11y.text(object).find(needle) != std::string::npos || a11y.name(object).find(needle) != std::string::npos) {
    return true;
  }
  for (const auto& child : a11y.children(object)) {
    if (find_text(a11y, child, needle, depth + 1)) return true;
  }
  return false;
}

TEST(Accessibility, AScreenReaderFindsTheApplicationItsWindowAndTheEngineHasThePage) {
  // A backend that never announces a port: the window stays on the loading page.
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_OUTPUT", "starting\\n"}});
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  AccessibilityBus a11y(session);
  ASSERT_TRUE(a11y);

  // The application, by the program's name, with its one window: a frame titled as
  // the window is.
  std::optional<Object> application;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& child : a11y.children(AccessibilityBus::desktop())) {
          if (a11y.name(child) == "tarnwick") application = child;
        }
        return application.has_value();
      },
      30s))
      << launcher.standard_error();
  EXPECT_EQ(a11y.role(*application), ATSPI_ROLE_APPLICATION);
  std::vector<Object> windows;
  ASSERT_TRUE(wait_until([&] { return !(windows = a11y.children(*application)).empty(); }, 10s));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(a11y.role(windows[0]), ATSPI_ROLE_FRAME);
  EXPECT_EQ(a11y.name(windows[0]), "Tarnwick");
  // Inside it, the web view, under the layer that holds the window's notices.
  auto content = a11y.children(windows[0]);
  ASSERT_EQ(content.size(), 1u);
  if (a11y.name(content[0]) == "GtkOverlay") content = a11y.children(content[0]);
  EXPECT_TRUE(std::any_of(content.begin(), content.end(),
                          [&](const Object& child) { return a11y.name(child) == "WebKitWebView"; }));

  // The web engine's own tree of the loading page, which its sandboxed web process
  // serves on the accessibility bus under a name of its own (through the sandbox's bus
  // proxy). With this toolkit nothing joins it below the web view; see the README.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& name : a11y.names()) {
          if (name.find(".Sandboxed.WebProcess-") == std::string::npos) continue;
          for (const auto& root : a11y.nodes(name, "/org/a11y/webkit/accessible")) {
            if (find_text(a11y, {name, root}, "Starting up")) return true;
          }
        }
        return false;
      },
      20s));

  ASSERT_TRUE(launcher.request_close());
  auto status = launcher.wait_for_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  g_object_unref(session);
}

// The first object at or below `object`, depth first, that is `wanted`.
std::optional<Object> find(const AccessibilityBus& a11y, const Object& object,
                           const std::function<bool(const Object&)>& wanted, int depth = 0) {
  if (depth > 40) return std::nullopt;
  if (wanted(object)) return object;
  for (const auto& child : a11y.children(object)) {
    if (auto found = find(a11y, child, wanted, depth + 1)) return found;
  }
  return std::nullopt;
}

// The application named `name` among the desktop's children.
std::optional<Object> application_named(const AccessibilityBus& a11y, const std::string& name) {
  for (const auto& child : a11y.children(AccessibilityBus::desktop())) {
    if (a11y.name(child) == name) return child;
  }
  return std::nullopt;
}

// The object's parents up to its application, nearest first, as a screen reader walks
// them to say where the focus is; empty when the chain breaks off before an application.
std::vector<Object> ancestors(const AccessibilityBus& a11y, Object object) {
  std::vector<Object> chain;
  for (int depth = 0; depth < 64; ++depth) {
    auto up = a11y.parent(object);
    if (!up || up->path == "/org/a11y/atspi/null") return {};
    chain.push_back(*up);
    if (a11y.role(*up) == ATSPI_ROLE_APPLICATION) return chain;
    object = *up;
  }
  return {};
}

// The objects that gained the keyboard focus, in order, as the accessibility bus
// announces them (object:state-changed:focused). The events are delivered on this
// thread's main context, which take() runs.
class FocusEvents {
 public:
  explicit FocusEvents(GDBusConnection* bus)
      : bus_(bus),
        subscription_(g_dbus_connection_signal_subscribe(bus, nullptr, "org.a11y.atspi.Event.Object", "StateChanged",
                                                         nullptr, "focused", G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &FocusEvents::on_state_changed, this, nullptr)) {}
  ~FocusEvents() { g_dbus_connection_signal_unsubscribe(bus_, subscription_); }
  FocusEvents(const FocusEvents&) = delete;
  FocusEvents& operator=(const FocusEvents&) = delete;

  std::vector<Object> take() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::exchange(gained_, {});
  }

 private:
  // The event's arguments begin with the state's name and whether it was gained (1)
  // or lost (0).
  static void on_state_changed(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                               GVariant* parameters, gpointer self) {
    if (g_variant_n_children(parameters) < 2) return;
    GVariant* detail = g_variant_get_child_value(parameters, 1);
    if (g_variant_is_of_type(detail, G_VARIANT_TYPE_INT32) && g_variant_get_int32(detail) == 1) {
      static_cast<FocusEvents*>(self)->gained_.push_back({sender, path});
    }
    g_variant_unref(detail);
  }

  GDBusConnection* bus_;
  guint subscription_;
  std::vector<Object> gained_;
};

// Presses Tab in the launcher's window as a user does (XTEST), once it has the
// keyboard focus.
bool press_tab() {
  return std::system("xdotool search --onlyvisible --name '^Tarnwick$' windowfocus --sync key --clearmodifiers Tab") ==
         0;
}

// A research page with what a screen reader has to read and operate: a heading, a
// button whose press the page answers (on the page and to the backend), a field with a
// label, and a table with a header row.
constexpr const char* RESEARCH_PAGE = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Research</title></head>
<body>
<h1>Portfolio results</h1>
<p id="status">Idle</p>
<button type="button" id="run">Run backtest</button>
<label for="ticker">Ticker</label> <input id="ticker" type="text">
<table>
<thead><tr><th>Year</th><th>Return</th></tr></thead>
<tbody><tr><td>2024</td><td>7.5%</td></tr><tr><td>2025</td><td>-1.2%</td></tr></tbody>
</table>
<script>
document.getElementById("run").addEventListener("click", () => {
  document.getElementById("status").textContent = "Backtest started";
  fetch("/pressed");
});
</script>
</body></html>
)";

TEST(Accessibility, AScreenReaderReadsAndOperatesTheBackendsPage) {
  char scratch[] = "/tmp/tarnwick-a11y-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::filesystem::path page = std::filesystem::path(scratch) / "page.html";
  std::ofstream(page) << RESEARCH_PAGE;

  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  AccessibilityBus a11y(session);
  ASSERT_TRUE(a11y);
  // The screen reader listens before the launcher starts, as one that runs from the
  // start of the desktop session does. The engine's sandboxed web process learns which
  // events are listened for when it starts: with WebKit2GTK 2.50.6, a listener that
  // came later got no focus events from the page, only from the window's own widgets.
  ASSERT_TRUE(a11y.listen_for("object:state-changed:focused"));
  FocusEvents focus(a11y.connection());

  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PAGE", page.string()}});
  auto role_and_name = [&a11y](AtspiRole role, const std::string& name) {
    return [&a11y, role, name](const Object& object) { return a11y.role(object) == role && a11y.name(object) == name; };
  };

  // The backend's heading, found by its text from the application down, once the
  // window has handed over to the backend's page.
  std::optional<Object> application;
  std::optional<Object> heading;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!application) application = application_named(a11y, "tarnwick");
        if (application) heading = find(a11y, *application, role_and_name(ATSPI_ROLE_HEADING, "Portfolio results"));
        return heading.has_value();
      },
      30s))
      << "application found: " << application.has_value() << "\n"
      << launcher.standard_error();
  EXPECT_EQ(a11y.attributes(*heading)["level"], "1");
  // The page's objects come from the engine's web process, which runs in its sandbox:
  // they reach the bus through the sandbox's bus proxy.
  auto server = owner_pid(a11y.connection(), heading->bus_name.c_str());
  ASSERT_TRUE(server);
  EXPECT_EQ(read_text_file("/proc/" + std::to_string(*server) + "/comm"), "xdg-dbus-proxy\n");

  // Tab takes the focus from the web view into the page, to the button, and the next
  // Tab on to the field. Each gains it with a focus event whose object's parents lead
  // through the page's document and the window up to the application, as a screen
  // reader follows them to say where the focus is.
  auto tab_to = [&](AtspiRole role, const std::string& name) -> std::optional<Object> {
    auto wanted = role_and_name(role, name);
    std::optional<Object> gained;
    if (!press_tab()) return std::nullopt;
    wait_until(
        [&] {
          for (const auto& object : focus.take()) {
            if (wanted(object)) gained = object;
          }
          return gained.has_value();
        },
        10s);
    return gained;
  };
  focus.take();
  for (const auto& [role, name] :
       {std::pair{ATSPI_ROLE_PUSH_BUTTON, "Run backtest"}, std::pair{ATSPI_ROLE_ENTRY, "Ticker"}}) {
    auto focused = tab_to(role, name);
    ASSERT_TRUE(focused) << name;
    auto chain = ancestors(a11y, *focused);
    ASSERT_FALSE(chain.empty()) << name;
    EXPECT_EQ(a11y.name(chain.back()), "tarnwick") << name;
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [&](const Object& o) {
      return a11y.role(o) == ATSPI_ROLE_FRAME && a11y.name(o) == "Tarnwick";
    })) << name;
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [&](const Object& o) {
      return a11y.role(o) == ATSPI_ROLE_DOCUMENT_WEB;
    })) << name;
  }

  // The button, by its name, pressed through its action: the page runs its handler.
  auto button = find(a11y, *application, role_and_name(ATSPI_ROLE_PUSH_BUTTON, "Run backtest"));
  ASSERT_TRUE(button);
  ASSERT_TRUE(a11y.do_action(*button, "press"));
  EXPECT_TRUE(wait_until(
      [&] {
        return find(a11y, *application, [&](const Object& o) {
          return a11y.role(o) == ATSPI_ROLE_PARAGRAPH && a11y.text(o) == "Backtest started";
        });
      },
      10s));
  EXPECT_TRUE(launcher.wait_for_record("request GET /pressed ", 10s)) << launcher.record();

  // The field, by its label: named after it and labelled by it.
  auto field = find(a11y, *application, role_and_name(ATSPI_ROLE_ENTRY, "Ticker"));
  ASSERT_TRUE(field);
  auto labels = a11y.related(*field, ATSPI_RELATION_LABELLED_BY);
  EXPECT_TRUE(std::any_of(
      labels.begin(), labels.end(),
      [&](const Object& label) { return a11y.role(label) == ATSPI_ROLE_LABEL && a11y.text(label) == "Ticker"; }))
      << labels.size() << " labels";

  // The table, through its table interface: the column headers, and a row's cells
  // under them.
  auto table = find(a11y, *application, [&](const Object& o) { return a11y.role(o) == ATSPI_ROLE_TABLE; });
  ASSERT_TRUE(table);
  EXPECT_EQ(a11y.table_size(*table, "NColumns"), 2);
  const std::vector<std::string> headers{"Year", "Return"};
  for (int column = 0; column < 2; ++column) {
    auto header = a11y.column_header(*table, column);
    ASSERT_TRUE(header) << column;
    EXPECT_EQ(a11y.text(*header), headers[static_cast<std::size_t>(column)]);
  }
  std::optional<int> row_2024;
  const int rows = a11y.table_size(*table, "NRows").value_or(0);
  for (int row = 0; row < rows; ++row) {
    if (auto first = a11y.cell(*table, row, 0); first && a11y.text(*first) == "2024") row_2024 = row;
  }
  ASSERT_TRUE(row_2024);
  auto value = a11y.cell(*table, *row_2024, 1);
  ASSERT_TRUE(value);
  EXPECT_EQ(a11y.role(*value), ATSPI_ROLE_TABLE_CELL);
  EXPECT_EQ(a11y.text(*value), "7.5%");

  ASSERT_TRUE(launcher.request_close());
  auto status = launcher.wait_for_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  g_object_unref(session);
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace tarnwick::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::SessionBus);
  return RUN_ALL_TESTS();
}
