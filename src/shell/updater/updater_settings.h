#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/version/version.h"

namespace vandrel::shell::updater {

// The release feed's platform key of this build, "<os>-<arch>" ("linux-x86_64").
std::string_view running_target();

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release feed URLs, tried in order
  std::string pubkey;                  // base64 text of a minisign public-key file
  bool require_signed_version = false;
  std::string windows_install_mode;  // read on Windows only
  version::Version current_version;  // the running package's version
  std::string target = std::string(running_target());
  // A CA bundle trusted in addition to the system's; empty in shipped builds.
  std::string extra_ca_bundle;
  // The executable an update replaces: the running program's path, taken when it started.
  std::string install_path;
  // What must still be the file at install_path for an install to go ahead: the running image.
  std::string running_image = "/proc/self/exe";
};

// Reads the `updater_settings` object (endpoints, pubkey, requireSignedVersion,
// windows.installMode). A missing key keeps its default, so that `build_updater` can name what is
// not configured; a key of the wrong type is an error.
Result<UpdaterSettings> parse_updater_settings(const json::Value& settings,
                                               version::Version current_version,
                                               std::string extra_ca_bundle = {});

}  // namespace vandrel::shell::updater
