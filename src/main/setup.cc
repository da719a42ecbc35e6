/*
 * Runs the one-time application setup: grants the diagnostics capability, builds and installs the
 * native menu, opens the window "main" on the hosted URL and starts an update check.
 * desktop_diagnostics_capability describes which origins and window labels the grant covers.
 */
#include "main/setup.h"

#include <string>
#include <utility>

#include "main/app_windows.h"
#include "main/desktop_config.h"
#include "main/native_menu.h"
#include "shell/menu.h"
#include "shell/start_scheme.h"
#include "updater/update_menu.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kCapabilityIdentifier = "desktop-diagnostics";
constexpr std::string_view kDevtoolsTogglePermission =
    "core:webview:allow-internal-toggle-devtools";
constexpr std::string_view kRecordDiagnosticPermission = "allow-record-diagnostic";

}  // namespace

shell::Capability desktop_diagnostics_capability(const url::Url& hosted) {
  shell::Capability capability;
  capability.identifier = std::string(kCapabilityIdentifier);
  capability.local = true;
  capability.add_remote_url(hosted.origin().ascii_serialization() + "/*")
      .add_remote_url(std::string(shell::kStartPageRoot) + "*")
      .add_window(std::string(AppWindowLabel::kMain))
      .add_window(std::string(AppWindowLabel::kWindowPrefix) + "*")
      .add_permission(std::string(kDevtoolsTogglePermission))
      .add_permission(std::string(kRecordDiagnosticPermission));
  return capability;
}

Result<void> setup_app(shell::App& app) {
  // Before any window, so that the first page of "main" is already covered.
  app.add_capability(desktop_diagnostics_capability(hosted_url()));

  // A menu failure returns before any window exists.
  Result<shell::Menu> menu = build_native_menu(app);
  if (!menu) return std::unexpected(menu.error());
  // Installed before "main" is built, so that the window is created with it.
  if (auto installed = shell::set_application_menu(app, *std::move(menu)); !installed) {
    return std::unexpected(installed.error());
  }

  if (auto window = create_app_window(app, std::string(AppWindowLabel::kMain), hosted_url());
      !window) {
    return std::unexpected(window.error());
  }

  // Passes false, where the menu's Check for Updates passes true: this is the automatic check.
  updater::check_for_updates(app, false);
  return {};
}

Result<void> setup_app_once(shell::App& app) { return setup_app(app); }

}  // namespace vandrel::desktop
