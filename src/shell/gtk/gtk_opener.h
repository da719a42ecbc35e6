#pragma once

#include <memory>

#include "shell/opener.h"

namespace vandrel::shell::gtk {

// Hands URLs to the default handler that GIO finds for their scheme (the desktop's
// mimeapps.list), one at a time and in order, on a thread of its own: a launch may wait on the
// session bus or a portal, which must never stall the UI thread. `done` runs on that thread.
// Requests still queued when the service goes are dropped.
std::shared_ptr<OpenerService> make_gtk_opener_service();

}  // namespace vandrel::shell::gtk
