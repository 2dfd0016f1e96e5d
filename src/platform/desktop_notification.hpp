#pragma once

#include <string_view>

#include "common/result.hpp"

namespace vantra::platform {

// Shows a notification on the desktop through the notification service of the session bus
// (org.freedesktop.Notifications), as "CA Vantra" with the application's icon. A failure is of
// kind desktop (no session bus, no service, or the service's refusal), with D-Bus's own words as
// its detail; it never waits more than a few seconds.
Result<void> show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace vantra::platform
