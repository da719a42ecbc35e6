#pragma once

// The URL Standard's host parser and host serialiser (internal to vandrel_base_url).

#include <string>
#include <string_view>

#include "base/url/expected.h"
#include "base/url/url.h"

namespace vandrel::url {

// The forbidden host code points of the URL Standard (all ASCII).
bool is_forbidden_host_byte(unsigned char c);

// Parses `input` (a URL's host text, still percent-encoded) and gives the serialised host:
// a domain, an IPv4 address "a.b.c.d", an IPv6 address in brackets, or (when `is_opaque`, for
// non-special schemes) an opaque host.
Expected<std::string, ParseErrorKind> parse_host(std::string_view input, bool is_opaque);

}  // namespace vandrel::url
