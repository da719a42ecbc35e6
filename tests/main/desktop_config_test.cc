/*
 * Tests the desktop configuration reader. The shipped configuration text must equal a fixed layout
 * with the hosted URL and identifier filled in. The built-in values and the hosted URL must read
 * back as expected, and each call to desktop_config must hand out a value of its own. A table of
 * texts is run through parse_desktop_config, and each case expects either the six read fields or
 * an exact error text with its line and column. A last table shows that reading the configuration
 * accepts any URL text, and that only parse_hosted_url rejects a URL that is not absolute or is
 * malformed.
 */
#include "main/desktop_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/build_settings.h"
#include "config_texts.h"

namespace vandrel::desktop {
namespace {

// Only the first occurrence is replaced. The placeholder must occur in `text`: otherwise find
// gives npos and std::string::replace throws std::out_of_range.
std::string replace_once(std::string text, std::string_view placeholder, std::string_view value) {
  return text.replace(text.find(placeholder), placeholder.size(), value);
}

std::string config_text(std::string_view url, std::string_view identifier) {
  // The text ends with a newline after the closing brace, and the shipped text has to match it
  // byte for byte, that newline included.
  const std::string layout = R"({
  "url": "URL",
  "name": "vandrel",
  "identifier": "IDENTIFIER",
  "icon": "icons/icon.svg",
  "width": 1440,
  "height": 960,
  "minWidth": 900,
  "minHeight": 640
}
)";
  return replace_once(replace_once(layout, "URL", url), "IDENTIFIER", identifier);
}

// The six read fields on one line, after `head`.
std::string one_line(std::string_view head) {
  // A non-empty `head` goes straight after the brace, so it must end with a comma. one_line("") is
  // 87 characters with no whitespace, so a second copy starts at column 88, as the second-object
  // case expects.
  return "{" + std::string(head) +
         R"("url":"https://a.example/","name":"n","width":1,"height":2,"minWidth":3,"minHeight":4})";
}

// Any change to the shipped text's spacing, key order or placeholders fails here, not only a
// change of values.
TEST(DesktopConfigTest, BuiltInTextHasTheDocumentedFormat) {
  EXPECT_EQ(config::desktop_config_json, config_text(config::kHostedUrl, config::kAppIdentifier));
}

TEST(DesktopConfigTest, BuiltInConfigurationAndHostedUrl) {
  DesktopConfig config = desktop_config();
  EXPECT_EQ(config.url, config::kHostedUrl);
  EXPECT_EQ(config.name, "vandrel");
  EXPECT_EQ(config.width, 1440.0);
  EXPECT_EQ(config.height, 960.0);
  EXPECT_EQ(config.min_width, 900.0);
  EXPECT_EQ(config.min_height, 640.0);
  // href() is the parsed and serialised form, so kHostedUrl must already be written exactly as the
  // URL parser serialises it.
  EXPECT_EQ(hosted_url().href(), config::kHostedUrl);
}

// Changing one returned value must not reach the next call, so desktop_config cannot hand out a
// shared object that callers may edit.
TEST(DesktopConfigTest, EveryCallReturnsItsOwnValue) {
  DesktopConfig first = desktop_config();
  first.name = "changed";
  first.width = 1;
  DesktopConfig second = desktop_config();
  EXPECT_EQ(second.name, "vandrel");
  EXPECT_EQ(second.width, 1440.0);
}

