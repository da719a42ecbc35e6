/*
 * Validates UTF-8 and replaces ill-formed bytes with U+FFFD for the URL code. Both public
 * functions step through the text with sequence_length, which checks the lead byte and a narrowed
 * range for its first continuation byte. Decoding returns valid text unchanged. Otherwise it
 * copies each well-formed sequence and writes one replacement per ill-formed run.
 */
#include "base/url/utf8.h"

namespace vandrel::url {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `i`, or 0 with `*consumed` set to the bytes that
// form the maximal ill-formed subsequence there (at least 1).
size_t sequence_length(std::string_view text, size_t i, size_t* consumed) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // The narrowed ranges reject overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4) at the first continuation byte.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
    needed = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
    needed = 3;
  } else {
    *consumed = 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t seen = 0; seen < needed; ++seen, ++j) {
    if (j >= text.size()) {
      *consumed = j - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(text[j]);
    // Take E2 82 41: 82 passes and 41 fails, so consumed is 2 and one U+FFFD replaces E2 82. The
    // 41 is then read again as ASCII.
    if (c < lower || c > upper) {
      *consumed = j - i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t consumed = 0;
    const size_t length = sequence_length(text, i, &consumed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_decode_without_bom(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    size_t consumed = 0;
    const size_t length = sequence_length(text, i, &consumed);
    if (length == 0) {
      out.append(kReplacement);
      i += consumed;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace vandrel::url
