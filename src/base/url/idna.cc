#include "base/url/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "base/url/host.h"
#include "base/url/utf8.h"

namespace vandrel::url {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The forbidden domain code points of the URL Standard (ASCII ones; all else is allowed).
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// UTS #46 ToASCII of a well-formed UTF-8 text without NUL; the libidn2 result code on failure.
int idn2_to_ascii(const std::string& text, std::string* out) {
  char* raw = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()),
                     reinterpret_cast<uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc == IDN2_OK) out->assign(raw);
  return rc;
}

// ToASCII of a domain (lower-cased ASCII letters, well-formed UTF-8, no NUL).
Expected<std::string, ParseErrorKind> uts46_to_ascii(const std::string& domain) {
  std::string result;
  const int rc = idn2_to_ascii(domain, &result);
  if (rc == IDN2_OK) return result;
  if (rc != IDN2_TOO_BIG_DOMAIN && rc != IDN2_TOO_BIG_LABEL) {
    return Unexpected<ParseErrorKind>(ParseErrorKind::kIdnaError);
  }
  // libidn2 checks DNS lengths, which the URL Standard does not (VerifyDnsLength false): map
  // label by label, leaving ASCII labels without "xn--" as they are.
  result.clear();
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string label = domain.substr(start, dot - start);
    if (is_ascii(label) && !starts_with_xn(label)) {
      result += label;
    } else {
      std::string mapped;
      if (idn2_to_ascii(label, &mapped) != IDN2_OK) {
        return Unexpected<ParseErrorKind>(ParseErrorKind::kIdnaError);
      }
      result += mapped;
    }
    if (dot == std::string::npos) break;
    result.push_back('.');
    start = dot + 1;
  }
  return result;
}

}  // namespace

Expected<std::string, ParseErrorKind> domain_to_ascii(std::string_view domain) {
  // ASCII without "xn--" labels, the common case, in one pass: lower-cased and checked.
  std::string result(domain.size(), '\0');
  bool ascii = true;
  bool forbidden = false;
  for (size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80 || ((i == 0 || domain[i - 1] == '.') && starts_with_xn(domain.substr(i)))) {
      ascii = false;
      break;
    }
    forbidden = forbidden || is_forbidden_domain_byte(c);
    result[i] = ascii_lower(static_cast<char>(c));
  }
  if (!ascii) {
    // NUL cannot reach libidn2 (C strings); it is a forbidden domain code point anyway.
    if (domain.find('\0') != std::string_view::npos) {
      return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidDomainCharacter);
    }
    std::string text = utf8_decode_without_bom(domain);
    for (char& c : text) c = ascii_lower(c);
    auto mapped = uts46_to_ascii(text);
    if (!mapped) return Unexpected<ParseErrorKind>(mapped.error());
    result = std::move(*mapped);
    forbidden = false;
    for (char c : result) forbidden = forbidden || is_forbidden_domain_byte(c);
  }
  if (result.empty()) return Unexpected<ParseErrorKind>(ParseErrorKind::kEmptyHost);
  if (forbidden) return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidDomainCharacter);
  return result;
}

}  // namespace vandrel::url
