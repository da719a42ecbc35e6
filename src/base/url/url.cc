/*
 * Implements Url's accessors, origin and edits, and leaves all parsing to Parser::run. Each
 * component lives in its own field and href_ is a cached serialisation of them. Every mutator
 * changes one field and then calls reserialize, which rebuilds href_ from all the fields, so
 * equality can compare href_ alone. The getters add the "?", "#" and ":" punctuation that the
 * stored fields leave out.
 */
#include "base/url/url.h"

#include "base/url/parser.h"

namespace vandrel::url {

std::string_view error_kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::kEmptyHost:
      return "empty host";
    case ParseErrorKind::kIdnaError:
      return "invalid international domain name";
    case ParseErrorKind::kInvalidPort:
      return "invalid port number";
    case ParseErrorKind::kInvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseErrorKind::kInvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseErrorKind::kInvalidDomainCharacter:
      return "invalid domain character";
    case ParseErrorKind::kRelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseErrorKind::kRelativeUrlWithOpaqueBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseErrorKind::kInvalidCredentials:
      return "invalid credentials";
  }
  // Reached only for a value outside the enumerators, since every named kind returns above.
  return "invalid URL";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Origin::ascii_serialization() const {
  if (opaque) return "null";
  std::string out;
  // The 6 leaves room for ":" and up to five port digits (65535).
  out.reserve(scheme.size() + 3 + host.size() + 6);
  out += scheme;
  out += "://";
  out += host;
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  // An opaque origin differs even from itself, so same_origin(a, a) is false when a is opaque.
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

Expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

bool Url::is_special() const {
  return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
         scheme_ == "ftp" || scheme_ == "file";
}

std::string Url::pathname() const {
  // An opaque path is already serialised text. A list path gets "/" before each segment, so {"a",
  // ""} gives "/a/".
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host_with_port() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const {
  // An empty query gives "" just like an absent one, so a URL ending in "?" has the same search()
  // as one with no query.
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the URL that the path names, when that is an http(s) URL.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  // file and every non-special scheme fall through to an opaque origin.
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return Origin{.opaque = false, .scheme = scheme_, .host = host_.value_or(""), .port = port_};
  }
  return Origin{};
}

void Url::clear_username() {
  username_.clear();
  reserialize();
}

void Url::clear_password() {
  password_.clear();
  reserialize();
}

void Url::clear_query() {
  query_.reset();
  reserialize();
}

void Url::clear_fragment() {
  fragment_.reset();
  reserialize();
}

void Url::reserialize() {
  size_t size = scheme_.size() + 1;
  // Upper bound for "//", username, ":", password, "@", the host, and ":" plus up to five port
  // digits.
  if (host_) size += 2 + username_.size() + password_.size() + 2 + host_->size() + 6;
  if (opaque_path_) {
    size += opaque_path_->size();
  } else {
    // The 2 covers the "/." prefix that may be added below.
    size += 2;
    for (const std::string& segment : path_) size += 1 + segment.size();
  }
  if (query_) size += 1 + query_->size();
  if (fragment_) size += 1 + fragment_->size();

  href_.clear();
  href_.reserve(size);
  href_ += scheme_;
  href_.push_back(':');
  if (host_) {
    href_ += "//";
    // "@" is written only when there is user info. A password without a username gives
    // "//:pw@host".
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_.push_back(':');
        href_ += password_;
      }
      href_.push_back('@');
    }
    href_ += *host_;
    if (port_) {
      href_.push_back(':');
      href_ += std::to_string(*port_);
    }
  }
  if (opaque_path_) {
    href_ += *opaque_path_;
  } else {
    // "/." keeps a path that starts with an empty segment from reading as a host.
    if (!host_ && path_.size() > 1 && path_[0].empty()) href_ += "/.";
    for (const std::string& segment : path_) {
      href_.push_back('/');
      href_ += segment;
    }
  }
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

}  // namespace vandrel::url
