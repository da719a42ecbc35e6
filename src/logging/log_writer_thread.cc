/*
 * Runs the writer thread's loop: each queued message is either a record line appended to the file
 * or a flush request that syncs the file and is acknowledged, with dropped-record notices and
 * one-time failure reports in between.
 */
#include "logging/log_writer_thread.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/panic/panic.h"

namespace vandrel::logging {

void run_log_writer(LogWriter writer, const LogWriterHooks& hooks) {
  bool write_failure_reported = false;
  bool rotation_failure_reported = false;
  for (;;) {
    if (hooks.before_message) hooks.before_message();
    std::optional<LogMessage> message = writer.receiver().receive_blocking();
    // An empty receive means every sender is gone; returning destroys the writer, which closes the
    // file.
    if (!message) return;

    if (const DroppedRecords& dropped = writer.dropped_records()) {
      // The plain load keeps the counter's cache line shared while nothing is dropped.
      if (uint64_t count = dropped->load() == 0 ? 0 : dropped->exchange(0); count != 0) {
        // Losing the notice itself is not worth the one-time report.
        (void)writer.write_line(
            build_log_line("WARN", "log_records_dropped", std::to_string(count), nullptr));
      }
    }

    Result<void> result;
    if (auto* flush = std::get_if<LogMessage::Flush>(&message->content)) {
      result = writer.sync_file();
      // Acknowledged even when the sync failed, so the waiting caller is not left to its timeout.
      flush->reply.send(FlushAck{});
    } else {
      result = writer.write_line(std::get<LogMessage::Record>(message->content).line);
    }
    if (!result && !write_failure_reported) {
      write_failure_reported = true;
      panic::write_to_standard_error(kWriteFailureNotice);
    }
    // Taken after every message, so a rotation problem is cleared whether or not it is reported.
    if (std::optional<Error> problem = writer.take_rotation_problem();
        problem && !rotation_failure_reported) {
      rotation_failure_reported = true;
      panic::write_to_standard_error(std::string(kRotationFailureNotice) + problem->text() + "\n");
    }
  }
}

}  // namespace vandrel::logging
