#pragma once

// The URL Standard's "domain to ASCII" (beStrict false) (internal to vandrel_base_url).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/url/expected.h"
#include "base/url/url.h"

namespace vandrel::url {

// `domain` is the percent-decoded host text (bytes). ASCII domains without "xn--" labels are
// lower-cased; others go through ICU's UTS #46 ToASCII with the URL Standard's settings. Fails on
// an IDNA error (ill-formed UTF-8 included), an empty result, or a forbidden domain code point in
// the result.
Expected<std::string, ParseErrorKind> domain_to_ascii(std::string_view domain);

// Long domains go to ICU in chunks of labels of about this many UTF-16 units.
inline constexpr size_t kUts46ChunkUnits = 256;

// UTS #46 ToASCII through ICU alone, with no shortcut for plain ASCII and no forbidden domain code
// point check: what domain_to_ascii's shortcut must agree with. `chunk_units` is there for tests
// that check chunked mapping against mapping in one piece.
Expected<std::string, ParseErrorKind> uts46_to_ascii(std::string_view domain,
                                                     size_t chunk_units = kUts46ChunkUnits);

}  // namespace vandrel::url
