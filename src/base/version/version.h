#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace vandrel::version {

// A Semantic Versioning 2.0.0 version.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // build metadata, ignored by precedence

  friend bool operator==(const Version&, const Version&) = default;
};

// Strict parse: no leading zeros in numeric parts, no empty identifiers, only [0-9A-Za-z-].
Result<Version> parse_version(std::string_view text);

// "1.2.3-rc.1+build.5"
std::string version_to_text(const Version& version);

// Precedence order of SemVer 2.0.0 (build metadata ignored).
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace vandrel::version
