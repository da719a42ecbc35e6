#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "logging/log_queue.h"
#include "logging/log_record.h"

namespace vandrel::logging {

// Targets beginning with these 15 bytes are the program's own modules; no "::" need follow.
inline constexpr std::string_view kOwnTargetPrefix = "vandrel_desktop";
// The web view layer's notice that its content process was restarted.
inline constexpr std::string_view kReloadNotice = "webview reloaded";

// The producer handle of the diagnostics log (the queue's sending end and the dropped-records
// counter), and the logging facade's sink. Used from any thread.
class DiagnosticsLogBridge final : public log::Sink {
 public:
  DiagnosticsLogBridge(LogSender sender, DroppedRecords dropped_records)
      : sender_(std::move(sender)), dropped_records_(std::move(dropped_records)) {}

  bool accepts(log::Level level, std::string_view target) const override;
  // Writes an admitted facade message as a record, or drops it.
  void forward_record(const log::Message& message);
  void forward(const log::Message& message) override { forward_record(message); }
  // Waits at most 2 seconds for the writer.
  void flush() override;

  LogSender& sender() { return sender_; }
  const DroppedRecords& dropped_records() const { return dropped_records_; }

 private:
  LogSender sender_;
  DroppedRecords dropped_records_;
};

// Serialises the record and puts it in the queue without waiting; a full or closed queue
// discards it and counts it.
void enqueue_log_record(DiagnosticsLogBridge& bridge, LogRecord record);
// The same for a record already written as its line by build_log_line.
void enqueue_log_line(DiagnosticsLogBridge& bridge, std::string line);

}  // namespace vandrel::logging
