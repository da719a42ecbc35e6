#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/notifications.h"

namespace vandrel::shell::gtk {

// Desktop notifications through the session's freedesktop notification server, sent without
// waiting on D-Bus; and the page Notification API of `context`'s web processes, granted to the
// origins given and refused to every other. Main thread.
std::shared_ptr<NotificationService> make_gtk_notification_service(WebKitWebContext* context);

}  // namespace vandrel::shell::gtk
