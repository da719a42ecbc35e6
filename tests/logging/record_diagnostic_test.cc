/*
 * Tests the path a renderer diagnostic takes into the log. decode_renderer_record accepts a
 * seven-field record either as an object or as an array in field order, and reports what is wrong
 * in a message the command reply reuses. renderer_record_within_limits caps text fields by UTF-8
 * byte count, and each event kind maps to a name and a level. record_diagnostic checks the command
 * name, the argument, the limits and the calling web-view window, then replies null or an error
 * text. Accepted records also pass a per-window RendererRecordBudget before being written; the log
 * tests run the command in a child process and read back what it wrote.
 */
#include "logging/record_diagnostic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../main/log_home.h"
#include "base/json/json.h"
#include "logging/renderer_record.h"
#include "shell/app.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"

namespace vandrel::logging {
namespace {

using ::testing::HasSubstr;

// A record that decodes and fits every limit; the tests change one field of it at a time through
// with.
json::Value record_object() {
  return json::Value{{"event", "console_error"}, {"message", "boom"},
                     {"pageId", "p-1"},          {"navigationType", "navigate"},
                     {"online", true},           {"visibilityState", "visible"},
                     {"persisted", false}};
}

json::Value with(const std::string& key, json::Value value) {
  json::Value record = record_object();
  // Assigning replaces an existing key or adds a new, eighth one, which decoding refuses.
  record[key] = std::move(value);
  return record;
}

// 3-byte UTF-8 characters ("\u20ac", the euro sign).
std::string euros(size_t count) {
  std::string text;
  // Each euro sign is three bytes, so euros(10922) is 32,766 bytes and euros(10923) is 32,769.
  for (size_t i = 0; i < count; ++i) text += "\xE2\x82\xAC";
  return text;
}

TEST(RendererRecord, DecodesTheObjectAndArrayFormsAndNamesWhatIsWrong) {
  struct Case {
    const char* name;
    json::Value value;
    const char* error;  // empty: decoded
  };
  const json::Value array_form =
      json::Value::array({"console_error", "boom", "p-1", "navigate", true, "visible", false});
  // Dropping the last element gives six and appending gives eight; both are checked as length
  // errors.
  json::Value too_few = array_form;
  too_few.erase(too_few.size() - 1);
  json::Value too_many = array_form;
  too_many.push_back(1);
  // A kind decodes from a plain string or from a one-key object whose value is null; any other
  // value there is refused. Kind names match only in their exact case. With several fields
  // missing, the error names the first in field order, pageId rather than persisted.
  const Case cases[] = {
      {"object form", record_object(), ""},
      {"array form", array_form, ""},
      {"kind as an object with null", with("event", json::Value{{"console_error", nullptr}}), ""},
      {"empty texts", with("message", ""), ""},
      {"an eighth key", with("extra", 1),
       "unknown field `extra`, expected one of `event`, `message`, `pageId`, `navigationType`, "
       "`online`, `visibilityState`, `persisted`"},
      {"missing fields name the first in field order",
       [] {
         json::Value r = record_object();
         r.erase("persisted");
         r.erase("pageId");
         return r;
       }(),
       "missing field `pageId`"},
      {"online as the string true", with("online", "true"),
       "invalid type: string \"true\", expected a boolean"},
      {"persisted null", with("persisted", nullptr), "invalid type: null, expected a boolean"},
      {"message a number", with("message", 5), "invalid type: integer `5`, expected a string"},
      {"message null", with("message", nullptr), "invalid type: null, expected a string"},
      {"kind in other letter case", with("event", "Console_Error"),
       "unknown variant `Console_Error`, expected one of `console_error`, `console_warn`, "
       "`uncaught_error`, `unhandled_rejection`, `resource_load_failed`, `http_failure`, "
       "`network_failure`, `page_started`, `page_hidden`, `page_shown`, `network_online`, "
       "`network_offline`, `visibility_changed`, `log_records_dropped`"},
      {"kind object whose value is not null", with("event", json::Value{{"console_error", 1}}),
       "invalid type: integer `1`, expected unit variant"},
      {"kind a number", with("event", 3), "invalid type: integer `3`, expected"},
      {"six elements", too_few, "invalid length 6, expected struct RendererRecord with 7 elements"},
      {"eight elements", too_many, "invalid length 8, expected fewer elements in array"},
      {"array element of the wrong type",
       [&] {
         json::Value r = array_form;
         // Index 4 is online, the fifth field, so the string there is refused as not a boolean.
         r[4] = "yes";
         return r;
       }(),
       "invalid type: string \"yes\", expected a boolean"},
      {"a number", json::Value(5), "invalid type: integer `5`, expected struct RendererRecord"},
      {"null", json::Value(nullptr), "invalid type: null, expected struct RendererRecord"},
      {"a string", json::Value("x"), "invalid type: string \"x\", expected struct RendererRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecordDecoding decoded = decode_renderer_record(c.value);
    // An empty error string marks a case that must decode.
    if (*c.error == '\0') {
      EXPECT_TRUE(decoded.record.has_value()) << decoded.error;
    } else {
      EXPECT_FALSE(decoded.record.has_value());
      // A substring match, so a case can pin just the start of a longer message, as the
      // kind-a-number case does.
      EXPECT_THAT(decoded.error, HasSubstr(c.error));
    }
  }
  // Both forms of the same fields decode to equal records.
  EXPECT_EQ(decode_renderer_record(array_form).record,
            decode_renderer_record(record_object()).record);
}

TEST(RendererRecord, LimitsCountUtf8Bytes) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    bool within;
  };
  // Limits in bytes: message 32,768, pageId 64, navigationType 32, visibilityState 16. Each field
  // is tried at its limit and one byte over it.
  const Case cases[] = {
      {"message of 32,768 bytes", "message", std::string(32768, 'a'), true},
      {"message of 32,769 bytes", "message", std::string(32769, 'a'), false},
      {"10,922 three-byte characters", "message", euros(10922), true},
      {"10,923 three-byte characters", "message", euros(10923), false},
      {"pageId of 64 bytes", "pageId", std::string(64, 'p'), true},
      {"pageId of 65 bytes", "pageId", std::string(65, 'p'), false},
      {"navigationType of 32 bytes", "navigationType", std::string(32, 'n'), true},
      {"navigationType of 33 bytes", "navigationType", std::string(33, 'n'), false},
      {"visibilityState of 16 bytes", "visibilityState", std::string(16, 'v'), true},
      {"visibilityState of 17 bytes", "visibilityState", std::string(17, 'v'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_renderer_record(with(c.key, c.value));
    // Oversized fields still decode; the size check is a separate step on the decoded record.
    ASSERT_TRUE(decoded.record.has_value());
    EXPECT_EQ(renderer_record_within_limits(*decoded.record), c.within);
  }
}

TEST(RendererRecord, EachKindHasItsLevel) {
  struct Case {
    const char* kind;
    const char* level;
  };
  // Console errors, uncaught errors, rejections and resource, HTTP and network failures are ERROR;
  // console_warn, network_offline and log_records_dropped are WARN; the rest are INFO.
  const Case cases[] = {
      {"console_error", "ERROR"},        {"console_warn", "WARN"},
      {"uncaught_error", "ERROR"},       {"unhandled_rejection", "ERROR"},
      {"resource_load_failed", "ERROR"}, {"http_failure", "ERROR"},
      {"network_failure", "ERROR"},      {"page_started", "INFO"},
      {"page_hidden", "INFO"},           {"page_shown", "INFO"},
      {"network_online", "INFO"},        {"network_offline", "WARN"},
      {"visibility_changed", "INFO"},    {"log_records_dropped", "WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto decoded = decode_renderer_record(with("event", c.kind));
    ASSERT_TRUE(decoded.record.has_value()) << decoded.error;
    EXPECT_EQ(renderer_event_name(decoded.record->event), c.kind);
    EXPECT_EQ(renderer_event_level(decoded.record->event), c.level);
  }
}

// The command on the in-memory backend, with the window "main" built.
class RecordDiagnosticCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own backend and app, with one web-view window labelled main.
    auto built = shell::Builder().build(backend_, shell::ApplicationContext{});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    app_ = *built;
    ASSERT_TRUE(shell::build_webview_window(
                    app_, shell::new_window_attributes("main", "https://app.example.test/"))
                    .has_value());
  }

  // Window and web-view share one label by default; the last check in the reply test shows that a
  // differing web-view label is refused.
  shell::InvokeRequest request(json::Value arguments, std::string window = "main") const {
    return shell::InvokeRequest{.command = "record_diagnostic",
                                .arguments = std::move(arguments),
                                .window_label = window,
                                .webview_label = window,
                                .page_url = "https://app.example.test/"};
  }

  std::shared_ptr<shell::testing::TestBackend> backend_ =
      std::make_shared<shell::testing::TestBackend>();
  shell::App app_;
};

TEST_F(RecordDiagnosticCommand, RepliesNullOrTheRefusalThatNamesArgumentCommandAndReader) {
  struct Case {
    const char* name;
    shell::InvokeRequest request;
    shell::InvokeReply expected;
  };
  // Decoding errors reach the reply behind this prefix, which names the argument and the command;
  // the limit and window refusals are fixed texts without it.
  const std::string prefix = "invalid argument \"record\" of command record_diagnostic: ";
  const Case cases[] = {
      {"a record, before the logger is ready", request({{"record", record_object()}}),
       json::Value(nullptr)},
      {"no record", request(json::Value::object()),
       std::unexpected(prefix + "missing field `record`")},
      {"a record of the wrong type", request({{"record", nullptr}}),
       std::unexpected(prefix + "invalid type: null, expected struct RendererRecord")},
      {"an eighth key", request({{"record", with("x", 1)}}),
       std::unexpected(prefix + "unknown field `x`, expected one of `event`, `message`, `pageId`, "
                                "`navigationType`, `online`, `visibilityState`, `persisted`")},
      {"over the limit", request({{"record", with("pageId", std::string(65, 'p'))}}),
       std::unexpected(std::string("Diagnostic exceeds size limit"))},
      {"no such window", request({{"record", record_object()}}, "window-9"),
       std::unexpected(std::string(kNotAWebviewWindow))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusal texts are compared whole, and an accepted record replies null even before the logger
    // is ready.
    EXPECT_EQ(record_diagnostic(app_, c.request), c.expected);
  }
  shell::InvokeRequest other = request({{"record", record_object()}});
  other.command = "record_diagnostics";
  // Only the command name differs from an accepted request, and it is refused.
  EXPECT_FALSE(record_diagnostic(app_, other).has_value());
  // A web view of another label inside "main" is no web-view window's own.
  shell::InvokeRequest inner = request({{"record", record_object()}});
  inner.webview_label = "other";
  EXPECT_EQ(record_diagnostic(app_, inner),
            shell::InvokeReply(std::unexpected(std::string(kNotAWebviewWindow))));
}

class RecordDiagnosticLog : public desktop::test::LogHomeTest {};

TEST_F(RecordDiagnosticLog, WritesOneRecordPerAcceptedCallAndNothingForRefusedOnes) {
  // The calls run in a child process through log_in_child; records() reads what it wrote once it
  // has exited with code 0, and any abort in the child fails that expectation.
  EXPECT_EXIT(
      log_in_child([] {
        auto backend = std::make_shared<shell::testing::TestBackend>();
        auto app = shell::Builder().build(backend, shell::ApplicationContext{});
        if (!app) std::abort();
        if (!shell::build_webview_window(*app, shell::new_window_attributes("main", "about:blank")))
          std::abort();
        auto call = [&](json::Value record) {
          (void)record_diagnostic(*app, shell::InvokeRequest{.command = "record_diagnostic",
                                                             .arguments = {{"record", record}},
                                                             .window_label = "main",
                                                             .webview_label = "main",
                                                             .page_url = "https://a.test/"});
        };
        // Six calls, four records: both forms of the same record, a log_records_dropped kind sent
        // by the page, and the 20,000-byte message. The 32,769-byte message and the string-valued
        // online are refused and write nothing.
        call(record_object());
        call(json::Value::array(
            {"console_error", "boom", "p-1", "navigate", true, "visible", false}));
        call(with("message", std::string(32769, 'a')));
        call(with("online", "true"));
        json::Value dropped = with("event", "log_records_dropped");
        dropped["message"] = "10";
        call(dropped);
        call(with("message", std::string(20000, 'b')));
      }),
      ::testing::ExitedWithCode(0), "");
  std::vector<json::Value> written = records();
  ASSERT_EQ(written.size(), 4u);
  // Fields other than event and message go into context under snake_case keys, together with the
  // calling window's label.
  const json::Value context = {
      {"navigation_type", "navigate"}, {"online", true},  {"page_id", "p-1"}, {"persisted", false},
      {"visibility", "visible"},       {"window", "main"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "object form" : "array form");
    EXPECT_EQ(written[i]["level"], "ERROR");
    EXPECT_EQ(written[i]["msg"], "console_error");
    EXPECT_EQ(written[i]["message"], "boom");
    EXPECT_EQ(written[i]["context"], context);
  }
  EXPECT_EQ(written[2]["level"], "WARN");
  EXPECT_EQ(written[2]["msg"], "log_records_dropped");
  EXPECT_EQ(written[2]["message"], "10");
  EXPECT_EQ(written[2]["context"], context);
  const std::string cut = written[3]["message"];
  // 20,000 bytes is within the acceptance limit, yet the written message is cut shorter and
  // marked, so writing applies a cap of its own.
  EXPECT_TRUE(cut.ends_with("[truncated]")) << cut.substr(cut.size() - 20);
  EXPECT_LT(cut.size(), 20000u);
}

// The budget admits the installer's own pace however its seconds fall against the shell's,
// and no more than that pace in the long run.
TEST(RendererRecordBudget, AdmitsTheInstallersPaceAndNoMore) {
  using std::chrono::milliseconds;
  // An instant offset from the clock's zero point, shared by every case.
  const auto start = RendererRecordBudget::Clock::time_point() + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> bursts;  // (milliseconds after the start, records)
    int admitted;
  };
  // The budget holds 130 and refills 61 a second, accrued in proportion to elapsed time and
  // admitted only in whole records. After a full burst, one second buys 61, so the 62nd is
  // refused: 130 + 61 = 191. In the straddling case, 69 + 5 × 61 = 374 stays within 130 plus the
  // refill at every step, so all are admitted. In the flood the last burst falls at 9,990 ms,
  // worth 609 records of refill, hence 130 + 610 - 1 = 739.
  const Case cases[] = {
      {"a burst as large as it holds", {{0, 130}}, 130},
      {"one more than it holds", {{0, 131}}, 130},
      {"a second later, a second's worth more", {{0, 130}, {1000, 62}}, 191},
      {"the installer's seconds straddling the shell's, with 8 in flight",
       {{999, 61 + 8}, {1000, 61}, {2999, 61}, {3000, 61}, {4999, 61}, {5000, 61}},
       6 * 61 + 8},
      {"a flood of ten seconds gets ten seconds' worth and what it holds",
       [] {
         std::vector<std::pair<int, int>> flood;
         for (int ms = 0; ms < 10000; ms += 10) flood.emplace_back(ms, 10);
         return flood;
       }(),
       130 + 61 * 10 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecordBudget budget;
    int admitted = 0;
    for (auto [ms, records] : c.bursts) {
      // spend reports whether one record at that instant is admitted; the bool adds as 0 or 1.
      for (int i = 0; i < records; ++i) admitted += budget.spend(start + milliseconds(ms));
    }
    EXPECT_EQ(admitted, c.admitted);
  }
}

// In the child: 140 records from "main" at one instant, one from "window-1", and one more from
// "main" a second later.
void flood_main_window() {
  auto backend = std::make_shared<shell::testing::TestBackend>();
  auto app = shell::Builder().build(backend, shell::ApplicationContext{});
  if (!app) std::abort();
  for (const char* label : {"main", "window-1"}) {
    if (!shell::build_webview_window(*app, shell::new_window_attributes(label, "about:blank")))
      std::abort();
  }
  // A shared clock moved by hand lets the child step time exactly; the managed budgets read time
  // from it and start with no windows.
  auto now = std::make_shared<RendererRecordBudget::Clock::time_point>();
  app->manage(RendererRecordBudgets{.clock = [now] { return *now; }, .windows = {}});
  auto call = [&](const char* window, const char* message) {
    auto reply = record_diagnostic(
        *app, shell::InvokeRequest{.command = "record_diagnostic",
                                   .arguments = {{"record", with("message", message)}},
                                   .window_label = window,
                                   .webview_label = window,
                                   .page_url = "https://a.test/"});
    // A dropped record still replies null; any other reply aborts the child and fails the exit
    // check.
    if (!reply || *reply != json::Value(nullptr)) std::abort();
  };
  // 130 of these fit main's budget, and the last 10 are dropped.
  for (int i = 0; i < 140; ++i) call("main", "flood");
  // window-1 draws on its own budget, so its record is written although main's is spent.
  call("window-1", "other window");
  *now += std::chrono::seconds(1);
  // A second later main has refill again, and its first record is preceded by one WARN record that
  // counts the 10 drops.
  call("main", "after");
}

TEST_F(RecordDiagnosticLog, AWindowOverItsBudgetHasItsRecordsDroppedAndCountedOnce) {
  EXPECT_EXIT(log_in_child(flood_main_window), ::testing::ExitedWithCode(0), "");
  std::vector<json::Value> written = records();
  ASSERT_EQ(written.size(), 130u + 3u);
  // The first 130 floods come first, in order, with no drop report among them.
  for (size_t i = 0; i < 130; ++i) ASSERT_EQ(written[i]["message"], "flood") << i;
  EXPECT_EQ(written[130]["message"], "other window");
  EXPECT_EQ(written[131]["level"], "WARN");
  EXPECT_EQ(written[131]["msg"], "log_records_dropped");
  EXPECT_EQ(written[131]["message"], "10");
  // The drop report's context holds only the window label.
  EXPECT_EQ(written[131]["context"], json::Value({{"window", "main"}}));
  EXPECT_EQ(written[132]["message"], "after");
}

}  // namespace
}  // namespace vandrel::logging
