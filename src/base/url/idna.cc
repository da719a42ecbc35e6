#include "base/url/idna.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <limits>

#include "base/url/host.h"
#include "base/url/utf8.h"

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
  const UIDNA* mapper = uts46();
  // Ill-formed UTF-8 decodes to U+FFFD, which UTS #46 disallows: the answer is known without ICU.
  if (mapper == nullptr || domain.size() > std::numeric_limits<int32_t>::max() / 4 ||
      !is_valid_utf8(domain)) {
    return Unexpected<ParseErrorKind>(ParseErrorKind::kIdnaError);
  }
  // Punycode adds a few bytes to each international label ("xn--" and a delimiter) and is mostly
  // shorter than the UTF-8 it encodes, so this is room for any usual host; many one-letter labels
  // or mappings that expand (ligatures, compatibility forms) take a second call with the size ICU
  // asks for.
  std::string result(domain.size() + 32, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(mapper, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      result.resize(length);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) break;
    result.resize(length);
    return result;
  }
  return Unexpected<ParseErrorKind>(ParseErrorKind::kIdnaError);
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
