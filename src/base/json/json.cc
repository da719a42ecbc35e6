#include "base/json/json.h"

namespace vandrel::json {
namespace {

using Serializer = nlohmann::detail::serializer<Value>;

// ensure_ascii off keeps "/" and non-ASCII as they are; replace turns invalid UTF-8 into U+FFFD
// where the strict handler would throw.
void dump_into(const Value& value, std::string& out) {
  Serializer serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                        Value::error_handler_t::replace);
  serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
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
  dump_into(Value(std::string(text)), out);
  return out;
}

}  // namespace vandrel::json
