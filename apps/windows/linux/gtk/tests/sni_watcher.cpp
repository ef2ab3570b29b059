// A stand-in StatusNotifierWatcher for the desktop host's GUI test: it owns
// org.kde.StatusNotifierWatcher on the session bus, takes the items that
// register, and writes each as "<bus name> <object path>" to the file named
// by its argument, so the test can read the tray's menu over D-Bus.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this XML before OnCall or OnGet runs, so OnCall can unpack
// "(&s)" without testing the argument's type.
constexpr const char* kIntrospection = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>)";

struct Watcher {
  std::string out;
  std::vector<std::string> items;
};

void OnCall(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // An item registers with either a bus name or an object path. From sender ":1.7", "/tray/item"
    // gives ":1.7" and "/tray/item"; a bare ":1.7" gives that name and the default path
    // "/StatusNotifierItem".
    std::string service = arg[0] == '/' ? sender : arg;
    std::string object = arg[0] == '/' ? arg : "/StatusNotifierItem";
    w->items.push_back(service + object);
    // Opened and closed for each item, so a finished line is on disk before the signal and the
    // reply go out. Append mode keeps the earlier lines.
    if (FILE* f = std::fopen(w->out.c_str(), "a")) {
      std::fprintf(f, "%s %s\n", service.c_str(), object.c_str());
      std::fclose(f);
    }
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (service + object).c_str()), nullptr);
  }
  // Both methods end here with an empty reply; registering a host changes no state.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What is left is RegisteredStatusNotifierItems. The explicit "as" type lets an empty list be
  // built as a valid empty array.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : w->items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Watcher w{argv[1], {}};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // can call it at once.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &w, nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // "watching" is printed once the name is held, and flushed because a piped stdout is buffered.
  // Losing the name, or failing to get it, quits the loop and ends the program with 0.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { std::fprintf(stdout, "watching\n"), std::fflush(stdout); },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 0;
}
