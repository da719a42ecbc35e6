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

}  // namespace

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
