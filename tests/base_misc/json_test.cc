#include "base/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::json {
namespace {

TEST(WriteJsonString, EscapesExactlyTheRequiredCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "hello", "\"hello\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls in lower-case hex", std::string("\x00\x01\x1b\x1f", 4),
       "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"delete unchanged",
       "a\x7f"
       "b",
       "\"a\x7f"
       "b\""},
      {"slash unchanged", "https://a/b", "\"https://a/b\""},
      {"non-ASCII unchanged", "gr\xc3\xbc\xc3\x9f \xe2\x80\xa6 \xf0\x9f\x98\x80",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x80\xa6 \xf0\x9f\x98\x80\""},
      {"U+2028 unchanged", "\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"invalid byte replaced",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"cut sequence replaced", "a\xc3", "\"a\xef\xbf\xbd\""},
      {"overlong encoding replaced", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate replaced", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json_string(c.text), c.expected);
  }
}

TEST(WriteJsonCompact, WritesValuesWithoutSpacesAndKeysInByteOrder) {
  struct Case {
    std::string name;
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {"scalars", Value::array({nullptr, true, false, 0, -12, 18446744073709551615u, 1.5}),
       "[null,true,false,0,-12,18446744073709551615,1.5]"},
      {"empty containers", Value::array({Value::object(), Value::array()}), "[{},[]]"},
      {"nested object",
       Value::object({{"b", Value::array({1, 2})}, {"a", Value::object({{"y", 1}, {"x", "t"}})}}),
       "{\"a\":{\"x\":\"t\",\"y\":1},\"b\":[1,2]}"},
      // Upper case before lower case, and a multi-byte key after every ASCII one.
      {"byte-wise key order",
       Value::object({{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}, {"a", 4}, {"_", 5}, {"", 6}}),
       "{\"\":6,\"Z\":3,\"_\":5,\"a\":4,\"z\":2,\"\xc3\xa9\":1}"},
      {"prefix before longer key", Value::object({{"ab", 1}, {"a", 2}}), "{\"a\":2,\"ab\":1}"},
      {"escaped key and value", Value::object({{"k\n", "v\t/"}}), "{\"k\\n\":\"v\\t/\"}"},
      {"invalid UTF-8 in key and value", Value::object({{"\xfe", "\x80"}}),
       "{\"\xef\xbf\xbd\":\"\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json_compact(c.value), c.expected);
  }
}

TEST(WriteJsonCompact, AppendsToTheBuffer) {
  std::string line = "prefix:";
  write_json_compact(Value::object({{"msg", "x"}}), line);
  line += '\n';
  EXPECT_EQ(line, "prefix:{\"msg\":\"x\"}\n");
}

}  // namespace
}  // namespace vandrel::json
