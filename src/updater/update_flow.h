#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/updater_service.h"
#include "updater/update_state.h"

namespace vandrel::updater {

inline constexpr std::chrono::seconds update_check_timeout{15};
inline constexpr std::chrono::seconds update_download_timeout{300};
// Each shown percentage waits for the UI thread: at most 20 of them per download.
inline constexpr uint64_t download_progress_step = 5;

// How one update flow failed: the step, and the error that stopped it.
class UpdateFlowError {
 public:
  // In this order: also the order of the user texts.
  enum Kind { Check, Dialog, Download, InstallTask, Install };

  UpdateFlowError(Kind kind, Error inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind() const { return kind_; }
  const Error& inner() const { return inner_; }
  // The text the error dialog shows and the log names as the failed "operation".
  std::string user_text() const;

 private:
  Kind kind_;
  Error inner_;
};

using UpdateFlowResult = std::expected<void, UpdateFlowError>;

// The counters of one download, touched only by report_download_progress.
struct DownloadProgress {
  uint64_t received = 0;
  uint64_t last_shown = 0;  // percent
};

// The body of the task that check_for_updates starts: runs the flow, resets the menu item,
// drops `guard`, then reports a failure. Async runtime worker.
void update_task(shell::App app, UpdateInProgressGuard guard, bool manual);

// Check, ask, download, install and restart; an update that the service already knows it cannot
// install fails as an install before the user is asked. Async runtime worker.
UpdateFlowResult run_update_flow(const shell::App& app, bool manual);

// The offered update; nullptr when the feed offers none. Async runtime worker.
Result<std::shared_ptr<shell::OfferedUpdate>> find_update(const shell::App& app);

// The download's chunk callback: shows the percentage in the menu item once it has risen by
// download_progress_step. Async runtime worker (the download's thread).
void report_download_progress(const shell::App& app, DownloadProgress& progress, uint64_t chunk_len,
                              std::optional<uint64_t> total);

// Shows the update-available dialog and waits for it: true for "Update and restart", empty when
// no answer can come (the dialog cannot be posted, or it went away unanswered). Blocking pool.
std::optional<bool> prompt_update_restart_blocking(const shell::App& app,
                                                   shell::MessageDialog dialog);

// Hands the package to the service's installer; the bytes are released when it returns.
// Blocking pool.
Result<void> install_update_blocking(const shell::App& app,
                                     std::shared_ptr<shell::OfferedUpdate> update,
                                     std::vector<uint8_t> bytes);

}  // namespace vandrel::updater
