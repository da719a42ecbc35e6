#include "base/url/idna.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/url/host.h"

namespace vandrel::url {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The forbidden domain code points of the URL Standard (ASCII ones; all else is allowed).
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// With UseSTD3ASCIIRules off every ASCII code point is valid or maps to its lower case, and no
// ASCII text is a Bidi domain name or holds a joiner, so ToASCII of an ASCII domain without a
// "xn--" label is ASCII lower-casing: the common case, and it needs no ICU.
bool needs_uts46(std::string_view domain) {
  for (size_t i = 0; i < domain.size(); ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) return true;
    if ((i == 0 || domain[i - 1] == '.') && starts_with_xn(domain.substr(i))) return true;
  }
  return false;
}

// UTF-16 code units for ICU: on the stack for any host that a person would write, on the heap
// past that. ICU's own UTF-8 entry point would convert through copies of its own.
class UnitBuffer {
 public:
  explicit UnitBuffer(size_t size) { grow(size); }
  void grow(size_t size) {
    if (size > capacity()) heap_.resize(size);
  }
  UChar* data() { return heap_.empty() ? stack_.data() : heap_.data(); }
  size_t capacity() const { return heap_.empty() ? stack_.size() : heap_.size(); }

 private:
  std::array<UChar, 256> stack_;
  std::vector<UChar> heap_;
};

// The URL Standard turns CheckHyphens and VerifyDnsLength off; ICU reports them all the same.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One immutable mapper for the process, shared by every thread (ICU allows concurrent use), and
// never closed so that a URL parsed during exit still finds it. Its ToUnicode, used only to look
// at the mapped labels of long domains, maps as its ToASCII does. Null only when ICU's data is
// missing; every international host is then refused rather than guessed at.
const UIDNA* uts46() {
  static const UIDNA* const mapper = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return mapper;
}

// Runs `convert` (uidna_nameToASCII or uidna_nameToUnicode) on `text` into `out`, growing it
// once when the result does not fit. The result's length, or -1 on an error that counts.
template <class Convert>
int32_t run_uidna(Convert convert, std::u16string_view text, UnitBuffer& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        convert(uts46(), text.data(), static_cast<int32_t>(text.size()), out.data(),
                static_cast<int32_t>(out.capacity()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.grow(length);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return -1;
    return length;
  }
  return -1;
}

// Appends ToASCII of `text` to `out`; false on an error.
bool append_to_ascii(std::u16string_view text, UnitBuffer& scratch, std::string& out) {
  const int32_t length = run_uidna(uidna_nameToASCII, text, scratch);
  if (length < 0) return false;
  const size_t at = out.size();
  out.resize(at + length);
  for (int32_t i = 0; i < length; ++i) {
    // A successful ToASCII is ASCII: every label that was not is now in punycode.
    if (scratch.data()[i] >= 0x80) return false;
    out[at + i] = static_cast<char>(scratch.data()[i]);
  }
  return true;
}

// True when the mapped labels of `text` hold a right-to-left character (Bidi class R, AL or AN),
// which makes the whole domain a Bidi domain name. Mapping can make one (U+2135 maps to U+05D0),
// so it is the mapped text that is looked at.
bool has_right_to_left(std::u16string_view text, UnitBuffer& scratch) {
  const int32_t length = run_uidna(uidna_nameToUnicode, text, scratch);
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(scratch.data(), i, length, c);
    const UCharDirection direction = u_charDirection(c);
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC ||
        direction == U_ARABIC_NUMBER) {
      return true;
    }
  }
  return false;
}

// Whether the labels of `text` pass the Bidi rule, as they must in a Bidi domain name. ICU applies
// the rule only when the text it is given is one; a right-to-left label of its own that passes
// makes it so.
bool passes_bidi_rule(std::u16string_view text, UnitBuffer& scratch) {
  std::u16string with_hebrew_label(text);
  with_hebrew_label += u".\u05D0";
  return run_uidna(uidna_nameToASCII, with_hebrew_label, scratch) >= 0;
}

// The end of the chunk of `text` that starts at `start`: at the first dot `chunk_units` or more
// past it, or the end.
size_t chunk_end(std::u16string_view text, size_t start, size_t chunk_units) {
  if (text.size() - start <= chunk_units) return text.size();
  const size_t dot = text.find(u'.', start + chunk_units);
  return dot == std::u16string_view::npos ? text.size() : dot;
}

}  // namespace

Expected<std::string, ParseErrorKind> uts46_to_ascii(std::string_view domain, size_t chunk_units) {
  const auto failure = Unexpected<ParseErrorKind>(ParseErrorKind::kIdnaError);
  // ICU counts in int32_t; no URL holds a host anywhere near that.
  if (uts46() == nullptr || domain.size() > std::numeric_limits<int32_t>::max() / 4) {
    return failure;
  }
  // UTF-16 never needs more units than UTF-8 has bytes. Ill-formed UTF-8 would decode to U+FFFD,
  // which UTS #46 disallows, so ICU's refusal to convert it gives the right answer.
  UnitBuffer source(domain.size());
  int32_t source_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), static_cast<int32_t>(source.capacity()), &source_length,
                domain.data(), static_cast<int32_t>(domain.size()), &status);
  if (U_FAILURE(status)) return failure;
  const std::u16string_view text(source.data(), source_length);
  // Punycode adds a few units to each international label ("xn--" and a delimiter) and is mostly
  // shorter than the text it encodes; many one-letter labels or mappings that expand (ligatures,
  // compatibility forms) take a second call with the size ICU asks for.
  UnitBuffer scratch(std::min(text.size(), chunk_units) + 32);
  std::string result;
  if (text.size() <= chunk_units) {
    if (!append_to_ascii(text, scratch, result)) return failure;
    return result;
  }
  result.reserve(domain.size() * 2);

  // ICU rewrites each label in place in one buffer, moving the rest of the domain each time a
  // label grows: a long host of many labels takes quadratic time. Dots split a domain without
  // changing how any label maps, so a long one goes in chunks of labels; only the Bidi rule looks
  // at the whole domain, and it is applied across chunks here.
  bool bidi_domain = false;
  for (size_t start = 0;;) {
    const size_t end = chunk_end(text, start, chunk_units);
    const std::u16string_view chunk = text.substr(start, end - start);
    if (!append_to_ascii(chunk, scratch, result)) return failure;
    bidi_domain = bidi_domain || has_right_to_left(chunk, scratch);
    if (end == text.size()) break;
    result.push_back('.');
    start = end + 1;
  }
  if (bidi_domain) {
    for (size_t start = 0;;) {
      const size_t end = chunk_end(text, start, chunk_units);
      if (!passes_bidi_rule(text.substr(start, end - start), scratch)) return failure;
      if (end == text.size()) break;
      start = end + 1;
    }
  }
  return result;
}

Expected<std::string, ParseErrorKind> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (needs_uts46(domain)) {
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return mapped;
    result = std::move(*mapped);
  } else {
    result.assign(domain);
    for (char& c : result) c = ascii_lower(c);
  }
  if (result.empty()) return Unexpected<ParseErrorKind>(ParseErrorKind::kEmptyHost);
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidDomainCharacter);
    }
  }
  return result;
}

}  // namespace vandrel::url
