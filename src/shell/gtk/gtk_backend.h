#pragma once

#include <memory>

#include "base/error/error.h"
#include "shell/backend.h"

namespace vandrel::shell::gtk {

// The GTK 3 + WebKitGTK backend. Initialises GTK (an error when no display can be opened) and
// routes GLib, GTK and WebKit log messages to the logging facade; the calling thread becomes the
// UI thread. Main thread only.
Result<std::shared_ptr<Backend>> create_gtk_backend();

}  // namespace vandrel::shell::gtk
