// A stand-in for the desktop's notification service, for the tests: it takes the name
// org.freedesktop.Notifications on the session bus and writes each notification it is asked to
// show as one line of JSON on its standard output:
//   {"app_name":"…","replaces_id":0,"app_icon":"…","summary":"…","body":"…","actions":[],
//    "hints":{"desktop-entry":"…"},"expire_timeout":-1}
// (hints that are strings only). Prints "NOTIFICATION_SINK_READY" once the name is its own, and
// ends with status 1 if it cannot have it.
//
//   notification_sink [--refuse]
//
// With --refuse, every notification is answered with an error, as a service that fails does.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// This is the introspection data for the one object the program exports, and on_call receives
// every method of it. The argument signatures here must match the format string that
// notification() passes to g_variant_get, or unpacking a Notify call would not line up.
constexpr const char* interface_xml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// It is set once in main from the first argument and read by on_call on each Notify.
bool refuse = false;
// This counter is behind the ids that Notify returns. It is pre-incremented, so the first call
// answers 1. A caller's replaces_id does not affect it.
guint32 last_id = 0;

// Turns the eight Notify arguments into one JSON object named as the interface lists them. The
// '&s' formats borrow the strings from parameters without copying them, so they are used only
// while parameters lives. The two iterators are allocated by g_variant_get and freed below. Hints
// whose value is not a string are dropped: {"urgency": byte 1, "desktop-entry": "x"} comes out as
// {"desktop-entry":"x"}.
nlohmann::json notification(GVariant* parameters) {
    const gchar* app_name = nullptr;
    guint32 replaces_id = 0;
    const gchar* app_icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    gint32 expire_timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                  &body, &actions, &hints, &expire_timeout);
    nlohmann::json line{{"app_name", app_name},
                        {"replaces_id", replaces_id},
                        {"app_icon", app_icon},
                        {"summary", summary},
                        {"body", body},
                        {"actions", nlohmann::json::array()},
                        {"hints", nlohmann::json::object()}};
    // On each turn, g_variant_iter_loop frees what the previous turn produced, so action, key and
    // value must not be kept past their loops.
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) line["actions"].push_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            line["hints"][key] = g_variant_get_string(value, nullptr);
        }
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    // nlohmann::json orders object keys by name, so the dumped line comes out in key order
    // whatever the order of insertion.
    line["expire_timeout"] = expire_timeout;
    return line;
}

// One handler serves all four methods of the interface, told apart by name. Notify prints its line
// before deciding on the answer, so a refused notification still leaves its line on standard
// output. The flush makes the line visible at once to a parent reading through a pipe, where
// output would otherwise be buffered.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Notify") == 0) {
        std::printf("%s\n", notification(parameters).dump().c_str());
        std::fflush(stdout);
        if (refuse) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "notification refused");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++last_id));
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
        // Only "body" is reported. The null pointer ends the string array that the ^as format
        // reads.
        const gchar* const capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
        // Four fixed strings, since GetServerInformation answers with four strings.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "notification_sink", "vantra tests", "1", "1.2"));
    } else {
        // The remaining method of this interface, CloseNotification, has no output arguments, so
        // an empty reply ends the call.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is looked at. Anything else there, "--show" for instance, means
    // notifications are answered with an id.
    refuse = argc > 1 && std::strcmp(argv[1], "--refuse") == 0;
    GError* error = nullptr;
    // Each failure before the name is requested prints the GError message and ends with status 1.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, &error);
    if (!node) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    // Only the method handler is set, since the interface declares no properties.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a caller that can see the name
    // already finds the object at this path.
    if (g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, nullptr, nullptr,
                                          &error) == 0) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // With DO_NOT_QUEUE, a name already held elsewhere fails at once and runs the second callback,
    // which exits with 1 instead of waiting in line. The first callback prints the ready line that
    // the tests wait for.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("NOTIFICATION_SINK_READY\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::fprintf(stderr, "the name org.freedesktop.Notifications is not ours\n");
            std::exit(1);
        },
        nullptr, nullptr);
    // Calls are served from this loop, which runs until the process is killed.
    g_main_loop_run(loop);
    return 0;
}
