#pragma once

// The URL Standard's "domain to ASCII" (beStrict false) (internal to vandrel_base_url).

#include <string>
#include <string_view>

#include "base/url/expected.h"
#include "base/url/url.h"

namespace vandrel::url {

// `domain` is the percent-decoded host text (bytes). ASCII domains without "xn--" labels are
// lower-cased; others go through UTS #46 ToASCII (non-transitional) with libidn2. Fails on an
// IDNA error, a forbidden domain code point in the result, or an empty result.
Expected<std::string, ParseErrorKind> domain_to_ascii(std::string_view domain);

}  // namespace vandrel::url
