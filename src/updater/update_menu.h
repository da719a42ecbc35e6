#pragma once

#include <string_view>

#include "shell/app.h"
#include "shell/menu.h"

namespace vandrel::updater {

// The Help menu item's text while no flow runs, as the menu creates it.
inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates\u2026";

// Managed application state: the Help menu item "Check for Updates…" (id `check-updates`),
// which only the update flow changes after the menu is built.
struct UpdateMenu {
  shell::MenuItem item;
};

// Starts an update flow in the background unless one is running; returns at once.
// Main thread.
void check_for_updates(const shell::App& app, bool manual);

// Sets the UpdateMenu item's text, then (only if that worked) its enabled state, each on the UI
// thread, and returns once both were applied or one failed; a failure is logged as one warning
// and goes no further. Any thread; on the UI thread the changes run at once.
void set_update_menu_item(const shell::App& app, std::string_view text, bool enabled);

}  // namespace vandrel::updater
