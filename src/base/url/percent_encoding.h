#pragma once

// The URL Standard's percent-encode sets and percent-encoding (internal to vandrel_base_url).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::url {

// The percent-encode sets of the URL Standard; each is a bit in kEncodeSetTable.
enum class EncodeSet : uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
  kComponent = 1 << 6,
  kFormUrlencoded = 1 << 7,
};

namespace internal {

constexpr bool has_byte(std::string_view set, int c) {
  for (char s : set) {
    if (static_cast<unsigned char>(s) == c) return true;
  }
  return false;
}

constexpr std::array<uint8_t, 256> make_encode_set_table() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool fragment = c0 || has_byte(" \"<>`", c);
    const bool query = c0 || has_byte(" \"#<>", c);
    const bool special_query = query || c == '\'';
    const bool path = query || has_byte("?^`{}", c);
    const bool userinfo = path || has_byte("/:;=@[\\]^|", c);
    const bool component = userinfo || has_byte("$%&+,", c);
    const bool form = component || has_byte("!'()~", c);
    table[c] = static_cast<uint8_t>((c0 ? 1 : 0) | (fragment ? 2 : 0) | (query ? 4 : 0) |
                                    (special_query ? 8 : 0) | (path ? 16 : 0) |
                                    (userinfo ? 32 : 0) | (component ? 64 : 0) | (form ? 128 : 0));
  }
  return table;
}

inline constexpr std::array<uint8_t, 256> kEncodeSetTable = make_encode_set_table();
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace internal

inline bool in_encode_set(EncodeSet set, unsigned char c) {
  return (internal::kEncodeSetTable[c] & static_cast<uint8_t>(set)) != 0;
}

// Appends the byte `c`, percent-encoded when it is in `set`.
inline void percent_encode_append(std::string& out, unsigned char c, EncodeSet set) {
  if (in_encode_set(set, c)) {
    const char escape[3] = {'%', internal::kUpperHex[c >> 4], internal::kUpperHex[c & 0xF]};
    out.append(escape, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends `text` (UTF-8 bytes), each byte in `set` percent-encoded.
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);

// The value of an ASCII hexadecimal digit, or -1.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vandrel::url
