/*
 * Decodes a page's diagnostic record from JSON, either as an array of seven values in field order
 * or as an object with exactly the seven named fields, and turns each failure into a reader-style
 * error text. The kind table gives each event kind its log name and level, and read_kind maps a
 * name back to a kind through it. A decoded record is then checked against byte limits and reduced
 * to a log context for record_diagnostic.
 */
#include "logging/renderer_record.h"

#include <utility>

namespace vandrel::logging {
namespace {

struct KindInfo {
  RendererEventKind kind;
  std::string_view name;
  std::string_view level;
};

// renderer_event_name and renderer_event_level index this table by the enum's value, so each entry
// must sit at its kind's position.
constexpr std::array<KindInfo, kRendererEventKindCount> kKinds = {{
    {RendererEventKind::kConsoleError, "console_error", "ERROR"},
    {RendererEventKind::kConsoleWarn, "console_warn", "WARN"},
    {RendererEventKind::kUncaughtError, "uncaught_error", "ERROR"},
    {RendererEventKind::kUnhandledRejection, "unhandled_rejection", "ERROR"},
    {RendererEventKind::kResourceLoadFailed, "resource_load_failed", "ERROR"},
    {RendererEventKind::kHttpFailure, "http_failure", "ERROR"},
    {RendererEventKind::kNetworkFailure, "network_failure", "ERROR"},
    {RendererEventKind::kPageStarted, "page_started", "INFO"},
    {RendererEventKind::kPageHidden, "page_hidden", "INFO"},
    {RendererEventKind::kPageShown, "page_shown", "INFO"},
    {RendererEventKind::kNetworkOnline, "network_online", "INFO"},
    {RendererEventKind::kNetworkOffline, "network_offline", "WARN"},
    {RendererEventKind::kVisibilityChanged, "visibility_changed", "INFO"},
    {RendererEventKind::kLogRecordsDropped, "log_records_dropped", "WARN"},
}};

// The field names in field order, which is also the array form's order.
constexpr std::array<std::string_view, 7> kFields = {
    "event", "message", "pageId", "navigationType", "online", "visibilityState", "persisted"};

constexpr std::string_view kStructName = "struct RendererRecord";

// Joins the names as `a`, `b`; no names give an empty text.
std::string backquoted_list(auto names) {
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text += ", ";
    text.append("`").append(name).append("`");
  }
  return text;
}

// How the reader names a value it did not expect.
std::string describe(const json::Value& value) {
  // A boolean or number shows its value in backquotes, a string its JSON-written form, and an
  // array or object only its kind.
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::Value::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::Value::value_t::string:
      return "string " + json::write_json_string(value.get_ref<const std::string&>());
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The list of names fills during the search, so the error below, reached only when no name
// matches, lists every kind in table order.
std::optional<std::string> read_kind(const std::string& name, RendererRecord& record) {
  std::array<std::string_view, kRendererEventKindCount> names;
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (name == kKinds[i].name) {
      record.event = kKinds[i].kind;
      return std::nullopt;
    }
    names[i] = kKinds[i].name;
  }
  return "unknown variant `" + name + "`, expected one of " + backquoted_list(names);
}

// One field, read into the record; an error text when it is not of the field's type.
std::optional<std::string> read_field(size_t index, const json::Value& value,
                                      RendererRecord& record) {
  auto text = [&](std::string& out) -> std::optional<std::string> {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return std::nullopt;
  };
  auto flag = [&](bool& out) -> std::optional<std::string> {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return std::nullopt;
  };
  // Indexes follow kFields; the default takes index 6, persisted, since callers pass only 0 to 6.
  switch (index) {
    case 0:
      // An object form such as {"page_started": null} reads like the bare text "page_started".
      if (value.is_object()) {
        // The kind written as an object: one key naming it, null as its value.
        if (value.size() != 1)
          return "invalid length " + std::to_string(value.size()) +
                 ", expected map with a single key";
        if (!value.begin().value().is_null())
          return invalid_type(value.begin().value(), "unit variant");
        return read_kind(value.begin().key(), record);
      }
      if (!value.is_string()) return invalid_type(value, "a renderer event kind");
      return read_kind(value.get_ref<const std::string&>(), record);
    case 1:
      return text(record.message);
    case 2:
      return text(record.page_id);
    case 3:
      return text(record.navigation_type);
    case 4:
      return flag(record.online);
    case 5:
      return text(record.visibility_state);
    default:
      return flag(record.persisted);
  }
}

// A failed decoding carries no record, only the error text; a success carries an empty one.
RendererRecordDecoding failed(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

std::string_view renderer_event_name(RendererEventKind kind) {
  return kKinds[static_cast<size_t>(kind)].name;
}

std::string_view renderer_event_level(RendererEventKind kind) {
  return kKinds[static_cast<size_t>(kind)].level;
}

RendererRecordDecoding decode_renderer_record(const json::Value& value) {
  RendererRecord record;
  if (value.is_array()) {
    // Short and long arrays get different texts: 5 values give invalid length 5, expected struct
    // RendererRecord with 7 elements, while 8 give invalid length 8, expected fewer elements in
    // array.
    if (value.size() < kFields.size())
      return failed("invalid length " + std::to_string(value.size()) + ", expected " +
                    std::string(kStructName) + " with 7 elements");
    if (value.size() > kFields.size())
      return failed("invalid length " + std::to_string(value.size()) +
                    ", expected fewer elements in array");
    // Fields are read in order and the first bad one ends the decoding.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (auto error = read_field(i, value[i], record)) return failed(std::move(*error));
    }
    return {std::move(record), {}};
  }
  // Any other type, such as a number, fails as expected struct RendererRecord.
  if (!value.is_object()) return failed(invalid_type(value, kStructName));

  // Unknown keys are looked for before missing ones, so an object with both faults reports the
  // unknown key.
  for (const auto& [key, field] : value.items()) {
    bool known = false;
    for (std::string_view name : kFields) known = known || key == name;
    if (!known)
      return failed("unknown field `" + key + "`, expected one of " + backquoted_list(kFields));
  }
  // Missing fields are found in field order, so a record lacking both message and online reports
  // message.
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto found = value.find(std::string(kFields[i]));
    if (found == value.end()) return failed("missing field `" + std::string(kFields[i]) + "`");
    if (auto error = read_field(i, *found, record)) return failed(std::move(*error));
  }
  return {std::move(record), {}};
}

// Each limit is inclusive, and only the four texts are bounded; the two flags need none.
bool renderer_record_within_limits(const RendererRecord& record) {
  return record.message.size() <= kMaxRendererMessageBytes &&
         record.page_id.size() <= kMaxRendererPageIdBytes &&
         record.navigation_type.size() <= kMaxRendererNavigationTypeBytes &&
         record.visibility_state.size() <= kMaxRendererVisibilityStateBytes;
}

// The event and message stay out, since record_diagnostic passes them as the level, name and
// message; visibility_state goes out under the key visibility.
json::Value renderer_context(std::string_view window_label, const RendererRecord& record) {
  json::Value context = json::Value::object();
  context["window"] = std::string(window_label);
  context["page_id"] = record.page_id;
  context["navigation_type"] = record.navigation_type;
  context["online"] = record.online;
  context["visibility"] = record.visibility_state;
  context["persisted"] = record.persisted;
  return context;
}

}  // namespace vandrel::logging
