#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

// The page-to-shell diagnostic payload and its decoding. No std::expected here, so that the
// decoder also builds where the standard library lacks it (the fuzz tree's compiler).

namespace vandrel::logging {

enum class RendererEventKind {
  kConsoleError,
  kConsoleWarn,
  kUncaughtError,
  kUnhandledRejection,
  kResourceLoadFailed,
  kHttpFailure,
  kNetworkFailure,
  kPageStarted,
  kPageHidden,
  kPageShown,
  kNetworkOnline,
  kNetworkOffline,
  kVisibilityChanged,
  kLogRecordsDropped,
};

inline constexpr size_t kRendererEventKindCount = 14;

// The kind's JSON name, which is also the event name of the record written.
std::string_view renderer_event_name(RendererEventKind kind);
// "ERROR", "WARN" or "INFO".
std::string_view renderer_event_level(RendererEventKind kind);

struct RendererRecord {
  RendererEventKind event = RendererEventKind::kConsoleError;
  std::string message;
  std::string page_id;
  std::string navigation_type;
  bool online = false;
  std::string visibility_state;
  bool persisted = false;

  friend bool operator==(const RendererRecord&, const RendererRecord&) = default;
};

// The byte limits of the text fields (UTF-8 bytes; a field at its limit passes).
inline constexpr size_t kMaxRendererMessageBytes = 32768;
inline constexpr size_t kMaxRendererPageIdBytes = 64;
inline constexpr size_t kMaxRendererNavigationTypeBytes = 32;
inline constexpr size_t kMaxRendererVisibilityStateBytes = 16;

inline constexpr std::string_view kDiagnosticTooLarge = "Diagnostic exceeds size limit";

// A decoded record, or the reader's message that says why it is not one.
struct RendererRecordDecoding {
  std::optional<RendererRecord> record;
  std::string error;
};

// Decodes the object form (exactly the seven keys, in any order) or the array form (the seven
// values in field order). Never throws.
RendererRecordDecoding decode_renderer_record(const json::Value& value);

// Whether every text field is within its byte limit.
bool renderer_record_within_limits(const RendererRecord& record);

// The record's `context`: the calling window's label and the page facts.
json::Value renderer_context(std::string_view window_label, const RendererRecord& record);

}  // namespace vandrel::logging
