#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url/expected.h"

namespace vandrel::url {

// Why a text is not a URL. Each kind has a stable name (error_kind_name) that callers print.
enum class ParseErrorKind {
  kEmptyHost,                  // "empty host"
  kIdnaError,                  // "invalid international domain name"
  kInvalidPort,                // "invalid port number"
  kInvalidIpv4Address,         // "invalid IPv4 address"
  kInvalidIpv6Address,         // "invalid IPv6 address"
  kInvalidDomainCharacter,     // "invalid domain character"
  kRelativeUrlWithoutBase,     // "relative URL without a base"
  kRelativeUrlWithOpaqueBase,  // "relative URL with a cannot-be-a-base base"
  kInvalidCredentials,         // "invalid credentials" (user info without a host)
};

std::string_view error_kind_name(ParseErrorKind kind);

struct ParseError {
  ParseErrorKind kind;
  std::string_view name() const { return error_kind_name(kind); }
};

// The origin of a URL: a (scheme, host, port) tuple, or opaque.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;              // serialised host
  std::optional<uint16_t> port;  // absent for the scheme's default port

  // Scheme "://" host, then ":" port only when a port other than the default is named;
  // "null" for an opaque origin.
  std::string ascii_serialization() const;
};

// Tuple origins are the same when scheme, host and port are; an opaque origin is the same as
// no other.
bool same_origin(const Origin& a, const Origin& b);

// A URL as the WHATWG URL Standard's basic URL parser gives it.
class Url {
 public:
  // Parses `input` against `base` (nullptr for none). Expected is std::expected (expected.h
  // stands in for it where the standard library lacks it). `input` is bytes: UTF-8 is
  // percent-encoded where the standard says; other bytes too, one by one.
  static Expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation (href), kept up to date by every change.
  const std::string& href() const { return href_; }

  std::string_view scheme() const { return scheme_; }  // without the ":"
  bool is_special() const;
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialised host (IPv6 in brackets), absent when the URL has none.
  const std::optional<std::string>& host() const { return host_; }
  // Absent when none is named or it is the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  std::string pathname() const;
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // The getters of the URL Standard's API: "https:", "host:8080", "8080", "?q", "#f" ...
  std::string protocol() const;
  std::string host_with_port() const;
  std::string hostname() const;
  std::string port_text() const;
  std::string search() const;
  std::string hash() const;

  Origin origin() const;

  void clear_username();
  void clear_password();
  void clear_query();
  void clear_fragment();

  // Appends name=value to the query in application/x-www-form-urlencoded form.
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  void reserialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port, when it is a special scheme that has one.
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, space to "+",
// every other byte "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);
// Serialises name=value pairs joined by "&".
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Parses a query text ("a=1&b=c+d"), decoding "+" and percent escapes.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

// Percent-decodes a text (bytes; invalid escapes stay as they are).
std::string percent_decode(std::string_view text);

}  // namespace vandrel::url
