/*
 * Implements the diagnostics log's facade sink. Errors and warnings from every target are kept;
 * other levels are kept only from the program's own targets or the runtime target. Debug and trace
 * are dropped, except the runtime's reload notice, which becomes WARN. Lines are built on the
 * caller's thread and queued.
 */
#include "logging/log_bridge.h"

#include <string>
#include <utility>

#include "logging/log_writer.h"
#include "shell/log_targets.h"

namespace vandrel::logging {
namespace {

// A plain prefix test: "vandrel_desktopx" matches as well as "vandrel_desktop::logging".
bool is_own_target(std::string_view target) { return target.starts_with(kOwnTargetPrefix); }

bool is_admitted_target(std::string_view target) {
  return is_own_target(target) || target == shell::kRuntimeTarget;
}

}  // namespace

bool DiagnosticsLogBridge::accepts(log::Level level, std::string_view target) const {
  if (level == log::Level::kError || level == log::Level::kWarn) return true;
  return is_admitted_target(target);
}

void DiagnosticsLogBridge::forward_record(const log::Message& message) {
  const log::Level level = message.level();
  const std::string_view target = message.target();
  const bool error_or_warn = level == log::Level::kError || level == log::Level::kWarn;
  // Repeats accepts, so a direct call of forward_record obeys the same filter.
  if (!error_or_warn && !is_admitted_target(target)) return;

  std::string text = message.text();
  const bool reload_notice = target == shell::kRuntimeTarget && text == kReloadNotice;
  // Runtime debug text "webview reloaded" passes and becomes WARN with event
  // web_content_process_reloaded; any other debug or trace message stops here.
  if (!reload_notice && (level == log::Level::kDebug || level == log::Level::kTrace)) return;

  std::string_view record_level = reload_notice ? "WARN" : log::level_name(level);
  std::string_view event = reload_notice ? "web_content_process_reloaded" : "native_log";
  json::Value context = json::Value::object();
  context["target"] = std::string(target);
  enqueue_log_line(*this, build_log_line(record_level, event, text, context));
}

void DiagnosticsLogBridge::flush() { flush_logs(sender_); }

void enqueue_log_record(DiagnosticsLogBridge& bridge, LogRecord record) {
  enqueue_log_line(bridge, log_line(record));
}

void enqueue_log_line(DiagnosticsLogBridge& bridge, std::string line) {
  if (bridge.sender().try_send(LogMessage{LogMessage::Record{std::move(line)}}))
    bridge.dropped_records()->fetch_add(1);
}

}  // namespace vandrel::logging
