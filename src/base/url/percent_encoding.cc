/*
 * Percent-encodes and decodes byte strings with the header's encode-set table. Encoding appends
 * each run of bytes outside the set in one step. Decoding turns each "%" followed by two hex
 * digits into one byte and keeps any other "%" as it is.
 */
#include "base/url/percent_encoding.h"

#include "base/url/url.h"

namespace vandrel::url {

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_encode_set(set, c)) {
      out.append(text.substr(start, i - start));
      percent_encode_append(out, c, set);
      start = i + 1;
    }
  }
  out.append(text.substr(start));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "%4" at the end of the text, or "%zz", falls through and is copied literally.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(static_cast<unsigned char>(text[i + 1]));
      const int low = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vandrel::url
