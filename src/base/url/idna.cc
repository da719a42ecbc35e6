#include "base/url/idna.h"

#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <limits>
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
  explicit UnitBuffer(size_t size) {
    if (size > stack_.size()) heap_.resize(size);
  }
  UChar* data() { return heap_.empty() ? stack_.data() : heap_.data(); }
  int32_t capacity() const {
    return static_cast<int32_t>(heap_.empty() ? stack_.size() : heap_.size());
  }

 private:
  std::array<UChar, 256> stack_;
  std::vector<UChar> heap_;
};

// The URL Standard turns CheckHyphens and VerifyDnsLength off; ICU reports them all the same.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One immutable mapper for the process, shared by every thread (ICU allows concurrent use), and
// never closed so that a URL parsed during exit still finds it. Null only when ICU's data is
// missing; every international host is then refused rather than guessed at.
const UIDNA* uts46() {
  static const UIDNA* const mapper = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return mapper;
}

}  // namespace

Expected<std::string, ParseErrorKind> uts46_to_ascii(std::string_view domain) {
  const auto failure = Unexpected<ParseErrorKind>(ParseErrorKind::kIdnaError);
  const UIDNA* mapper = uts46();
  // ICU counts in int32_t; no URL holds a host anywhere near that.
  if (mapper == nullptr || domain.size() > std::numeric_limits<int32_t>::max() / 4) return failure;
  // UTF-16 never needs more units than UTF-8 has bytes. Ill-formed UTF-8 would decode to U+FFFD,
  // which UTS #46 disallows, so ICU's refusal to convert it gives the right answer.
  UnitBuffer source(domain.size());
  int32_t source_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), source.capacity(), &source_length, domain.data(),
                static_cast<int32_t>(domain.size()), &status);
  if (U_FAILURE(status)) return failure;
  // Punycode adds a few units to each international label ("xn--" and a delimiter) and is mostly
  // shorter than the text it encodes; many one-letter labels or mappings that expand (ligatures,
  // compatibility forms) take a second call with the size ICU asks for.
  UnitBuffer mapped(domain.size() + 32);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII(mapper, source.data(), source_length, mapped.data(),
                                             mapped.capacity(), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      mapped = UnitBuffer(length);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return failure;
    // A successful ToASCII is ASCII: every label that was not is now in punycode.
    std::string result(static_cast<size_t>(length), '\0');
    for (int32_t i = 0; i < length; ++i) {
      if (mapped.data()[i] >= 0x80) return failure;
      result[i] = static_cast<char>(mapped.data()[i]);
    }
    return result;
  }
  return failure;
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
