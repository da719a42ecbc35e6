// Sends one fatal GLib message through the GLib bridge into the real diagnostics log, behind a
// queue full of work for the writer: the child process of the bridge's fatal-message test.
// Usage: glib_fatal_helper <home folder> error|structured-error|fatal-critical|fatal-domain-warning
#include <glib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "logging/diagnostics_log.h"
#include "shell/gtk/glib_log_bridge.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::setenv("HOME", argv[1], 1);
  // The abort that ends the helper leaves no core file behind.
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (auto opened = vandrel::logging::init_diagnostics_log(); !opened) {
    std::fprintf(stderr, "init_diagnostics_log: %s\n", opened.error().text().c_str());
    return 3;
  }
  vandrel::shell::gtk::install_glib_log_bridge();
  for (int i = 0; i < 200; ++i) vandrel::logging::emit_log_record("INFO", "filler", "", nullptr);

  const std::string_view mode = argv[2];
  if (mode == "error") {
    g_log("Helper", G_LOG_LEVEL_ERROR, "the fatal message");
  } else if (mode == "structured-error") {
    g_log_structured("Helper", G_LOG_LEVEL_ERROR, "MESSAGE", "the fatal message");
  } else if (mode == "fatal-critical") {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    g_log("Helper", G_LOG_LEVEL_CRITICAL, "the fatal message");
  } else if (mode == "fatal-domain-warning") {
    g_log_set_fatal_mask("Helper", G_LOG_LEVEL_WARNING);
    g_log("Helper", G_LOG_LEVEL_WARNING, "the fatal message");
  }
  return 4;
}
