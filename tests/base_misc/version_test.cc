/*
 * Tests the semantic-version parser, writer and precedence comparison. Valid texts must parse to
 * the expected fields and write back unchanged. Invalid texts must fail with an exact message
 * naming the part at fault. A ranked list checks every pair through compare_precedence, and build
 * metadata must leave precedence equal while the Version values still differ.
 */
#include "base/version/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::version {
namespace {

TEST(ParseVersion, AcceptsValidVersionsAndWritesThemBack) {
  struct Case {
    std::string text;
    Version expected;
  };
  // Identifiers after '-' and '+' are split on dots and kept as text. Leading zeros are allowed in
  // build identifiers and in pre-release identifiers that hold a non-digit, as in "0a.01a". Each
  // number may use the full 64-bit unsigned range, up to 18446744073709551615.
  const Case cases[] = {
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"1.2.3", {1, 2, 3, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x.7.z.92", {1, 0, 0, {"x", "7", "z", "92"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-0a.01a", {1, 0, 0, {"0a", "01a"}, {}}},
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
      {"1.0.0+001.exp-sha", {1, 0, 0, {}, {"001", "exp-sha"}}},
      {"1.2.3-rc.1+build.5", {1, 2, 3, {"rc", "1"}, {"build", "5"}}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
      {"18446744073709551615.0.18446744073709551615",
       {18446744073709551615u, 0, 18446744073709551615u, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_version(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(version_to_text(*parsed), c.text);
  }
}

TEST(ParseVersion, RefusesInvalidTextsWithAClearReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The message quotes the whole input and names the first failing part. It shows a printable
  // character in quotes but any other byte as hex, so a newline becomes 0x0a and the lead byte of
  // "é" becomes 0xc3. "1.2.3-+b" reports the empty pre-release identifier rather than anything in
  // the build part.
  const Case cases[] = {
      {"01.2.3", "invalid version \"01.2.3\": leading zero in major number"},
      {"1.02.3", "invalid version \"1.02.3\": leading zero in minor number"},
      {"1.2.03", "invalid version \"1.2.03\": leading zero in patch number"},
      {"", "invalid version \"\": missing minor number"},
      {"1", "invalid version \"1\": missing minor number"},
      {"1.2", "invalid version \"1.2\": missing patch number"},
      {".2.3", "invalid version \".2.3\": empty major number"},
      {"1..3", "invalid version \"1..3\": empty minor number"},
      {"1.2.", "invalid version \"1.2.\": empty patch number"},
      {"1.2.3.4", "invalid version \"1.2.3.4\": invalid character '.' in patch number"},
      {"v1.2.3", "invalid version \"v1.2.3\": invalid character 'v' in major number"},
      {" 1.2.3", "invalid version \" 1.2.3\": invalid character ' ' in major number"},
      {"1.2.3\n", "invalid version \"1.2.3\n\": invalid character byte 0x0a in patch number"},
      {"18446744073709551616.0.0",
       "invalid version \"18446744073709551616.0.0\": major number too large"},
      {"1.99999999999999999999.0",
       "invalid version \"1.99999999999999999999.0\": minor number too large"},
      {"1.2.3-", "invalid version \"1.2.3-\": empty pre-release identifier"},
      {"1.2.3-a..b", "invalid version \"1.2.3-a..b\": empty pre-release identifier"},
      {"1.2.3-a.", "invalid version \"1.2.3-a.\": empty pre-release identifier"},
      {"1.2.3-01",
       "invalid version \"1.2.3-01\": leading zero in numeric pre-release identifier "
       "\"01\""},
      {"1.2.3-rc.00",
       "invalid version \"1.2.3-rc.00\": leading zero in numeric pre-release "
       "identifier \"00\""},
      {"1.2.3-a_b",
       "invalid version \"1.2.3-a_b\": invalid character '_' in pre-release "
       "identifier \"a_b\""},
      {"1.2.3-\xc3\xa9",
       "invalid version \"1.2.3-\xc3\xa9\": invalid character byte 0xc3 in "
       "pre-release identifier \"\xc3\xa9\""},
      {"1.2.3+", "invalid version \"1.2.3+\": empty build identifier"},
      {"1.2.3+a..b", "invalid version \"1.2.3+a..b\": empty build identifier"},
      {"1.2.3+a+b",
       "invalid version \"1.2.3+a+b\": invalid character '+' in build identifier "
       "\"a+b\""},
      {"1.2.3-+b", "invalid version \"1.2.3-+b\": empty pre-release identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_version(c.text);
    // The streamed message is built only when the assertion fails, that is when parsing succeeded,
    // so *parsed has a value whenever it is read.
    ASSERT_FALSE(parsed.has_value()) << version_to_text(*parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// Parses a text the caller expects to be valid and records a test failure otherwise; the default
// Version it then returns lets the comparison go on.
Version parsed(const std::string& text) {
  auto version = parse_version(text);
  EXPECT_TRUE(version.has_value()) << text;
  return version.value_or(Version{});
}

TEST(ComparePrecedence, FollowsTheOrderOfTheRules) {
  // Each one ranks strictly below the next.
  const std::vector<std::string> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-11",
      "1.0.0-18446744073709551616",
      "1.0.0--",
      "1.0.0-A",
      "1.0.0-Z",
      "1.0.0-a",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1-alpha",
      "1.0.1",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  // Every ordered pair is compared, each entry with itself included, and the result must match the
  // order of the indices. This covers less, equal and greater for every rule: "2" ranks below "11"
  // numerically, a digit-only identifier too large for 64 bits still ranks between "11" and "--",
  // and a pre-release ranks below its release.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      EXPECT_EQ(compare_precedence(parsed(ascending[i]), parsed(ascending[j])), i <=> j);
    }
  }
}

TEST(ComparePrecedence, IgnoresBuildMetadata) {
  struct Case {
    std::string a;
    std::string b;
  };
  const Case cases[] = {
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0", "1.0.0+build.9"},
      {"1.0.0-rc.1+x", "1.0.0-rc.1+y.z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_precedence(parsed(c.a), parsed(c.b)), std::strong_ordering::equal);
    // Equality of Version values, unlike precedence, takes the build identifiers into account.
    EXPECT_NE(parsed(c.a), parsed(c.b));
  }
}

}  // namespace
}  // namespace vandrel::version
