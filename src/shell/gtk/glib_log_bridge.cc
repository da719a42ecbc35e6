#include "shell/gtk/glib_log_bridge.h"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace vandrel::shell::gtk {
namespace {

constexpr std::string_view kNoDomainTarget = "glib";

log::Level facade_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::kError;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::kWarn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::kInfo;
  return log::Level::kDebug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, field.length);
}

GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                 gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  const std::string target(domain.empty() ? kNoDomainTarget : domain);
  // GLib calls this from C frames, which a panic of the sink must not unwind; the panic hook has
  // reported it by the time it would arrive here.
  try {
    log::write(facade_level(flags), target, message);
    // An error ends the process as soon as this returns: its record must be on disk first.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) log::flush();
  } catch (...) {
  }
  return G_LOG_WRITER_HANDLED;
}

// A message made fatal (a critical under G_DEBUG=fatal-criticals, a domain's fatal mask) reaches
// the writer without its fatal flag, and GLib aborts once this handler returns.
void handle_old_style_message(const gchar* domain, GLogLevelFlags flags, const gchar* message,
                              gpointer data) {
  g_log_default_handler(domain, flags, message, data);
  if ((flags & G_LOG_FLAG_FATAL) && !(flags & G_LOG_LEVEL_ERROR)) {
    try {
      log::flush();
    } catch (...) {
    }
  }
}

}  // namespace

void install_glib_log_bridge() {
  // GLib aborts on a second g_log_set_writer_func.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(write_to_facade, nullptr, nullptr);
    g_log_set_default_handler(handle_old_style_message, nullptr);
  });
}

}  // namespace vandrel::shell::gtk
