#pragma once

#include "shell/access_control.h"

namespace vandrel::shell {

// The platform's permission manifests: the core's, the web view's ("core:webview") and those of
// the shell components (notification, dialog, opener, updater, window-state). Each command has an
// allow and a deny permission. The program adds its own manifest (prefix "") beside these.
PermissionCatalogue platform_permission_catalogue();

}  // namespace vandrel::shell
