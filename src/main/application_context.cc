/*
 * Assembles the shell's ApplicationContext from built-in values: the hosted address, one
 * notifications capability, the product version, the updater settings, the window icon and the
 * permission catalogue. Each built-in value is checked first, the permission identifiers, the
 * version text and the capability against the catalogue, and a failure panics instead of yielding
 * a partial description. The catalogue is first read by the access control that resolves the
 * capability, then moved into the permission authority together with the commands that access
 * control resolved.
 */
#include "main/application_context.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/version/version.h"
#include "config/build_settings.h"
#include "config/product_version.h"
#include "desktop_icons.h"
#include "main/desktop_config.h"
#include "shell/log_targets.h"
#include "shell/permission_catalogue.h"
#include "shell/start_scheme.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kIconFailure =
    "failed to load the default window icon from the application icon resource: ";
constexpr int kFallbackIconSize = 32;

constexpr std::string_view kHostedNotifications = "hosted-notifications";

struct EmbeddedIcon {
  int size;
  std::string_view png;
};

// Built once on first use, in ascending size order, which the tie rule of nearest_icon depends on.
const std::array<EmbeddedIcon, 6>& embedded_icons() {
  static const std::array<EmbeddedIcon, 6> icons = {{
      {16, icons::icon_16_png},
      {24, icons::icon_24_png},
      {32, icons::icon_32_png},
      {48, icons::icon_48_png},
      {64, icons::icon_64_png},
      {256, icons::icon_256_png},
  }};
  return icons;
}

// On a tie the larger image wins: scaling down looks better than scaling up.
const EmbeddedIcon& nearest_icon(int size) {
  const EmbeddedIcon* best = &embedded_icons().front();
  for (const EmbeddedIcon& icon : embedded_icons()) {
    // With <= a later entry replaces an equally near one, and sizes ascend, so ties go to the
    // larger image: for 40, both 32 and 48 are 8 away and 48 wins; for 20, 24 beats 16; for 1000,
    // 256 is nearest.
    if (std::abs(icon.size - size) <= std::abs(best->size - size)) best = &icon;
  }
  return *best;
}

shell::PermissionCatalogue permission_catalogue() {
  shell::PermissionCatalogue catalogue = shell::platform_permission_catalogue();
  // The program's own manifest is placed in front of the platform's entries.
  catalogue.insert(catalogue.begin(), app_permission_manifest());
  return catalogue;
}

}  // namespace

json::Value updater_settings() {
  json::Value settings = json::Value::object();
  settings["endpoints"] = json::Value::array({std::string(config::kUpdateEndpoint)});
  settings["pubkey"] = std::string(config::kUpdatePubkey);
  settings["requireSignedVersion"] = true;
  settings["windows"] = json::Value{{"installMode", "passive"}};
  return settings;
}

shell::PermissionManifest app_permission_manifest() {
  // An empty prefix and two permissions: one allows and one denies the single command
  // record_diagnostic.
  return shell::PermissionManifest{.prefix = "",
                                   .permissions = {
                                       shell::Permission{.identifier = "allow-record-diagnostic",
                                                         .allowed_commands = {"record_diagnostic"},
                                                         .denied_commands = {},
                                                         .description = {}},
                                       shell::Permission{.identifier = "deny-record-diagnostic",
                                                         .allowed_commands = {},
                                                         .denied_commands = {"record_diagnostic"},
                                                         .description = {}},
                                   }};
}

shell::Capability hosted_notifications_capability() {
  return shell::Capability{
      .identifier = std::string(kHostedNotifications),
      .description = "",
      .local = true,
      .remote_urls = {desktop_config().url + "*"},
      .windows = {"*"},
      .webviews = {},
      .permissions = {"notification:allow-notify", "notification:allow-is-permission-granted",
                      "notification:allow-request-permission"},
      .platforms = {},
  };
}

std::optional<shell::RgbaImage> load_default_window_icon(const shell::Backend& backend) {
  int size = backend.large_icon_size();
  // A backend that reports zero or a negative size gets 32, which selects the 32-pixel image.
  if (size <= 0) size = kFallbackIconSize;
  Result<shell::RgbaImage> image = backend.decode_png(nearest_icon(size).png);
  if (!image) {
    // A decode failure is only a warning: the context is then built without a default icon.
    log::warn(shell::kImageTarget, std::string(kIconFailure) + image.error().text());
    return std::nullopt;
  }
  return std::move(*image);
}

shell::ApplicationContext build_application_context(shell::AssetProvider asset_provider,
                                                    const shell::Backend& backend) {
  // hosted_url parses the configuration and panics if it is invalid.
  url::Url front_end = hosted_url();
  shell::Capability capability = hosted_notifications_capability();
  // Every permission identifier of the capability must parse before the capability is added below.
  for (const std::string& permission : capability.permissions) {
    if (auto parsed = shell::parse_permission_identifier(permission); !parsed) {
      panic::panic("invalid permission " + permission + ": " + parsed.error().text());
    }
  }

  Result<version::Version> version = version::parse_version(config::product_version());
  if (!version) panic::panic("invalid package version: " + version.error().text());

  shell::PermissionCatalogue catalogue = permission_catalogue();
  // The access control reads the catalogue built above, with the start scheme and the hosted front
  // end; add_capability resolves the capability against it.
  shell::AccessControl access(catalogue, {std::string(shell::kStartScheme)}, front_end);
  if (auto added = access.add_capability(capability); !added) {
    panic::panic("unresolvable capability " + capability.identifier + ": " + added.error().text());
  }

  shell::ApplicationContext context;
  context.shell_config = shell::ShellConfig{
      .product_name = std::string(kProductName),
      .version = std::string(config::product_version()),
      .identifier = std::string(config::kAppIdentifier),
      .front_end = std::move(front_end),
      .capabilities = {std::move(capability)},
      .plugins = json::Value{{"updater", updater_settings()}},
      .packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"},
  };
  context.package_identity = shell::PackageIdentity{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = "",
      .description = "vandrel desktop application",
      .package_name = "vandrel-desktop",
  };
  context.default_window_icon = load_default_window_icon(backend);
  context.asset_provider = std::move(asset_provider);
  context.permission_authority = shell::PermissionAuthority{
      .catalogue = std::move(catalogue),
      .resolved_commands = access.resolved_commands(),
  };
  return context;
}

}  // namespace vandrel::desktop
