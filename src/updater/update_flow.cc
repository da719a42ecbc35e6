/*
 * Runs one update from the feed check through to a restart: it checks for an update, asks the
 * user, downloads, installs and restarts, and sets the Help menu item's text at each step.
 * update_task wraps run_update_flow. When the flow ends, it resets the menu item, releases the
 * in-progress guard and then reports any failure with a dialog and a log record. run_update_flow
 * returns an UpdateFlowError whose kind names the step that failed. The dialog and the install run
 * on the blocking pool while the flow waits for them. The download reports each chunk to
 * report_download_progress, which keeps its counters in a DownloadProgress owned by the flow.
 */
#include "updater/update_flow.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/runtime/runtime.h"
#include "base/version/version.h"
#include "config/build_settings.h"
#include "logging/diagnostics_log.h"
#include "updater/update_menu.h"

namespace vandrel::updater {
namespace {

constexpr std::string_view kAvailableText = "Update Available\u2026";
constexpr std::string_view kDownloadingText = "Downloading Update\u2026";
constexpr std::string_view kInstallingText = "Installing Update\u2026";

constexpr std::string_view kUpdatesTitle = "vandrel updates";
constexpr std::string_view kUpdateAvailableTitle = "Update vandrel";

// The ceiling at which the byte and percent arithmetic in report_download_progress saturates
// instead of wrapping.
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Shows only the kind's user text; the inner error reaches the log through update_task, not the
// dialog.
shell::MessageDialog error_dialog(const UpdateFlowError& error) {
  shell::MessageDialog dialog;
  dialog.title = kUpdatesTitle;
  dialog.text = error.user_text();
  dialog.kind = shell::MessageDialogKind::kError;
  return dialog;
}

// Shown only when a manual check finds no offered update.
shell::MessageDialog up_to_date_dialog(const shell::App& app) {
  shell::MessageDialog dialog;
  dialog.title = kUpdatesTitle;
  dialog.text =
      "vandrel " + version::version_to_text(app.package_info().version) + " is up to date.";
  dialog.kind = shell::MessageDialogKind::kInfo;
  return dialog;
}

// An OK/Cancel dialog with custom labels: "Update and restart" is the answer that
// prompt_update_restart_blocking reports as true.
shell::MessageDialog update_available_dialog(const std::string& offered_version) {
  return shell::MessageDialog{
      .title = std::string(kUpdateAvailableTitle),
      .text = "vandrel " + offered_version +
              " is available.\n\nSave any work before updating. The app will download the "
              "update and restart.",
      .kind = shell::MessageDialogKind::kInfo,
      .ok_cancel = true,
      .ok_label = "Update and restart",
      .cancel_label = "Later"};
}

// Packs the step and its cause into the unexpected value, so each failing step is a single return.
std::unexpected<UpdateFlowError> flow_failed(UpdateFlowError::Kind kind, Error inner) {
  return std::unexpected<UpdateFlowError>(UpdateFlowError(kind, std::move(inner)));
}

}  // namespace

// Check, Dialog and Download have their own texts. Both install kinds break out to the shared text
// that points at config::kReleaseDownloadPage, and so would a Kind value outside the enum.
std::string UpdateFlowError::user_text() const {
  switch (kind_) {
    case Check:
      return "Could not check for updates. Check your connection and try again from Check for "
             "Updates\u2026";
    case Dialog:
      return "Could not open the update dialog. Try again from Check for Updates\u2026";
    case Download:
      return "The update could not be downloaded or verified. Your installed app has not "
             "changed. Try again from Check for Updates\u2026";
    case InstallTask:
    case Install:
      break;
  }
  return "The update could not be installed. Try again, or download the latest installer from " +
         std::string(config::kReleaseDownloadPage) + ".";
}

void update_task(shell::App app, UpdateInProgressGuard guard, bool manual) {
  UpdateFlowResult outcome = run_update_flow(app, manual);
  // The item goes back to "Check for Updates…" and becomes enabled again whatever the outcome.
  set_update_menu_item(app, kCheckForUpdatesText, true);
  // Only now: a check that wins the flag must find the item already reset.
  { UpdateInProgressGuard ended = std::move(guard); }
  // Success includes being up to date and the user choosing "Later"; neither of those logs
  // anything here.
  if (outcome) return;

  const UpdateFlowError& error = outcome.error();
  // The same text is shown to the user and logged as the "operation".
  const std::string operation = error.user_text();
  // The automatic check fails silently: the user did not ask and may be offline.
  if (error.kind() != UpdateFlowError::Check || manual)
    shell::show_message_dialog(app, error_dialog(error));
  // Every failure is logged, including the automatic check failures that showed no dialog; the
  // inner error text becomes the record's message.
  logging::emit_log_record("ERROR", "desktop_update_failed", error.inner().text(),
                           json::Value{{"operation", operation}, {"manual", manual}});
}

// A fresh updater is built for each check with the 15 s check timeout. A failure to build it is
// returned as is and becomes a Check failure. check_for_release's result passes straight through,
// and a null pointer means no update.
Result<std::shared_ptr<shell::OfferedUpdate>> find_update(const shell::App& app) {
  std::unique_ptr<shell::AppUpdaterBuilder> builder = shell::new_updater_builder(app);
  builder->set_timeout(update_check_timeout);
  auto updater = builder->build_updater();
  if (!updater) return std::unexpected(updater.error());
  return (*updater)->check_for_release();
}

UpdateFlowResult run_update_flow(const shell::App& app, bool manual) {
  logging::emit_log_record("INFO", "desktop_update_check", "", json::Value{{"manual", manual}});

  auto found = find_update(app);
  if (!found) return flow_failed(UpdateFlowError::Check, found.error());
  std::shared_ptr<shell::OfferedUpdate> update = std::move(*found);
  // No update offered: only a manual check tells the user that the app is up to date.
  if (!update) {
    if (manual) shell::show_message_dialog(app, up_to_date_dialog(app));
    return {};
  }
  // Asking the user, and a download of many megabytes, would both be spent on an update that the
  // installed program's place already refuses.
  if (auto installable = shell::check_installable(app, *update); !installable)
    return flow_failed(UpdateFlowError::Install, installable.error());

  // From here the item stays disabled until update_task resets it.
  set_update_menu_item(app, kAvailableText, false);
  // The dialog blocks, so it runs on the blocking pool while this worker waits. There are three
  // outcomes: the wait itself failed, no answer came (an empty optional), or the user chose. A
  // false answer ("Later") ends the flow as a success with no message.
  auto answer =
      runtime::run_on_blocking_pool<std::optional<bool>>([app, dialog = update_available_dialog(
                                                                   update->version())] {
        return prompt_update_restart_blocking(app, dialog);
      }).wait();
  if (!answer) return flow_failed(UpdateFlowError::Dialog, answer.error());
  if (!answer->has_value())
    return flow_failed(UpdateFlowError::Dialog, Error("the update dialog got no answer"));
  if (!**answer) return {};

  set_update_menu_item(app, kDownloadingText, false);
  // The download gets 300 s, compared with the 15 s allowed for the check.
  update->set_timeout(update_download_timeout);
  DownloadProgress progress;
  auto bytes = update->download_update(
      [&app, &progress](size_t chunk_len, std::optional<uint64_t> total) {
        report_download_progress(app, progress, chunk_len, total);
      },
      [] {});
  if (!bytes) return flow_failed(UpdateFlowError::Download, bytes.error());

  set_update_menu_item(app, kInstallingText, false);
  // The version is copied before update is captured into the install task.
  const std::string version = update->version();
  auto installed =
      runtime::run_on_blocking_pool<Result<void>>([app, update,
                                                   bytes = std::move(*bytes)]() mutable {
        return install_update_blocking(app, std::move(update), std::move(bytes));
      }).wait();
  // There are two layers here. A failed wait on the pool becomes InstallTask, and an error from
  // the installer itself becomes Install.
  if (!installed) return flow_failed(UpdateFlowError::InstallTask, installed.error());
  if (!*installed) return flow_failed(UpdateFlowError::Install, installed->error());

  logging::log_update_installed(json::Value{{"version", version}});
  // The logs are flushed only when the diagnostics logger is ready, and always before the restart
  // call.
  if (logging::diagnostics_logger_ready()) logging::flush_logs();
  app.restart_application();
}

void report_download_progress(const shell::App& app, DownloadProgress& progress, uint64_t chunk_len,
                              std::optional<uint64_t> total) {
  // Saturating add: received stops at kMaxCount instead of wrapping.
  progress.received =
      chunk_len > kMaxCount - progress.received ? kMaxCount : progress.received + chunk_len;
  // Without a known, non-zero total no percentage can be computed, so only the byte count moves.
  if (!total || *total == 0) return;
  // The ×100 step also saturates, and the percentage is capped at 100. For example, 1,200,000 of
  // 10,000,000 bytes gives 120,000,000 / 10,000,000, which is 12%.
  const uint64_t product =
      progress.received > kMaxCount / 100 ? kMaxCount : progress.received * 100;
  const uint64_t percent = std::min<uint64_t>(product / *total, 100);
  // The item is updated only once the percentage reaches last_shown + 5. With last_shown at 10,
  // 12% is skipped and 15% is shown. last_shown starts at 0, so nothing is shown below 5%.
  if (percent < progress.last_shown + download_progress_step) return;
  set_update_menu_item(app, std::string(kDownloadingText) + " " + std::to_string(percent) + "%",
                       false);
  progress.last_shown = percent;
}

std::optional<bool> prompt_update_restart_blocking(const shell::App& app,
                                                   shell::MessageDialog dialog) {
  return shell::show_message_dialog_blocking(app, std::move(dialog));
}

Result<void> install_update_blocking(const shell::App& app,
                                     std::shared_ptr<shell::OfferedUpdate> update,
                                     std::vector<uint8_t> bytes) {
  return shell::install_update(app, *update, std::move(bytes));
}

}  // namespace vandrel::updater
