#pragma once

#include "shell/app.h"

namespace vandrel::desktop {

// The menu-event listener: records every activation as "native_menu_action" with the item's id,
// then opens a New Window, starts a manual update check, or acts on the focused web-view window.
// Failures are only logged. Main thread.
void handle_native_menu_action(const shell::App& app, const shell::MenuEvent& event);

// Builds one more application window labelled "window-" and the next window number, on the start
// page that forwards to the hosted URL; a failed build is logged. Async runtime worker.
void open_new_window_task(shell::App app);

}  // namespace vandrel::desktop
