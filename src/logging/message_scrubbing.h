#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::logging {

// The cap on a record's message, after each cut.
inline constexpr size_t kMaxMessageBytes = 16'384;
inline constexpr std::string_view kTruncationMarker = "[truncated]";
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kRedactedUrl = "[redacted URL]";

// The redaction patterns. Each is compiled once, on the first record the process builds, and is
// then shared read-only by all threads. Matching is leftmost-first, case folding is Unicode
// simple folding, white space and word boundaries are Unicode's.
enum class RedactionPattern {
  // https?://[^\s<>"']+
  kUrl,
  // (?i)\b(?:bearer|basic)\s+[a-z0-9_+./=-]+
  kAuthScheme,
  // (?i)(?:bearer|basic)\s+[a-z0-9_+./=-]+
  //   |(?:authorization|cookie)["']?\s*:\s*(?:Q|[^\r\n]+)
  //   |(?:[a-z_-]*(?:token|password|secret|credential)|api[_-]?key|authorization|cookie)["']?
  //    \s*[:=]\s*(?:Q|[^\s,;}]+)
  //   |\beyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+
  // where Q, a quoted value, is "(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*' (. including line feeds).
  kSecretValue,
};
inline constexpr RedactionPattern URL_PATTERN = RedactionPattern::kUrl;
inline constexpr RedactionPattern AUTH_SCHEME_PATTERN = RedactionPattern::kAuthScheme;
inline constexpr RedactionPattern SECRET_VALUE_PATTERN = RedactionPattern::kSecretValue;

// A text longer than kMaxMessageBytes keeps its bytes before a character boundary at or below
// kMaxMessageBytes - 11 and gains kTruncationMarker; a shorter one comes back as it is.
std::string truncate_log_message(std::string text);

// Every URL match loses its user name, password, query and fragment and is written in the WHATWG
// serialisation; one that does not parse becomes kRedactedUrl.
std::string scrub_urls(std::string text);

// The user info of a URL of any scheme, in any case (what follows "://" up to the last "@" of the
// authority), is removed; the rest of the text stays byte for byte.
std::string scrub_user_info(std::string text);

// Replaces every match of `pattern` by kRedacted; a text without a match comes back unchanged.
std::string redact_credentials(std::string text, RedactionPattern pattern);

// The whole message pipeline of a record: cut, URLs, user info, auth schemes, secret values, cut
// again. `message` must be valid UTF-8; the result is at most kMaxMessageBytes long.
std::string scrub_log_message(std::string_view message);

}  // namespace vandrel::logging