TEST(DesktopConfigTest, ParsesOrFailsWithPosition) {
  struct Want {
    std::string url;
    std::string name;
    double width, height, min_width, min_height;
  };
  struct Case {
    const char* what;
    std::string text;
    std::optional<Want> want;  // empty: fails with `error`
    std::string error;
  };
  // The values one_line writes, shared by every case built from it.
  const Want ones{"https://a.example/", "n", 1, 2, 3, 4};
  // Columns are 1-based and point at the last character of the offending key or value, or at the
  // closing brace for a missing field. For example, the duplicate `url` ends at column 33: the
  // brace plus the 27-character head take columns 1 to 28, and the repeated key's closing quote is
  // at 33. Missing fields are reported at the brace in field order, so `url` comes before `name`
  // even when only `name` is present. The width 18446744073709551615 is beyond what a double holds
  // exactly, and the expected literal rounds to the same double.
  const Case cases[] = {
      {"built-in layout", config_text("https://h.example/", "io.x.y"),
       Want{"https://h.example/", "vandrel", 1440, 960, 900, 640}, ""},
      {"extra keys of any kind are skipped",
       one_line(R"("identifier":null,"icon":{"a":[1,{"b":[]}],"url":"x"},"extra":[[true]],)"), ones,
       ""},
      {"keys in any order, fractions and exponents",
       R"({"minHeight":4.5,"minWidth":3e2,"height":-2,"width":18446744073709551615,)"
       R"("name":"n","url":"u"})",
       Want{"u", "n", 18446744073709551615.0, -2, 300, 4.5}, ""},
      {"whitespace after the object", one_line("") + " \t\r\n\n", ones, ""},
      {"key differing in case is extra, then missing",
       R"({"url":"u","name":"n","Width":1,"height":2,"minWidth":3,"minHeight":4})", std::nullopt,
       "missing field `width` at line 1 column 70"},
      {"duplicate with an equal value", one_line(R"("url":"https://a.example/",)"), std::nullopt,
       "duplicate field `url` at line 1 column 33"},
      {"duplicate on a later line", "{\n  \"name\": \"a\",\n  \"name\": \"a\"\n}", std::nullopt,
       "duplicate field `name` at line 3 column 8"},
      {"first missing field in field order", R"({"minHeight":4,"name":"n"})", std::nullopt,
       "missing field `url` at line 1 column 26"},
      {"missing on the closing line", "{\n  \"url\": \"u\"\n}\n", std::nullopt,
       "missing field `name` at line 3 column 1"},
      {"trailing text", one_line("") + "\n x", std::nullopt,
       "trailing characters at line 2 column 2"},
      {"second object", one_line("") + one_line(""), std::nullopt,
       "trailing characters at line 1 column 88"},
      {"null number", R"({"width":null})", std::nullopt,
       "invalid type: null, expected a number at line 1 column 13"},
      {"string number", R"({"width":"1440"})", std::nullopt,
       "invalid type: string \"1440\", expected a number at line 1 column 15"},
      {"number url", R"({"url":5,"name":"n"})", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"fraction name", R"({"name":1.25})", std::nullopt,
       "invalid type: floating point `1.25`, expected a string at line 1 column 12"},
      {"boolean url", R"({"url":true})", std::nullopt,
       "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {"array name", R"({"name":["n"]})", std::nullopt,
       "invalid type: sequence, expected a string at line 1 column 9"},
      {"object height", R"({"height":{}})", std::nullopt,
       "invalid type: map, expected a number at line 1 column 11"},
      {"not an object", "[1]", std::nullopt,
       "invalid type: sequence, expected a desktop configuration object at line 1 column 1"},
      {"number at the very end", "7", std::nullopt,
       "invalid type: integer `7`, expected a desktop configuration object at line 1 column 1"},
      {"trailing comma", R"({"url":"u",})", std::nullopt,
       "syntax error while parsing object key - unexpected '}'; expected string literal at line "
       "1 column 12"},
      {"malformed extra value", "{\n  \"icon\": tru\n}", std::nullopt,
       "syntax error while parsing value - invalid literal; last read: '\"icon\": "
       "tru<U+000A>' at line 3 "
       "column 0"},
      {"empty text", "", std::nullopt,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"unterminated object", R"({"url":"u")", std::nullopt,
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 "
       "column 10"},
  };
  // An ASSERT inside the loop ends the whole test, so the first case that succeeds or fails
  // against expectation hides the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<DesktopConfig> config = parse_desktop_config(c.text);
    if (!c.want) {
      ASSERT_FALSE(config.has_value());
      // The whole text is compared, wording, line and column included.
      EXPECT_EQ(config.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->url, c.want->url);
    EXPECT_EQ(config->name, c.want->name);
    EXPECT_EQ(config->width, c.want->width);
    EXPECT_EQ(config->height, c.want->height);
    EXPECT_EQ(config->min_width, c.want->min_width);
    EXPECT_EQ(config->min_height, c.want->min_height);
  }
}

TEST(DesktopConfigTest, HostedUrlIsAnyAbsoluteUrl) {
  struct Case {
    std::string url;
    std::string want;  // href, or the error kind's name
    bool ok;
  };
  const Case cases[] = {
      {"https://workspace.vandrel.example/", "https://workspace.vandrel.example/", true},
      {"http://127.0.0.1:47813/app?x#y", "http://127.0.0.1:47813/app?x#y", true},
      {"workspace.vandrel.example/", "relative URL without a base", false},
      {"https://host:99999/", "invalid port number", false},
      {"https:///", "empty host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The configuration itself reads fine whatever the URL says.
    Result<DesktopConfig> config = parse_desktop_config(config_text(c.url, config::kAppIdentifier));
    ASSERT_TRUE(config.has_value()) << config.error().text();
    // The check is only on the URL, after a successful read of the whole configuration.
    Result<url::Url> url = parse_hosted_url(*config);
    ASSERT_EQ(url.has_value(), c.ok);
    // ASSERT_EQ on the line above guarantees that only the side matching c.ok is dereferenced: the
    // href on success, the error kind's text on failure.
    EXPECT_EQ(c.ok ? url->href() : url.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vandrel::desktop
