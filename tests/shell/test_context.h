/*
 * Shared test data for the shell tests. It provides the program's permission manifest, a catalogue
 * that adds it to the platform catalogue, and two capabilities built with chained add_ calls.
 * test_context fills in a product configuration with the hosted front end and the notifications
 * capability, plus updater settings, a package identity and a permission authority. Tests pass it
 * to Builder::build.
 */
#pragma once

#include <string>

#include "base/url/url.h"
#include "shell/application_context.h"
#include "shell/permission_catalogue.h"

namespace vandrel::shell::test {

// Used both as the front-end URL and, with "*" appended, as the pattern for remote URLs in the
// capabilities.
inline constexpr char kHostedUrl[] = "https://app.example.test/";
// The start-page scheme; tests that navigate to it register a custom protocol under this name.
inline constexpr char kStartScheme[] = "vandrel-start";

// The program's own manifest, the one a capability names without a prefix.
inline PermissionManifest program_manifest() {
  // The empty prefix lets capabilities name these permissions bare, as desktop_diagnostics does
  // with "allow-record-diagnostic". The two permissions allow and deny the same command.
  return PermissionManifest{.prefix = "",
                            .permissions = {Permission{.identifier = "allow-record-diagnostic",
                                                       .allowed_commands = {"record_diagnostic"},
                                                       .denied_commands = {},
                                                       .description = {}},
                                            Permission{.identifier = "deny-record-diagnostic",
                                                       .allowed_commands = {},
                                                       .denied_commands = {"record_diagnostic"},
                                                       .description = {}}}};
}

// The platform manifests come first and the program's manifest is appended after them.
inline PermissionCatalogue test_catalogue() {
  PermissionCatalogue catalogue = platform_permission_catalogue();
  catalogue.push_back(program_manifest());
  return catalogue;
}

// Dereferences the parse result, so the text must be a URL that parses.
inline url::Url parsed(const std::string& text) { return *url::Url::parse(text); }

// Notifications for local pages and the hosted origin, in every window.
inline Capability hosted_notifications() {
  // Covers local pages, every remote URL under the hosted origin and every window label. It grants
  // three notification permissions named with their "notification:" prefix.
  Capability capability;
  capability.identifier = "hosted-notifications";
  capability.local = true;
  capability.add_remote_url(std::string(kHostedUrl) + "*")
      .add_window("*")
      .add_permission("notification:allow-notify")
      .add_permission("notification:allow-is-permission-granted")
      .add_permission("notification:allow-request-permission");
  return capability;
}

// Diagnostics and the developer-tools toggle for application windows on the hosted origin and
// the start page.
inline Capability desktop_diagnostics() {
  // Limited to the window labelled "main" and to labels matching "window-*". The devtools
  // permission carries a platform prefix, while the diagnostic one comes from the unprefixed
  // program manifest. test_context itself does not register this capability.
  Capability capability;
  capability.identifier = "desktop-diagnostics";
  capability.local = true;
  capability.add_remote_url("https://app.example.test/*")
      .add_remote_url(std::string(kStartScheme) + "://localhost/*")
      .add_window("main")
      .add_window("window-*")
      .add_permission("core:webview:allow-internal-toggle-devtools")
      .add_permission("allow-record-diagnostic");
  return capability;
}

inline ApplicationContext test_context() {
  ApplicationContext context;
  context.shell_config.product_name = "vandrel";
  context.shell_config.version = "0.1.4";
  context.shell_config.identifier = "test.vandrel.shell";
  context.shell_config.front_end = parsed(kHostedUrl);
  // Only hosted_notifications is configured here.
  context.shell_config.capabilities = {hosted_notifications()};
  // The updater plugin settings are given as nested key-value data.
  context.shell_config.plugins["updater"] = {
      {"endpoints", {"https://releases.example.test/desktop/current/updater.json"}},
      {"pubkey", "dGVzdCBrZXk="},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}}};
  // The package version 0.1.4 matches the version string in shell_config.
  context.package_identity.name = "vandrel";
  context.package_identity.version.major = 0;
  context.package_identity.version.minor = 1;
  context.package_identity.version.patch = 4;
  // Holds the program's manifest alone, while test_catalogue also includes the platform manifests.
  context.permission_authority.catalogue = {program_manifest()};
  return context;
}

}  // namespace vandrel::shell::test
