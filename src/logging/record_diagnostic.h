#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace vandrel::logging {

inline constexpr std::string_view kRecordDiagnosticCommand = "record_diagnostic";
inline constexpr std::string_view kRecordArgument = "record";
// The refusal of a call whose window is not a web-view window.
inline constexpr std::string_view kNotAWebviewWindow = "the caller is not a web-view window";

// What one window's pages may write through record_diagnostic: the installer's own pace, 60
// reports and a drop notice a second, so that a page calling the command itself cannot fill the
// log faster. It holds two seconds' worth and the installer's 8 sends in flight besides, since
// the installer's seconds need not line up with the shell's: nothing the installer sends is over
// it.
class RendererRecordBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kRecordsPerSecond = 61;
  static constexpr int64_t kMostRecords = 2 * kRecordsPerSecond + 8;

  // Spends one record's share at `now`; false when none is left.
  bool spend(Clock::time_point now);

  uint64_t dropped = 0;  // records refused since the last drop notice

 private:
  // In millionths of a record, which a microsecond refills by kRecordsPerSecond.
  static constexpr int64_t kUnit = 1'000'000;
  std::optional<Clock::time_point> filled_at_;
  int64_t share_ = kMostRecords * kUnit;
};

// The budgets of the windows, the application's managed state, made at the first call when no
// one registered it before (a test registers its own `clock`). Main thread.
struct RendererRecordBudgets {
  std::function<RendererRecordBudget::Clock::time_point()> clock = RendererRecordBudget::Clock::now;
  std::map<std::string, RendererRecordBudget, std::less<>> windows;
};

// The application's IPC command handler: serves record_diagnostic (one page event into the
// diagnostics log, replied with null) and no other command. A record over its window's budget
// is dropped and counted, and still replied with null, as a full log queue does; the count goes
// out as one WARN "log_records_dropped" (context: the window) ahead of the window's next record.
// Never blocks, never throws. Main thread.
std::optional<shell::InvokeReply> record_diagnostic(const shell::App& app,
                                                    const shell::InvokeRequest& request);

}  // namespace vandrel::logging
