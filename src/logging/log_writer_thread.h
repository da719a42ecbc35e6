#pragma once

#include <functional>
#include <string_view>

#include "logging/log_writer.h"

namespace vandrel::logging {

inline constexpr std::string_view kWriterThreadName = "desktop-jsonl";
// Written once per writer thread, at its first failed write or flush.
inline constexpr std::string_view kWriteFailureNotice =
    "vandrel_desktop_log_write_failed: local diagnostics unavailable\n";

// Written once per writer thread, with the error, at the first rotation that could not rotate
// everything; the log itself goes on.
inline constexpr std::string_view kRotationFailureNotice = "vandrel_desktop_log_rotation_failed: ";

struct LogWriterHooks {
  // Runs on the writer thread before it waits for each message; tests hold up or slow the writer
  // with it.
  std::function<void()> before_message;
};

// The writer thread's body: writes what `writer`'s queue delivers until every sender is gone,
// then closes the file. A dropped-records count is written as a "log_records_dropped" record
// before the next message handled. The first failed write or flush and the first troubled
// rotation are each reported once on standard error.
void run_log_writer(LogWriter writer, const LogWriterHooks& hooks = {});

}  // namespace vandrel::logging
