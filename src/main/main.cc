#include "base/home/home.h"
#include "base/panic/panic.h"
#include "main/desktop_main.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/restart.h"

int main() {
  // First, while the process has one thread: the log, GLib and the web engine take one home.
  vandrel::home::export_user_home();
  vandrel::shell::capture_executable_path();
  return vandrel::panic::run_main([]() -> int {
    // Before the log and GTK: a SIGINT, SIGTERM or SIGHUP that comes while the program starts
    // waits for the event loop and then ends it as an ordinary exit.
    vandrel::shell::gtk::catch_exit_signals();
    vandrel::desktop::desktop_main(vandrel::shell::gtk::create_gtk_backend);
  });
}
