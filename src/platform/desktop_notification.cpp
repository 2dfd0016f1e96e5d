#include "platform/desktop_notification.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/config_dir.hpp"

namespace vantra::platform {

namespace {

// The service's own limit would be the user's patience: a desktop whose service hangs must not
// hold a worker of the window for long.
constexpr int call_timeout_ms = 5000;

// Text that D-Bus can carry: a string argument must be UTF-8.
std::string valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string copy(valid);
    g_free(valid);
    return copy;
}

std::unexpected<Failure> notification_failure(GError* error) {
    std::string detail = error && error->message ? error->message : "D-Bus";
    if (error) g_error_free(error);
    return fail(FailureKind::desktop, {}, std::move(detail));
}

}  // namespace

Result<void> show_desktop_notification(std::string_view title, std::string_view body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return notification_failure(error);

    const std::string summary = valid_utf8(title);
    const std::string text = valid_utf8(body);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Lets the desktop group the notification with the application's entry and icon.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(application_id));
    const gchar* const no_actions[] = {nullptr};
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susss^asa{sv}i)", "CA Vantra", 0u, application_id, summary.c_str(),
                      text.c_str(), no_actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    g_object_unref(bus);
    if (!answer) return notification_failure(error);
    g_variant_unref(answer);
    return {};
}

}  // namespace vantra::platform
