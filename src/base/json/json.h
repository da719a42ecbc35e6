#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vandrel::json {

// Objects keep their keys in std::map order, which compares as unsigned bytes: byte-wise sorted.
using Value = nlohmann::json;

// The one compact writer of every JSON text the system writes: no spaces, keys sorted byte-wise,
// "\b \f \n \r \t" and other controls as \u00xx (lower-case hex), "/" and non-ASCII unchanged.
// Invalid UTF-8 is replaced by U+FFFD; it never throws.
std::string write_json_compact(const Value& value);
void write_json_compact(const Value& value, std::string& out);  // appends

// Reads a JSON text that a web page wrote. The engine writes a lone UTF-16 surrogate as its \u
// escape, which is no character and fails a strict reader: each such escape reads as U+FFFD, so
// that one stray unit does not cost the whole text. Discarded (`is_discarded()`) when the text is
// not JSON; never throws.
Value parse_page_json(std::string_view text);

// A text as one quoted JSON string.
std::string write_json_string(std::string_view text);
void write_json_string(std::string_view text, std::string& out);  // appends

}  // namespace vandrel::json
