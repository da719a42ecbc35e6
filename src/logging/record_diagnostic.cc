#include "logging/record_diagnostic.h"

#include <string>
#include <utility>

#include "logging/diagnostics_log.h"
#include "logging/renderer_record.h"
#include "shell/webview_window.h"

namespace vandrel::logging {

std::optional<shell::InvokeReply> record_diagnostic(const shell::App& app,
                                                    const shell::InvokeRequest& request) {
  if (request.command != kRecordDiagnosticCommand) return std::nullopt;

  // A web-view window holds one web view under the window's own label.
  auto window = shell::find_webview_window(app, request.window_label);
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

  json::Value context = renderer_context(request.window_label, record);
  if (diagnostics_logger_ready()) {
    emit_log_record(renderer_event_level(record.event), renderer_event_name(record.event),
                    record.message, std::move(context));
  }
  return json::Value(nullptr);
}

}  // namespace vandrel::logging
