// application/x-www-form-urlencoded serialising and parsing (the URL Standard, section 5).

#include "base/url/percent_encoding.h"
#include "base/url/url.h"
#include "base/utf8/utf8.h"

namespace vandrel::url {

namespace {

// Spaces become '+' and each other byte, multi-byte UTF-8 included, is percent-encoded on its own
// with EncodeSet::kFormUrlencoded.
void form_urlencode_append(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else {
      percent_encode_append(out, static_cast<unsigned char>(c), EncodeSet::kFormUrlencoded);
    }
  }
}

std::string form_decode_part(std::string_view text) {
  // '+' becomes a space before percent-decoding, so an encoded plus stays a plus: "a+b%2Bc"
  // decodes to "a b+c".
  std::string plus_decoded(text);
  for (char& c : plus_decoded) {
    if (c == '+') c = ' ';
  }
  return utf8::replace_invalid(percent_decode(plus_decoded));
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  form_urlencode_append(out, text);
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_urlencode_append(out, name);
    out.push_back('=');
    form_urlencode_append(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // Each '&'-separated sequence becomes a pair. Empty sequences are skipped, a sequence without
  // '=' gets an empty value, and only the first '=' splits: "a&&b=c=d&" gives (a, "") and (b,
  // "c=d"). The <= lets the sequence after the last '&' be read; empty text gives no pairs.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view sequence = text.substr(start, amp - start);
    start = amp + 1;
    if (sequence.empty()) continue;
    const size_t eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    pairs.emplace_back(form_decode_part(name), form_decode_part(value));
  }
  return pairs;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // A missing query is first created empty, and the '&' is added only when it already holds text;
  // reserialize runs after the change.
  if (!query_) query_.emplace();
  if (!query_->empty()) query_->push_back('&');
  form_urlencode_append(*query_, name);
  query_->push_back('=');
  form_urlencode_append(*query_, value);
  reserialize();
}

}  // namespace vandrel::url
