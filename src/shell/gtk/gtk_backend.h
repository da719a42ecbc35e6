#pragma once

#include <memory>

#include "base/error/error.h"
#include "shell/backend.h"

namespace vandrel::shell::gtk {

// The GTK 3 + WebKitGTK backend. Initialises GTK (an error when no display can be opened) and
// routes GLib, GTK and WebKit log messages to the logging facade; the calling thread becomes the
// UI thread. Main thread only.
Result<std::shared_ptr<Backend>> create_gtk_backend();

// Catches SIGINT, SIGTERM and SIGHUP (a closing terminal) through GLib's main context from now
// on; needs neither GTK nor a backend. A signal is acted on once a backend's loop runs: the loop
// ends as an ordinary exit (the application hears ExitRequested, exit code 0). Idempotent;
// create_gtk_backend calls it too. Main thread only.
void catch_exit_signals();

}  // namespace vandrel::shell::gtk
