// What a screen reader finds of the launcher, read the way it reads it: over the
// accessibility bus (AT-SPI), in a session of the test's own. The session bus is a
// dbus-daemon started here; it starts the accessibility bus when the toolkit asks for
// it, and both end with the test.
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

  std::vector<Object> children(const Object& object) const {
    std::vector<Object> result;
    GVariant* reply = call(bus_, object.bus_name, object.path, "org.a11y.atspi.Accessible", "GetChildren");
    if (reply == nullptr) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const char* name = nullptr;
    const char* path = nullptr;
    while (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) result.push_back({name, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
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

}  // namespace
}  // namespace tarnwick::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::SessionBus);
  return RUN_ALL_TESTS();
}
