/*
 * Builds the platform's permission manifests from short tables of command rows. The helper in the
 * anonymous namespace turns each row into an allow permission and a deny permission over that one
 * command. platform_permission_catalogue only lists the rows, one manifest per prefix.
 */
#include "shell/permission_catalogue.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::shell {
namespace {

// One table row: the name part of both permission identifiers, and the single command they allow
// or deny.
struct CommandPermission {
  std::string_view name;     // "notify": the permissions "allow-notify" and "deny-notify"
  std::string_view command;  // "plugin:notification|notify"
};

// Expands rows in order, two permissions per row, allow first: the row {"open-url",
// "plugin:opener|open_url"} gives "allow-open-url" with that command in allowed_commands, then
// "deny-open-url" with it in denied_commands. An empty table gives a manifest that has its prefix
// and no permissions. No description is filled in.
PermissionManifest manifest(std::string prefix, std::vector<CommandPermission> commands) {
  PermissionManifest result{.prefix = std::move(prefix), .permissions = {}};
  for (const auto& c : commands) {
    result.permissions.push_back(Permission{.identifier = "allow-" + std::string(c.name),
                                            .allowed_commands = {std::string(c.command)},
                                            .denied_commands = {},
                                            .description = {}});
    result.permissions.push_back(Permission{.identifier = "deny-" + std::string(c.name),
                                            .allowed_commands = {},
                                            .denied_commands = {std::string(c.command)},
                                            .description = {}});
  }
  return result;
}

}  // namespace

// The manifests come in a fixed order, and the permissions inside each follow the row order of its
// table. The "notification" table has three rows, so its manifest holds six permissions, an allow
// and a deny for each command.
PermissionCatalogue platform_permission_catalogue() {
  return {
      // Gathers the core's default sets only; no capability of the program names them.
      manifest("core", {}),
      manifest("core:webview",
               {{"internal-toggle-devtools", "plugin:webview|internal_toggle_devtools"}}),
      manifest("notification",
               {{"notify", "plugin:notification|notify"},
                {"is-permission-granted", "plugin:notification|is_permission_granted"},
                {"request-permission", "plugin:notification|request_permission"}}),
      manifest("dialog", {{"message", "plugin:dialog|message"},
                          {"ask", "plugin:dialog|ask"},
                          {"confirm", "plugin:dialog|confirm"}}),
      manifest("opener", {{"open-url", "plugin:opener|open_url"}}),
      manifest("updater", {{"check", "plugin:updater|check"},
                           {"download-and-install", "plugin:updater|download_and_install"}}),
      manifest("window-state", {{"save-window-state", "plugin:window-state|save_window_state"},
                                {"restore-state", "plugin:window-state|restore_state"}}),
  };
}

}  // namespace vandrel::shell
