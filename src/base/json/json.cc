#include "base/json/json.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/utf8/utf8.h"

namespace vandrel::json {
namespace {

using Serializer = nlohmann::detail::serializer<Value>;

// ensure_ascii off keeps "/" and non-ASCII as they are; replace turns invalid UTF-8 into U+FFFD
// where the strict handler would throw.
void nlohmann_dump_into(const Value& value, std::string& out) {
  Serializer serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                        Value::error_handler_t::replace);
  serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

// Appends `text` quoted and escaped; false (and nothing appended) when it is not valid UTF-8.
bool append_valid_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    // Eight bytes at a time while they need nothing: printable ASCII other than " and \.
    if (uint64_t word; i + 8 <= text.size()) {
      constexpr uint64_t kOnes = 0x0101010101010101;
      constexpr uint64_t kHigh = kOnes * 0x80;
      std::memcpy(&word, text.data() + i, sizeof word);
      const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
      const uint64_t special = (word & kHigh) | ((word - kOnes * 0x20) & ~word & kHigh) |
                               has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
      if (special == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8::sequence_length(text, i);
      if (length == 0) {
        out.resize(start);
        return false;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

void append_string(std::string_view text, std::string& out) {
  if (!append_valid_string(text, out)) append_valid_string(utf8::replace_invalid(text), out);
}

template <class Integer>
void append_integer(Integer number, std::string& out) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end);
}

// The library's writer escapes byte by byte through a UTF-8 decoder; every log line passes here,
// so strings and integers take a direct path with the same output. Floats and binary values
// still go through the library.
void dump_into(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(key, out);
        out.push_back(':');
        dump_into(member, out);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        dump_into(element, out);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      append_string(value.get_ref<const Value::string_t&>(), out);
      return;
    case Value::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Value::value_t::null:
      out.append("null");
      return;
    case Value::value_t::number_integer:
      append_integer(value.get<Value::number_integer_t>(), out);
      return;
    case Value::value_t::number_unsigned:
      append_integer(value.get<Value::number_unsigned_t>(), out);
      return;
    case Value::value_t::number_float:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      nlohmann_dump_into(value, out);
      return;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at `at` (its backslash), or -1 when there is none there.
int escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

Value parse_page_json(std::string_view text) {
  // A backslash stands only inside strings in a JSON text, so every one begins an escape.
  std::string repaired;
  for (size_t at = text.find('\\'); at != std::string_view::npos;) {
    const int unit = escaped_unit(text, at);
    size_t next = at + 2;
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, at + 6))) {
      next = at + 12;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (repaired.empty()) repaired.assign(text);
      // Same length as the escape it replaces, so the offsets still hold.
      repaired.replace(at, 6, "\\ufffd");
      next = at + 6;
    }
    at = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  std::string_view source = repaired.empty() ? text : std::string_view(repaired);
  return Value::parse(source.begin(), source.end(), nullptr, /*allow_exceptions=*/false);
}

std::string write_json_compact(const Value& value) {
  std::string out;
  dump_into(value, out);
  return out;
}

void write_json_compact(const Value& value, std::string& out) { dump_into(value, out); }

std::string write_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(text, out);
  return out;
}

void write_json_string(std::string_view text, std::string& out) { append_string(text, out); }

}  // namespace vandrel::json
