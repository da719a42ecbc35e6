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

// A text as one quoted JSON string.
std::string write_json_string(std::string_view text);
void write_json_string(std::string_view text, std::string& out);  // appends

}  // namespace vandrel::json
