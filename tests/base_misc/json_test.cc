/*
 * Checks the JSON helpers against fixed cases and against a reference writer. write_json_string
 * and write_json_compact are checked for escaping, for the replacement of ill-formed UTF-8, for
 * key order and for the form of numbers. The checks use hand-written expectations first, then
 * compare against the Value type's own dump on thousands of random byte strings. parse_page_json
 * is checked for how it reads backslash-u escapes of surrogates, whether they come as pairs, stand
 * alone or are cut off by the end of the input.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vandrel::json {
namespace {

// The cases expect escapes only for quote, backslash and bytes below 0x20: the five short forms
// where one exists, otherwise a four-digit lower-case hex escape. Slash, byte 0x7f and well-formed
// multi-byte sequences pass through unchanged.
TEST(WriteJsonString, EscapesExactlyTheRequiredCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Ill-formed input is replaced one unit at a time: the overlong pair gives two replacements and
  // the encoded surrogate three, while a sequence cut at the end of the text gives one.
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

// Compact output has no whitespace, and keys are sorted by raw byte value rather than kept in
// insertion order. So an object given as b then a is written a then b, and its inner y, x comes
// out as x, y.
TEST(WriteJsonCompact, WritesValuesWithoutSpacesAndKeysInByteOrder) {
  struct Case {
    std::string name;
    Value value;
    std::string expected;
  };
  // The unsigned literal is the largest 64-bit unsigned value and is expected back digit for
  // digit; a key that is a prefix of another sorts before it.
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

// The two-argument overload appends to the string it is given, so the prefix survives and the
// caller can add the newline afterwards.
TEST(WriteJsonCompact, AppendsToTheBuffer) {
  std::string line = "prefix:";
  write_json_compact(Value::object({{"msg", "x"}}), line);
  line += '\n';
  EXPECT_EQ(line, "prefix:{\"msg\":\"x\"}\n");
}

// The library's own writer with the settings the compact writer promises to match.
std::string reference_dump(const Value& value) {
  // These arguments must yield the same text as the compact writer, as the test below asserts: no
  // indentation or spaces, non-ASCII bytes kept, and ill-formed UTF-8 replaced rather than raising
  // an error.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

TEST(WriteJsonCompact, MatchesTheLibraryWriterOnArbitraryBytes) {
  // Pieces that cover every escape, valid sequences of each length and the ill-formed ones a
  // decoder must refuse: stray continuations, overlongs, surrogates, values past U+10FFFF and
  // sequences cut short at the end of the text.
  const std::vector<std::string> pieces = {"a",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\b",
                                           "\f",
                                           "\n",
                                           "\r",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa6",
                                           "\xf0\x9f\x98\x80",
                                           "\x80",
                                           "\xbf",
                                           "\xc0\xaf",
                                           "\xc1\xbf",
                                           "\xe0\x80\xaf",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xf5",
                                           "\xff",
                                           "\xc3",
                                           "\xe2\x80",
                                           "\xf0\x9f\x98"};
  // A fixed seed makes every run try the same texts, so a failure repeats. Each round joins zero
  // to five random pieces, so pieces also meet at their edges, for example a cut sequence followed
  // by a quote.
  std::mt19937 random(20261216);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    // The text is used both as a key and as a string in an array next to other scalars, and a
    // second key "k" holds an empty object, so key escaping, key sorting and nesting are all
    // compared.
    const Value value = {{text, {text, 1, -2, 3.5, true, nullptr}}, {"k", Value::object()}};
    EXPECT_EQ(write_json_compact(value), reference_dump(value));
    EXPECT_EQ(write_json_string(text), reference_dump(Value(text)));
  }
}

// Both 64-bit signed extremes and the unsigned maximum must print exactly; -0.0 and 1440.0 check
// floats with no fraction, in whatever form the reference writer uses.
TEST(WriteJsonCompact, WritesIntegersAtTheirLimits) {
  const Value value = {std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(),
                       std::numeric_limits<uint64_t>::max(),
                       0,
                       -0.0,
                       1440.0};
  EXPECT_EQ(write_json_compact(value), reference_dump(value));
}

// Each case is a JSON document holding one string. An escaped high surrogate followed by a low one
// becomes one four-byte character, while an unpartnered surrogate escape becomes the replacement
// character instead of failing the parse.
TEST(ParsePageJson, ReadsLoneSurrogateEscapesAsTheReplacementCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the string value; empty: not JSON
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A high surrogate followed by another high one, or by another kind of escape, is replaced on
  // its own and the next escape is still read. An even number of backslashes before u makes the u
  // plain text. The last two cases leave the string or the escape unfinished, so the whole input
  // is rejected.
  const Case cases[] = {
      {"plain", R"("abc")", "abc"},
      {"a pair stays one character", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", R"("a\ud800b")", "a" + fffd + "b"},
      {"a lone low surrogate", R"("\uDC00")", fffd},
      {"a high one before another high one", R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"a high one before a plain escape", R"("\ud800\n")", fffd + "\n"},
      {"a high one at the end of the string", R"("x\ud800")", "x" + fffd},
      {"an escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"after an escaped backslash", R"("\\\ud800")", "\\" + fffd},
      {"no JSON", R"("\ud800)", ""},
      {"a short escape is no JSON", R"("\ud8")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parse_page_json(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(value.is_discarded());
    } else {
      ASSERT_TRUE(value.is_string()) << value.dump();
      EXPECT_EQ(value.get<std::string>(), c.expected);
    }
  }
  // In keys and nested values alike.
  EXPECT_EQ(parse_page_json(R"({"k\udfff":["\ud800"]})"), Value({{"k" + fffd, {fffd}}}));
}

}  // namespace
}  // namespace vandrel::json
