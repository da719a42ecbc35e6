#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vandrel::logging {

// One line of the diagnostics log: an object with eleven keys, written in byte-wise sorted order.
using LogRecord = json::Value;

inline constexpr std::string_view kServiceName = "vandrel-desktop";
// Names the desktop shell runtime in every record and in the live file's name.
inline constexpr std::string_view kRuntimeWord = "webview";

// The platform the binary was built for, in the words of the record's runtime_os and runtime_arch.
std::string_view runtime_os();
std::string_view runtime_arch();

// Builds one record stamped with the current wall-clock time. `level` is "ERROR", "WARN" or
// "INFO" and is copied as given; `message` is cut and scrubbed; `context` (null for none) is
// stored untouched. Invalid UTF-8 in the three texts is replaced by U+FFFD first, so that the
// scrubbing sees every character. Runs on any thread; never fails.
LogRecord build_log_record(std::string_view level, std::string_view event, std::string_view message,
                           json::Value context);

// The same record as its line in the log (compact JSON and a line feed), written straight from the
// texts: byte for byte what serialising build_log_record's result gives, without building the
// object first. What producers enqueue.
std::string build_log_line(std::string_view level, std::string_view event, std::string_view message,
                           const json::Value& context);

// The current process id, read once per process (and again in a forked child).
int64_t process_id();

}  // namespace vandrel::logging
