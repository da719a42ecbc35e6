#pragma once

#include "shell/app.h"

namespace vandrel::desktop {

// The menu-event listener: records every activation as "native_menu_action" with the item's id.
// Main thread.
void handle_native_menu_action(const shell::App& app, const shell::MenuEvent& event);

}  // namespace vandrel::desktop
