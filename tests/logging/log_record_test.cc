/*
 * Tests build_log_record, which makes the eleven-key JSON object for one log event;
 * build_log_line, which writes that same record directly as a compact line; and process_id. Level,
 * event and context are copied, except that invalid UTF-8 in level and event is replaced. The time
 * is stamped in UTC at the moment of building. The message alone is cleaned: invalid UTF-8 is
 * replaced first, then the text is cut to its length limit, then URL credentials, queries and
 * secrets are scrubbed. Line and record are compared byte for byte, and the time is the only
 * member allowed to differ.
 */
#include "logging/log_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace vandrel::logging {
namespace {

using json::Value;

// Seconds since the epoch of an RFC 3339 UTC text of the record's form, or -1.
int64_t parse_record_time(const std::string& text) {
  // The fraction, if present, must end in a nonzero digit, so a bare dot or trailing zeros are
  // refused.
  static const std::regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d*[1-9])?Z$)");
  std::smatch parts;
  if (!std::regex_match(text, parts, form)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(parts[1]) - 1900;
  tm.tm_mon = std::stoi(parts[2]) - 1;
  tm.tm_mday = std::stoi(parts[3]);
  tm.tm_hour = std::stoi(parts[4]);
  tm.tm_min = std::stoi(parts[5]);
  tm.tm_sec = std::stoi(parts[6]);
  // The matched length includes the dot, so more than 10 means more than nine digits.
  if (parts[7].matched && parts[7].length() > 10) return -1;  // at most nine digits
  // timegm reads tm as UTC and ignores the fraction, so the result is whole seconds.
  return timegm(&tm);
}

TEST(BuildLogRecord, HasElevenKeysInSortedOrderWithTheFixedValues) {
  LogRecord record = build_log_record("WARN", "native_menu_action", "opened", {{"id", "new"}});

  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // items() yields keys in sorted order, and the compact line follows that order, which fixes the
  // line's head up to the pid value.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app_version", "context", "level", "message", "msg", "pid",
                                      "runtime", "runtime_arch", "runtime_os", "service", "time"}));
  EXPECT_EQ(record["app_version"], "0.1.4");
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_EQ(record["msg"], "native_menu_action");
  EXPECT_EQ(record["message"], "opened");
  EXPECT_EQ(record["context"], Value({{"id", "new"}}));
  EXPECT_EQ(record["pid"], static_cast<int64_t>(getpid()));
  EXPECT_EQ(record["runtime"], "webview");
  EXPECT_EQ(record["service"], "vandrel-desktop");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(record["runtime_os"], "linux");
  EXPECT_EQ(record["runtime_arch"], "x86_64");
#endif

  std::string line = json::write_json_compact(record);
  std::string head = R"({"app_version":"0.1.4","context":{"id":"new"},"level":"WARN",)"
                     R"("message":"opened","msg":"native_menu_action","pid":)";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // The arch value differs by platform, so only where its key falls is checked.
  EXPECT_NE(line.find(R"(,"runtime":"webview","runtime_arch":")"), std::string::npos) << line;
}

