/*
 * Serves the record_diagnostic IPC command: it checks that the caller is a web-view window,
 * decodes and bounds the record, charges the window's budget and writes the record to the
 * diagnostics log. Budgets sit in the application's managed state, one per window label, each
 * created on that window's first call. Refused records are counted and reported in one notice
 * before the next accepted record.
 */
#include "logging/record_diagnostic.h"

#include <algorithm>
#include <string>
#include <utility>

#include "logging/diagnostics_log.h"
#include "logging/renderer_record.h"
#include "shell/webview_window.h"

namespace vandrel::logging {
namespace {

constexpr std::string_view kRecordsDropped = "log_records_dropped";

}  // namespace

std::optional<shell::InvokeReply> record_diagnostic(const shell::App& app,
                                                    const shell::InvokeRequest& request) {
  // Other commands get no reply at all, which leaves them to other handlers.
  if (request.command != kRecordDiagnosticCommand) return std::nullopt;

  // A web-view window holds one web view under the window's own label.
  auto window = shell::find_webview_window(app, request.window_label);
  // An unknown label, or a web view other than the window's own, is refused before the arguments
  // are read.
  if (!window || request.webview_label != request.window_label)
    return std::unexpected(std::string(kNotAWebviewWindow));

  auto argument_error = [&](std::string_view reader_message) -> shell::InvokeReply {
    return std::unexpected(
        shell::format_argument_error(kRecordDiagnosticCommand, kRecordArgument, reader_message));
  };
  if (!request.arguments.is_object()) return argument_error("invalid type: expected a map");
  auto found = request.arguments.find(std::string(kRecordArgument));
  if (found == request.arguments.end()) return argument_error("missing field `record`");
  RendererRecordDecoding decoded = decode_renderer_record(*found);
  if (!decoded.record) return argument_error(decoded.error);
  const RendererRecord& record = *decoded.record;

  if (!renderer_record_within_limits(record))
    return std::unexpected(std::string(kDiagnosticTooLarge));

  // The default budgets, on the steady clock, are registered only when none are managed yet, so a
  // test's own registration is kept.
  if (!app.try_state<RendererRecordBudgets>()) app.manage(RendererRecordBudgets{});
  auto& budgets = *app.try_state<RendererRecordBudgets>();
  RendererRecordBudget& budget = budgets.windows[request.window_label];
  const auto now = budgets.clock();
  // The notice spends a share too, so that a flood writes no more lines than the budget.
  if (budget.dropped > 0 && budget.spend(now)) {
    if (diagnostics_logger_ready()) {
      emit_log_record("WARN", kRecordsDropped, std::to_string(budget.dropped),
                      json::Value{{"window", request.window_label}});
    }
    budget.dropped = 0;
  }
  // If the notice just failed to spend, this spend fails too at the same instant, so the count
  // keeps growing.
  if (!budget.spend(now)) {
    ++budget.dropped;
    return json::Value(nullptr);
  }

  json::Value context = renderer_context(request.window_label, record);
  if (diagnostics_logger_ready()) {
    emit_log_record(renderer_event_level(record.event), renderer_event_name(record.event),
                    record.message, std::move(context));
  }
  return json::Value(nullptr);
}

bool RendererRecordBudget::spend(Clock::time_point now) {
  if (!filled_at_) filled_at_ = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *filled_at_);
  // A clock that stands still or goes back adds nothing and leaves the fill time as it is.
  if (elapsed.count() > 0) {
    // What is left of a microsecond counts at the next call, so calls closer than that add up.
    *filled_at_ += elapsed;
    // Elapsed time is capped before the multiply so a long gap cannot overflow; at 61 millionths a
    // microsecond a record's share returns after about 16,394 microseconds, up to 130 records.
    share_ = std::min(
        kMostRecords * kUnit,
        share_ + std::min<int64_t>(elapsed.count(), kMostRecords * kUnit) * kRecordsPerSecond);
  }
  if (share_ < kUnit) return false;
  share_ -= kUnit;
  return true;
}

}  // namespace vandrel::logging
