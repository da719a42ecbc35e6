/*
 * Checks and repairs UTF-8 with ICU's U8_NEXT macro, which moves an index past one code point and
 * yields a negative value for an ill-formed sequence. find_invalid skips pure-ASCII stretches
 * eight bytes at a time before it falls back to U8_NEXT. replace_invalid uses find_invalid to copy
 * the valid prefix unchanged, then writes U+FFFD for each ill-formed sequence after it.
 */
#include "base/utf8/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace vandrel::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

size_t sequence_length(std::string_view text, size_t i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  auto next = static_cast<int64_t>(i);
  UChar32 c;
  U8_NEXT(bytes, next, length, c);
  // Zero means ill-formed; otherwise the result is the number of bytes U8_NEXT advanced.
  return c < 0 ? 0 : static_cast<size_t>(next) - i;
}

size_t find_invalid(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    // ASCII, the common case, eight bytes at a time.
    for (uint64_t word; i + 8 <= length; i += 8) {
      std::memcpy(&word, bytes + i, sizeof word);
      // A set top bit in any of the eight bytes marks non-ASCII; that word is then decoded one
      // code point at a time with U8_NEXT.
      if ((word & 0x8080808080808080) != 0) break;
    }
    if (i == length) break;
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return static_cast<size_t>(start);
  }
  return std::string_view::npos;
}

std::string replace_invalid(std::string_view text) {
  size_t valid = find_invalid(text);
  if (valid == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, valid));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  auto i = static_cast<int64_t>(valid);
  while (i < length) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      out.append(kReplacement);
    else
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

}  // namespace vandrel::utf8
