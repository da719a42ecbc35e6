#pragma once

namespace vandrel::shell::gtk {

// Sends every GLib structured log message (GLib, GTK, WebKit and the libraries below them) to the
// logging facade, with the log domain as target ("glib" without one): error and critical as
// Error, warning as Warn, message and info as Info, debug as Debug. A message that ends the
// process (an error, or one made fatal) is flushed through the facade before GLib aborts. Once per
// process; later calls do nothing. Any thread.
void install_glib_log_bridge();

}  // namespace vandrel::shell::gtk
