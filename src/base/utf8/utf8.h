#pragma once

// Well-formed UTF-8, checked with ICU's decoder: the same judgement the engine and ICU's IDNA
// make of a text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::utf8 {

// The length of the well-formed sequence that starts at `i` (which must be inside `text`), or 0
// when an ill-formed one starts there.
size_t sequence_length(std::string_view text, size_t i);

// The offset of the first ill-formed sequence in `text`, or npos when it is all well-formed.
size_t find_invalid(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD: the Encoding Standard's "UTF-8
// decode without BOM" (a BOM is kept), re-encoded as UTF-8.
std::string replace_invalid(std::string_view text);

}  // namespace vandrel::utf8
