/*
 * Parses, prints and orders Semantic Versioning 2.0.0 versions. parse_version hands the text to a
 * Parser, which splits off build metadata at the first '+' and then the pre-release at the first
 * '-'. It checks the three dotted core numbers and both identifier lists, and returns the first
 * fault it finds with the whole input quoted. version_to_text joins the fields back, leaving out
 * '-' or '+' when a list is empty. compare_precedence orders by core numbers, then by pre-release
 * identifiers through compare_identifier, and never looks at build.
 */
#include "base/version/version.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vandrel::version {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The SemVer identifier alphabet is ASCII only, so a byte such as 0xc3 is rejected and then
// reported through describe_char.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// A byte that may not print as itself (a control, a half UTF-8 sequence) is shown by its value.
std::string describe_char(char c) {
  // The cast comes first so that bytes above 0x7f are not negative; printable ASCII is quoted, as
  // in '+', and anything else reads like byte 0x0a.
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02x", byte);
  return text;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> parse() {
    Version version;
    std::string_view rest = text_;
    std::string_view build_text;
    bool has_build = false;
    // The first '+' splits off the build, so a '-' after it stays in the build: "1.2.3-rc+b-1"
    // gives pre-release rc and build b-1.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
      build_text = rest.substr(plus + 1);
      rest = rest.substr(0, plus);
      has_build = true;
    }
    // The first '-' after the core starts the pre-release; later ones belong to identifiers.
    std::string_view pre_text;
    bool has_pre = false;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
      pre_text = rest.substr(dash + 1);
      rest = rest.substr(0, dash);
      has_pre = true;
    }

    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return error("missing minor number");
    auto major = number(rest.substr(0, dot), "major");
    if (!major) return std::unexpected(major.error());
    rest = rest.substr(dot + 1);
    dot = rest.find('.');
    if (dot == std::string_view::npos) return error("missing patch number");
    auto minor = number(rest.substr(0, dot), "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = number(rest.substr(dot + 1), "patch");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;

    if (has_pre) {
      auto identifiers = split(pre_text, "pre-release");
      if (!identifiers) return std::unexpected(identifiers.error());
      for (const auto& identifier : *identifiers) {
        // Only all-digit identifiers are held to this: "01" fails, while "0" and "0a" pass.
        if (is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0') {
          return error("leading zero in numeric pre-release identifier \"" + identifier + "\"");
        }
      }
      version.pre_release = std::move(*identifiers);
    }
    if (has_build) {
      // Build identifiers are not numbers, so "001" is fine there.
      auto identifiers = split(build_text, "build");
      if (!identifiers) return std::unexpected(identifiers.error());
      version.build = std::move(*identifiers);
    }
    return version;
  }

 private:
  // Every message quotes the whole input, not just the part at fault.
  std::unexpected<Error> error(const std::string& what) const {
    return fail("invalid version \"" + std::string(text_) + "\": " + what);
  }

  Result<uint64_t> number(std::string_view digits, const char* part) const {
    const std::string name = std::string(part) + " number";
    if (digits.empty()) return error("empty " + name);
    for (char c : digits) {
      if (!is_digit(c)) return error("invalid character " + describe_char(c) + " in " + name);
    }
    // This is checked after the character loop, so "0x" reports the bad character rather than the
    // zero.
    if (digits.size() > 1 && digits[0] == '0') return error("leading zero in " + name);
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : digits) {
      auto digit = static_cast<uint64_t>(c - '0');
      // This tests value*10+digit > max without overflowing. With value 1844674407370955161, digit
      // 6 meets a limit of 1844674407370955160 and fails, while digit 5 yields exactly the
      // maximum.
      if (value > (kMax - digit) / 10) return error(name + " too large");
      value = value * 10 + digit;
    }
    return value;
  }

  // Splits at every '.', so an empty text or a leading, trailing or doubled dot gives an empty
  // identifier and an error; a success holds at least one identifier.
  Result<std::vector<std::string>> split(std::string_view text, const char* kind) const {
    std::vector<std::string> identifiers;
    while (true) {
      auto dot = text.find('.');
      std::string_view identifier = text.substr(0, dot);
      if (identifier.empty()) return error(std::string("empty ") + kind + " identifier");
      for (char c : identifier) {
        if (!is_identifier_char(c)) {
          return error("invalid character " + describe_char(c) + " in " + kind + " identifier \"" +
                       std::string(identifier) + "\"");
        }
      }
      identifiers.emplace_back(identifier);
      if (dot == std::string_view::npos) break;
      text = text.substr(dot + 1);
    }
    return identifiers;
  }

  std::string_view text_;
};

void append_joined(std::string& out, const std::vector<std::string>& identifiers) {
  for (size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) out += '.';
    out += identifiers[i];
  }
}

// Numeric identifiers carry no leading zeros, so the longer one is the larger; this also
// orders numbers past 64 bits.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Comparing "10" with "9", length 2 beats 1; equal lengths fall back to byte order, which
  // matches numeric order for digits.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_numeric = is_numeric(a);
  bool b_numeric = is_numeric(b);
  // Numeric identifiers rank below alphanumeric ones, so "1" < "alpha".
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order; identifiers hold ASCII only
}

}  // namespace

Result<Version> parse_version(std::string_view text) { return Parser(text).parse(); }

// For a Version that parse_version produced, parsing this text again gives an equal Version, build
// included.
std::string version_to_text(const Version& version) {
  std::string text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) {
    text += '-';
    append_joined(text, version.pre_release);
  }
  if (!version.build.empty()) {
    text += '+';
    append_joined(text, version.build);
  }
  return text;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above every pre-release of the same core.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // When the shared prefix is equal, the longer list ranks higher, so 1.0.0-alpha < 1.0.0-alpha.1;
  // lists that are equal give equal here even when the builds differ and == is false.
  size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) {
      return order;
    }
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vandrel::version
