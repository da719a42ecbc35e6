#pragma once

// UTF-8 decoding as the Encoding Standard does it (internal to vandrel_base_url).

#include <string>
#include <string_view>

namespace vandrel::url {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// "UTF-8 decode without BOM": `text` with each maximal ill-formed subsequence replaced by
// U+FFFD, re-encoded as UTF-8. A BOM is kept.
std::string utf8_decode_without_bom(std::string_view text);

}  // namespace vandrel::url
