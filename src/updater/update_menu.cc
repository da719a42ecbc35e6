/*
 * Starts the background update flow and changes the Help menu's update item. check_for_updates
 * claims the shared in_progress flag with a compare-exchange, so a call made while a flow runs
 * returns at once. The claim lives in a guard that moves into the task. set_update_menu_item sets
 * the item's text and enabled state.
 */
#include "updater/update_menu.h"

#include <memory>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "updater/update_flow.h"
#include "updater/update_state.h"

namespace vandrel::updater {
namespace {

constexpr std::string_view kLogTarget = "vandrel_desktop::updater";
constexpr std::string_view kCheckingText = "Checking for Updates\u2026";

}  // namespace

void check_for_updates(const shell::App& app, bool manual) {
  UpdateState* state = app.try_state<UpdateState>();
  bool idle = false;
  // Only the caller that flips false to true goes on; a caller that finds the flag already true
  // returns without touching the menu.
  if (!state->in_progress->compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  auto guard = std::make_shared<UpdateInProgressGuard>(state->in_progress);

  set_update_menu_item(app, kCheckingText, false);

  // Shared, so that the task stays copyable; whoever drops the last copy ends the claim.
  runtime::spawn_background_task(
      [app, guard = std::move(guard), manual] { update_task(app, std::move(*guard), manual); });
}

void set_update_menu_item(const shell::App& app, std::string_view text, bool enabled) {
  // Copies the item handle out of the managed UpdateMenu state.
  shell::MenuItem item = app.try_state<UpdateMenu>()->item;
  Result<void> changed = shell::set_menu_item_text(app, item, std::string(text));
  if (changed) changed = shell::set_menu_item_enabled(app, item, enabled);
  if (!changed) {
    log::write(log::Level::kWarn, kLogTarget, [&] {
      return "updater_menu_failed: " + shell::format_shell_error(changed.error());
    });
  }
}

}  // namespace vandrel::updater
