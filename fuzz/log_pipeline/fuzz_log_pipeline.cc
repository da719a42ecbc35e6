// Feeds arbitrary bytes through the message pipeline of a log record: it never crashes, and the
// stored message is valid UTF-8 of at most 16,384 bytes on one line of the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "logging/log_record.h"
#include "logging/message_scrubbing.h"

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t valid_sequence_length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code_point;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  const bool overlong =
      (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (overlong || surrogate || code_point > 0x10FFFF) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t length = valid_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel::logging;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The builder takes any bytes; what it stores is the pipeline's result on valid UTF-8.
  LogRecord record = build_log_record("INFO", "fuzz", input, nullptr);
  const std::string& stored = record["message"].get_ref<const std::string&>();
  if (stored.size() > kMaxMessageBytes || !is_valid_utf8(stored)) std::abort();
  if (stored != scrub_log_message(vandrel::utf8::replace_invalid(input))) std::abort();
  // One line in the log: no raw line feed in the serialised record.
  if (vandrel::json::write_json_compact(record).find('\n') != std::string::npos) std::abort();

  // What producers enqueue: the line written straight from the texts, byte for byte the record
  // serialised, invalid UTF-8 in the event name too.
  const std::string_view event = input.substr(0, 64);
  const std::string line = build_log_line("WARN", event, input, nullptr);
  if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
  const vandrel::json::Value from_line = vandrel::json::Value::parse(line, nullptr, false);
  if (from_line.is_discarded() || !from_line.contains("time")) std::abort();
  LogRecord same = build_log_record("WARN", event, input, nullptr);
  same["time"] = from_line["time"];
  if (vandrel::json::write_json_compact(same) + "\n" != line) std::abort();
  return 0;
}
