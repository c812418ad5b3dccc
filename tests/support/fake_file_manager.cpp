// A file manager as the desktop offers one on the session bus, for the tests' own bus:
// it owns the well-known name, answers the file-manager interface, and appends each
// call to the file named by its argument, one line for each ("ShowItems file:///..."),
// where a real one would open a window. It prints "ready" once the name is its own,
// and runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

const char* record_path = nullptr;

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const char* startup_id = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  std::string line = method;
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) line += std::string(" ") + uri;
  g_variant_iter_free(uris);
  if (FILE* record = std::fopen(record_path, "a")) {
    (void)std::fprintf(record, "%s\n", line.c_str());
    (void)std::fclose(record);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer) {
  (void)std::printf("ready\n");
  (void)std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

void on_bus_acquired(GDBusConnection* bus, const char*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s RECORD_FILE\n", argv[0]);
    return 2;
  }
  record_path = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                 on_name_acquired, on_name_lost, loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 1;
}
