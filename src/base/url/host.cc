/*
 * Parses and serialises URL hosts, choosing the kind by the text. Bracketed text goes to the IPv6
 * parser and then the compressing serialiser. An opaque host is only checked for forbidden bytes
 * and C0-percent-encoded. Any other host is percent-decoded when it holds '%' and passed through
 * domain_to_ascii. When its last label is numeric, it is reparsed as an IPv4 address and written
 * as four decimal bytes.
 */
#include "base/url/host.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/url/idna.h"
#include "base/url/percent_encoding.h"

namespace vandrel::url {

// The forbidden host code points of the URL Standard.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

namespace {

using Ipv6Address = std::array<uint16_t, 8>;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The IPv4 number parser. Values above 2^32 come back as 2^32 (all of them fail alike).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" or "0X" prefix means hex and a leading '0' means octal, but a lone "0" stays decimal;
  // "0x" with no digits after it gives 0 and "010" gives 8.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Clamping keeps long digit strings from overflowing, and 2^32 still fails every range test in
  // parse_ipv4.
  constexpr uint64_t kTooBig = uint64_t{1} << 32;
  uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    }
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// "Ends in a number": the last label (ignoring one trailing empty label) is a decimal number
// or an IPv4 number.
bool ends_in_number(std::string_view input) {
  // "1.2.3." and "a.0x1f" end in a number and "example.com" does not; "a.." does not either, since
  // only one trailing dot is dropped.
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  const size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t dot = input.find('.', start);
    // A fifth part fails before it is parsed, so at most four numbers are stored.
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(input.substr(start, dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const uint64_t last = numbers[count - 1];
  // The last number fills the bytes that the earlier ones leave: it must be below 2^32 alone,
  // below 2^24 after one part and below 2^8 after three. "192.168.1" gives 192 << 24 + 168 << 16 +
  // 1, that is 192.168.0.1.
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t ipv4 = last;
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = input.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // For "1::2", 1 goes to piece 0 and the "::" sets compress and piece_index to 2. 2 then goes
      // to piece 2, and the swap loop below moves it to piece 7, giving 1:0:0:0:0:0:0:2.
      compress = ++piece_index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // At most four hex digits make a piece; a fifth leaves a byte that is neither '.', ':' nor the
    // end, and that fails below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 0x10 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The break skips the store of value below, since the IPv4 pieces are already written.
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // best_length starts at 1 so that a lone zero piece is never compressed, and the strict > keeps
  // the first of equally long runs: 1:0:0:2:0:0:0:3 is written [1:0:0:2::3].
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    const uint16_t piece = address[i];
    bool started = false;
    // Leading zero digits are dropped, while the shift == 0 case keeps one digit for a zero piece;
    // 0x00a0 is written a0.
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace

Expected<std::string, ParseErrorKind> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or text without a closing ']' fails; brackets are checked before is_opaque, so an
    // opaque host may be IPv6 too.
    if (input.size() < 2 || input.back() != ']') {
      return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidIpv6Address);
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidIpv6Address);
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
        return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidDomainCharacter);
      }
    }
    std::string out;
    out.reserve(input.size());
    percent_encode_append(out, input, EncodeSet::kC0Control);
    return out;
  }
  if (input.empty()) return Unexpected<ParseErrorKind>(ParseErrorKind::kEmptyHost);
  auto ascii_domain = input.find('%') == std::string_view::npos
                          ? domain_to_ascii(input)
                          : domain_to_ascii(percent_decode(input));
  if (!ascii_domain) return ascii_domain;
  // A domain whose last label is numeric must be a whole IPv4 address, so "example.123" fails with
  // kInvalidIpv4Address rather than staying a domain.
  if (ends_in_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return Unexpected<ParseErrorKind>(ParseErrorKind::kInvalidIpv4Address);
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

}  // namespace vandrel::url
