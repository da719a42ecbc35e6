/*
 * Builds this build's release feed platform key from compiler-defined OS and architecture macros.
 * Also reads the updater's JSON settings into UpdaterSettings, keeping the struct's defaults for
 * keys that are absent and failing on the first key of the wrong type.
 */
#include "shell/updater/updater_settings.h"

#include <utility>

namespace vandrel::shell::updater {

#if defined(_WIN32)
// An operating system or architecture with no listed macro stops the build instead of yielding a
// key with a missing part.
#define VANDREL_UPDATER_OS "windows"
#elif defined(__APPLE__)
#define VANDREL_UPDATER_OS "darwin"
#elif defined(__linux__)
#define VANDREL_UPDATER_OS "linux"
#else
#error "no release feed platform name for this operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define VANDREL_UPDATER_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VANDREL_UPDATER_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define VANDREL_UPDATER_ARCH "i686"
#elif defined(__arm__)
#define VANDREL_UPDATER_ARCH "armv7"
#else
#error "no release feed platform name for this architecture"
#endif

// Adjacent literals are joined at compile time: an x86_64 Linux build gives "linux-x86_64". The
// view refers to a static literal, so it stays valid after the call.
std::string_view running_target() { return VANDREL_UPDATER_OS "-" VANDREL_UPDATER_ARCH; }

Result<UpdaterSettings> parse_updater_settings(const json::Value& settings,
                                               version::Version current_version,
                                               std::string extra_ca_bundle) {
  if (!settings.is_object()) return fail("updater settings are not a JSON object");
  UpdaterSettings parsed;
  parsed.current_version = std::move(current_version);
  parsed.extra_ca_bundle = std::move(extra_ca_bundle);

  if (auto it = settings.find("endpoints"); it != settings.end()) {
    if (!it->is_array()) return fail("updater settings: endpoints is not an array");
    // Endpoints keep the array's order, which is the order check_for_release tries them in. A
    // single non-text entry fails the whole settings instead of being skipped.
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string()) return fail("updater settings: an endpoint is not a text");
      parsed.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto it = settings.find("pubkey"); it != settings.end()) {
    if (!it->is_string()) return fail("updater settings: pubkey is not a text");
    parsed.pubkey = it->get<std::string>();
  }
  if (auto it = settings.find("requireSignedVersion"); it != settings.end()) {
    if (!it->is_boolean()) return fail("updater settings: requireSignedVersion is not a boolean");
    parsed.require_signed_version = it->get<bool>();
  }
  // The windows object is read on every platform, but only its installMode member; its other
  // members are ignored.
  if (auto it = settings.find("windows"); it != settings.end()) {
    if (!it->is_object()) return fail("updater settings: windows is not an object");
    if (auto mode = it->find("installMode"); mode != it->end()) {
      if (!mode->is_string()) return fail("updater settings: windows.installMode is not a text");
      parsed.windows_install_mode = mode->get<std::string>();
    }
  }
  return parsed;
}

}  // namespace vandrel::shell::updater