TEST(BuildLogRecord, TimeIsTheMomentOfBuildingInRfc3339Utc) {
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  LogRecord record = build_log_record("INFO", "app_started", "", nullptr);
  int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();

  ASSERT_TRUE(record["time"].is_string());
  int64_t stamped = parse_record_time(record["time"].get<std::string>());
  ASSERT_NE(stamped, -1) << record["time"];
  // All three values are truncated to whole seconds, so a stamp of 12.7 s taken between 12.2 and
  // 12.9 still reads 12 and falls within 12..12.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(BuildLogRecord, CopiesLevelAndEventAndKeepsTheContextUntouched) {
  struct Case {
    const char* name;
    std::string level;
    std::string event;
    std::string message;
    Value context;
    std::string expected_message;
    Value expected_context;
  };
  const Case cases[] = {
      {"no context is null", "INFO", "app_started", "", nullptr, "", nullptr},
      {"the level text is not tested", "DEBUG", "odd", "x", nullptr, "x", nullptr},
      {"a context is never scrubbed",
       "ERROR",
       "desktop_update_failed",
       "see https://h/?q=1 password=x",
       {{"url", "https://u:p@h/?token=1#f"}, {"password", "hunter2"}},
       "see https://h/ [redacted]",
       {{"password", "hunter2"}, {"url", "https://u:p@h/?token=1#f"}}},
      {"a context is never cut",
       "INFO",
       "big",
       "",
       {{"text", std::string(20000, 'a')}},
       "",
       {{"text", std::string(20000, 'a')}}},
      {"non-object contexts pass as they are", "INFO", "list", "", Value::array({3, "b", true}), "",
       Value::array({3, "b", true})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecord record = build_log_record(c.level, c.event, c.message, c.context);
    EXPECT_EQ(record["level"], c.level);
    EXPECT_EQ(record["msg"], c.event);
    EXPECT_EQ(record["message"], c.expected_message);
    EXPECT_EQ(record["context"], c.expected_context);
    EXPECT_EQ(record.size(), 11u);
  }
}

// Producers enqueue the line written straight from the texts; it must be the serialised record
// byte for byte.
TEST(BuildLogLine, IsTheRecordsLineByteForByte) {
  struct Case {
    const char* name;
    std::string level;
    std::string event;
    std::string message;
    Value context;
  };
  const Case cases[] = {
      {"no context", "INFO", "app_started", "", nullptr},
      {"a scrubbed message and an object context",
       "ERROR",
       "desktop_update_failed",
       "GET https://u:p@h/x?token=1 failed: Authorization: Bearer abc",
       {{"url", "https://u:p@h/?token=1"}, {"b", {1, 2.5, true}}, {"a", nullptr}}},
      {"escapes in every text",
       "WA\"RN",
       "ev\\ent\n",
       "tab\there\x01 \"q\" \u2028",
       {{"k\x1f", "v\r\n"}}},
      {"invalid UTF-8 in the texts and the context",
       "IN\xff"
       "FO",
       "e\xc3",
       "m\xed\xa0\x80",
       {{"\xfe", "\x80"}}},
      {"a long message is cut", "INFO", "big", std::string(20000, 'z'), Value::array({"a"})},
      {"non-ASCII passes as it is",
       "INFO",
       "native_log",
       "gr\u00fc\u00df \U0001F600",
       {{"target", "vandrel_desktop::updater"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = build_log_line(c.level, c.event, c.message, c.context);
    ASSERT_TRUE(line.ends_with("}\n"));
    Value parsed = Value::parse(line);
    LogRecord record = build_log_record(c.level, c.event, c.message, c.context);
    record["time"] = parsed["time"];  // the one member the two calls may differ in
    // The line is the compact record plus one line feed.
    EXPECT_EQ(json::write_json_compact(record) + "\n", line);
  }
}

TEST(ProcessId, IsTheCallersEvenInAForkedChild) {
  EXPECT_EQ(process_id(), static_cast<int64_t>(getpid()));
  // A pid cached before the fork would still give the parent's value in the child, and both checks
  // there would fail.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own = process_id() == static_cast<int64_t>(getpid()) &&
                     Value::parse(build_log_line("INFO", "x", "", nullptr))["pid"] == getpid();
    // _exit ends the child without running exit handlers or gtest teardown, and reports the result
    // through the exit status.
    _exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Invalid UTF-8 is replaced before the message is cut and scrubbed: an invalid byte must not end
// a URL or a secret early and let the rest of it through.
TEST(BuildLogRecord, ReplacesInvalidUtf8BeforeScrubbing) {
  struct Case {
    const char* name;
    std::string level;
    std::string event;
    std::string message;
    std::string expected_level;
    std::string expected_event;
    std::string expected_message;
  };
  // U+FFFD takes three bytes in UTF-8.
  const std::string fffd = "\uFFFD";
  // In the first case the replacement stays inside the path, percent-encoded, so the URL keeps
  // going and still loses its query. In the ill-formed case, "\xe2\x82" and "\xf0\x9f\x98" are
  // each one truncated sequence, while the surrogate "\xed\xa0\x80" and overlong "\xc0\xaf" give
  // one replacement per byte. For the cut, 16383 'a' plus \xff grows to 16386 bytes and is cut to
  // 16373 'a' plus the 11-byte "[truncated]", 16384 bytes in all.
  const Case cases[] = {
      {"a URL keeps going past an invalid byte and loses its query", "WARN", "http_failure",
       "https://cdn.example/img\xff.png?sig=SECRET123", "WARN", "http_failure",
       "https://cdn.example/img%EF%BF%BD.png"},
      {"a secret value starting with an invalid byte", "WARN", "console_warn",
       "token=\xff"
       "abc",
       "WARN", "console_warn", "[redacted]"},
      {"a cut sequence at the end of a secret", "INFO", "x", "api_key=abc\xc3", "INFO", "x",
       "[redacted]"},
      {"a bearer credential behind an invalid byte", "INFO", "x",
       "\xfe"
       "Bearer abc",
       "INFO", "x", fffd + "[redacted]"},
      {"each maximal ill-formed subpart is one U+FFFD", "INFO", "x",
       "a\xe2\x82"
       "b \xed\xa0\x80 \xc0\xaf \xf0\x9f\x98",
       "INFO", "x", "a" + fffd + "b " + fffd + fffd + fffd + " " + fffd + fffd + " " + fffd},
      {"level and event too",
       "IN\x80"
       "FO",
       "page\xff", "", "IN" + fffd + "FO", "page" + fffd, ""},
      {"the cut counts the replaced text", "INFO", "x", std::string(16383, 'a') + "\xff", "INFO",
       "x", std::string(16373, 'a') + "[truncated]"},
      {"a long message is replaced up to its cut", "INFO", "x",
       "\xff" + std::string(20000, 'a') + "\xff", "INFO", "x",
       fffd + std::string(16370, 'a') + "[truncated]"},
      {"a character split past the cut changes nothing", "INFO", "x",
       std::string(16384, 'a') + "\xc3\xa9" + std::string(100, 'b'), "INFO", "x",
       std::string(16373, 'a') + "[truncated]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecord record = build_log_record(c.level, c.event, c.message, nullptr);
    EXPECT_EQ(record["level"], c.expected_level);
    EXPECT_EQ(record["msg"], c.expected_event);
    EXPECT_EQ(record["message"], c.expected_message);
  }
}

}  // namespace
}  // namespace vandrel::logging
