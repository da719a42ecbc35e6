#pragma once

#include "base/error/error.h"
#include "base/url/url.h"
#include "shell/access_control.h"
#include "shell/app.h"

namespace vandrel::desktop {

// The runtime capability "desktop-diagnostics": record_diagnostic and the developer-tools toggle
// for the windows "main" and "window-*" on the hosted origin and the start page.
shell::Capability desktop_diagnostics_capability(const url::Url& hosted);

// The capability, the native menu, the window "main" and the automatic update check, in that
// order; the first failing menu or window operation ends it with its error. Main thread, once.
Result<void> setup_app(shell::App& app);

// The setup hook start-up registers.
Result<void> setup_app_once(shell::App& app);

}  // namespace vandrel::desktop
