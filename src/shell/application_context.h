#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/url/url.h"
#include "base/version/version.h"
#include "shell/access_control.h"

namespace vandrel::shell {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes a pixel (red, green, blue, alpha), rows top to bottom
};

struct PackageIdentity {
  std::string name;
  version::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The platform's part of the built-in configuration.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  url::Url front_end;  // the hosted application URL
  std::vector<Capability> capabilities;
  // Component settings by component name ("updater": the updater settings).
  json::Value plugins = json::Value::object();
  std::vector<std::string> packaging_icons;
};

// The embedded asset set the front end could be served from: this program's holds no file.
class AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const;
  bool empty() const { return true; }
};

struct PermissionAuthority {
  PermissionCatalogue catalogue;
  std::vector<ResolvedCommand> resolved_commands;
};

// What the platform needs to build the application.
struct ApplicationContext {
  ShellConfig shell_config;
  PackageIdentity package_identity;
  std::optional<RgbaImage> default_window_icon;
  AssetProvider asset_provider;
  PermissionAuthority permission_authority;
};

}  // namespace vandrel::shell
