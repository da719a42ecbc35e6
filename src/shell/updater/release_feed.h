#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/version/version.h"

namespace vandrel::shell::updater {

// The release a feed offers to one platform.
struct ReleaseOffer {
  std::string version;  // as the feed writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 text of the package's minisign signature file
};

// Reads a release feed answer: {"version", "notes"?, "pub_date"?, "platforms": {target: {"url",
// "signature"}}}. None when its version is not newer than `current` by SemVer precedence.
Result<std::optional<ReleaseOffer>> parse_release_feed(std::string_view body,
                                                       const version::Version& current,
                                                       std::string_view target);

}  // namespace vandrel::shell::updater
