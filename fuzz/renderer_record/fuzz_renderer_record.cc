// Feeds arbitrary texts, read as the UI process reads what a page sends (lone surrogate escapes
// as U+FFFD), to the renderer record's decoder: it never crashes or throws, a decoded record
// survives its own array form unchanged, and a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "logging/renderer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel::logging;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vandrel::json::Value value = vandrel::json::parse_page_json(text);
  if (value.is_discarded()) return 0;

  const RendererRecordDecoding decoded = decode_renderer_record(value);
  if (!decoded.record) {
    if (decoded.error.empty()) std::abort();
    return 0;
  }
  const RendererRecord& record = *decoded.record;
  const vandrel::json::Value array = vandrel::json::Value::array(
      {std::string(renderer_event_name(record.event)), record.message, record.page_id,
       record.navigation_type, record.online, record.visibility_state, record.persisted});
  const RendererRecordDecoding again = decode_renderer_record(array);
  if (!again.record || !(*again.record == record)) std::abort();
  (void)renderer_record_within_limits(record);
  (void)renderer_context("main", record);
  return 0;
}
