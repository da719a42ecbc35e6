#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "logging/log_bridge.h"
#include "logging/log_directory.h"

namespace vandrel::logging {

inline constexpr std::string_view kNoHomeDirectory =
    "Cannot locate home directory for desktop logs";
inline constexpr std::string_view kAlreadyInitialized = "Desktop logging already initialized";

// A cell that is set at most once and then only read, without a lock, from any thread.
class DiagnosticsLoggerCell {
 public:
  constexpr DiagnosticsLoggerCell() = default;
  DiagnosticsLoggerCell(const DiagnosticsLoggerCell&) = delete;
  DiagnosticsLoggerCell& operator=(const DiagnosticsLoggerCell&) = delete;

  // Null until set.
  DiagnosticsLogBridge* get() const { return bridge_.load(std::memory_order_acquire); }
  // False, and `bridge` released, when the cell was already set. What it holds lives until the
  // process ends.
  bool set(DiagnosticsLogBridge bridge);

 private:
  std::atomic<DiagnosticsLogBridge*> bridge_{nullptr};
};

// The process-wide producer handle and facade sink; the logger is ready exactly when it is set.
extern DiagnosticsLoggerCell DIAGNOSTICS_LOGGER;

bool diagnostics_logger_ready();

// The home directory: HOME when it is set and absolute, else the user's password-database entry.
Result<std::filesystem::path> locate_home_directory();

// The log set-up, first step of start-up (main thread): catches SIGXFSZ, opens ~/.vandrel/logs
// (open_private_log_directory) and the live file, starts the writer thread "desktop-jsonl",
// publishes DIAGNOSTICS_LOGGER, installs it as the facade's sink at level Debug, installs the
// panic hook and emits "app_started".
Result<void> init_diagnostics_log();

// How every module writes an event: `level` is "ERROR", "WARN" or "INFO", `context` null for
// none. Before the logger is ready the event is dropped silently; a full queue drops and counts.
void emit_log_record(std::string_view level, std::string_view event, std::string_view message,
                     json::Value context);

// The update flow's "desktop_update_installed" (INFO); `context` holds the version.
void log_update_installed(json::Value context);

// flush_logs through DIAGNOSTICS_LOGGER; nothing to do before the logger is ready.
void flush_logs();

}  // namespace vandrel::logging
