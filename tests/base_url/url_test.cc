// What the rest of vandrel relies on from base/url; the WPT data (url_conformance_test) covers
// the parser's results in general.

#include "base/url/url.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/url/idna.h"

namespace vandrel::url {
namespace {

// Parses text and records a failure with the error name when parsing fails. The default Url it
// then returns lets the caller go on.
Url parse_ok(std::string_view text, const Url* base = nullptr) {
  auto url = Url::parse(text, base);
  EXPECT_TRUE(url.has_value()) << "<" << text
                               << "> fails: " << (url ? std::string_view() : url.error().name());
  return url ? *url : Url();
}

TEST(UrlTest, OriginSerialisationOmitsOnlyTheDefaultPort) {
  struct Case {
    const char* input;
    const char* origin;
  };
  // The port is dropped only when it equals the scheme's default, so 443 disappears for https but
  // stays for http. Credentials and path never appear, and the host comes out lower-cased. file,
  // about, data and the start-page scheme serialise as "null".
  const Case cases[] = {
      {"https://host:443/", "https://host"},
      {"https://host:8443/", "https://host:8443"},
      {"http://host:80/a?b#c", "http://host"},
      {"http://host:443/", "http://host:443"},
      {"https://host:80/", "https://host:80"},
      {"ws://host:80/", "ws://host"},
      {"wss://host:444/", "wss://host:444"},
      {"ftp://host:21/", "ftp://host"},
      {"https://user:pw@EXAMPLE.com:443/x", "https://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"file:///etc/hosts", "null"},
      {"about:blank", "null"},
      {"data:text/plain,hi", "null"},
      {"vandrel-start://localhost/", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.input).origin().ascii_serialization(), c.origin) << c.input;
  }
}

TEST(UrlTest, OriginSerialisationOfAnOriginValue) {
  struct Case {
    Origin origin;
    const char* text;
  };
  // A default Origin serialises as "null", and the opaque flag outweighs any scheme, host and port
  // it also holds.
  const Case cases[] = {
      {Origin{.opaque = false, .scheme = "https", .host = "a.example", .port = std::nullopt},
       "https://a.example"},
      {Origin{.opaque = false, .scheme = "https", .host = "a.example", .port = 8443},
       "https://a.example:8443"},
      {Origin{}, "null"},
      {Origin{.opaque = true, .scheme = "https", .host = "a.example", .port = 1}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.origin.ascii_serialization(), c.text);
}

TEST(UrlTest, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison works on parsed values, so host case and an explicit default port are
  // normalised away before the first pair is compared.
  const Case cases[] = {
      {"https://host/a", "https://HOST:443/b?c", true},
      {"https://host/", "https://host:8443/", false},
      {"https://host/", "http://host/", false},
      {"https://host/", "https://other/", false},
      {"ws://host/", "wss://host/", false},
      // Opaque origins are the same as no other, not even an equal-looking one.
      {"about:blank", "about:blank", false},
      {"file:///a", "file:///a", false},
      {"data:,x", "https://host/", false},
      {"https://host/", "vandrel-start://host/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_origin(parse_ok(c.a).origin(), parse_ok(c.b).origin()), c.same)
        << c.a << " vs " << c.b;
  }
  const Origin opaque;
  EXPECT_FALSE(same_origin(opaque, opaque));
}

TEST(UrlTest, ClearingKeepsHrefUpToDate) {
  using Change = std::function<void(Url&)>;
  // Each Change clears one part, so a case can apply any subset in any order and expect one href.
  const Change username = [](Url& u) { u.clear_username(); };
  const Change password = [](Url& u) { u.clear_password(); };
  const Change query = [](Url& u) { u.clear_query(); };
  const Change fragment = [](Url& u) { u.clear_fragment(); };
  struct Case {
    const char* input;
    std::vector<Change> changes;
    const char* href;
  };
  const char* full = "https://user:pw@HOST:443/a/b?x=1#top";
  // Clearing a part also removes its delimiter: '?' and '#' go, and '@' goes once both credentials
  // are gone. Clearing only the username keeps ":pw@". The parse has already turned "HOST:443"
  // into "host".
  const Case cases[] = {
      {full, {username, password, query, fragment}, "https://host/a/b"},
      {full, {fragment, query, password, username}, "https://host/a/b"},
      {full, {username}, "https://:pw@host/a/b?x=1#top"},
      {full, {password}, "https://user@host/a/b?x=1#top"},
      {full, {query}, "https://user:pw@host/a/b#top"},
      {full, {fragment}, "https://user:pw@host/a/b?x=1"},
      {"https://host/?#", {query, fragment}, "https://host/"},
      {"https://host/", {username, password, query, fragment}, "https://host/"},
      {"mailto:someone@example.com?subject=x#f", {query, fragment}, "mailto:someone@example.com"},
      {"vandrel-start://u:p@localhost/?to=x",
       {username, password, query},
       "vandrel-start://localhost/"},
  };
  for (const Case& c : cases) {
    Url url = parse_ok(c.input);
    for (const Change& change : c.changes) change(url);
    EXPECT_EQ(url.href(), c.href) << c.input;
    // The href is what a fresh parse of it gives.
    EXPECT_EQ(parse_ok(url.href()).href(), url.href());
  }
  // After clearing, query() and fragment() have no value at all rather than an empty one, and
  // search() and hash() give the empty string.
  Url url = parse_ok(full);
  url.clear_query();
  url.clear_fragment();
  EXPECT_FALSE(url.query().has_value());
  EXPECT_FALSE(url.fragment().has_value());
  EXPECT_EQ(url.search(), "");
  EXPECT_EQ(url.hash(), "");
}

TEST(UrlTest, SpecialUrlWithoutPathGetsSlash) {
  // A special URL whose input has no path is given "/" as its path.
  const Url url = parse_ok("https://host");
  EXPECT_EQ(url.href(), "https://host/");
  EXPECT_EQ(url.pathname(), "/");
  EXPECT_TRUE(url.is_special());
}

// Concatenates piece the given number of times; zero gives the empty string.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// International hosts come out as the web engine maps them: the hyphen and DNS length rules are
// off, deviation characters are kept, joiners and right-to-left labels are checked.
TEST(UrlTest, InternationalHosts) {
  struct Case {
    std::string input;
    std::string hostname;
  };
  // Pure-ASCII labels stay even when they break the hyphen rules. Labels over 63 bytes and domains
  // over 253 bytes (3000 labels) still map. Case, percent-encoded UTF-8, the ideographic full stop
  // and an upper-case "XN--" all end in one lower-case form, and an empty label survives. With
  // "a1", the 1000-label domain passes the right-to-left check, while the same domain starting
  // "1a" fails in FailuresCarryTheirKind.
  const Case cases[] = {
      {"https://-x.b\u00FCcher.example/", "-x.xn--bcher-kva.example"},
      {"https://ab--c.b\u00FCcher.example/", "ab--c.xn--bcher-kva.example"},
      {"https://x-.b\u00FCcher.example/", "x-.xn--bcher-kva.example"},
      {"https://\u2603.example/", "xn--n3h.example"},
      // Labels of more than 63 code points or bytes, a domain over 253 bytes, an empty label.
      {"https://" + repeat("\u00FC", 64) + ".example/",
       "xn--tda" + std::string(63, 'a') + ".example"},
      {"https://" + std::string(60, 'a') + repeat("\u00FC", 10) + "/",
       "xn--" + std::string(60, 'a') + "-3hg" + std::string(9, 'a')},
      {"https://" + std::string(64, 'a') + ".b\u00FCcher.example/",
       std::string(64, 'a') + ".xn--bcher-kva.example"},
      {"https://" + repeat("b\u00FCcher.", 20) + "example/",
       repeat("xn--bcher-kva.", 20) + "example"},
      {"https://" + repeat("\u00FC.", 3000) + "example/", repeat("xn--tda.", 3000) + "example"},
      {"https://a1." + repeat("b.", 1000) + "\u05D0/", "a1." + repeat("b.", 1000) + "xn--4db"},
      {"https://b\u00FCcher..example/", "xn--bcher-kva..example"},
      {"https://fa\u00DF.example/", "xn--fa-hia.example"},
      {"https://B\u00DCCHER.Example/", "xn--bcher-kva.example"},
      {"https://b%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"https://b\u00FCcher\u3002example/", "xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"https://\u05D01.example/", "xn--1-zhc.example"},
      {"https://1a.b\u00FCcher.example/", "1a.xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_ok(c.input).hostname(), c.hostname);
  }
}

// Hosts of ASCII without a "xn--" label skip ICU and are only lower-cased; ICU must give the same
// text for every ASCII code point, in label shapes that its hyphen, length and digit rules see.
TEST(UrlTest, AsciiHostShortcutAgreesWithIcu) {
  // Each '@' in a shape is replaced by the code point under test. "-@-" and "ab--@" meet the
  // hyphen rules, "1@" puts it after a digit, and "x.@." puts it in an inner label before a
  // trailing dot.
  const std::string shapes[] = {"@", "A@b", "@.x", "x.@.", "1@", "-@-", "ab--@", "@@", "."};
  for (int c = 0; c < 0x80; ++c) {
    for (std::string host : shapes) {
      // host is a by-value copy of the shape, so replacing characters leaves shapes unchanged for
      // the next code point.
      for (char& h : host) h = h == '@' ? static_cast<char>(c) : h;
      SCOPED_TRACE(testing::Message() << "code point " << c << " in <" << host << ">");
      std::string lower = host;
      for (char& h : lower) h = h >= 'A' && h <= 'Z' ? static_cast<char>(h + 0x20) : h;
      const auto mapped = uts46_to_ascii(host);
      // ASSERT rather than EXPECT because *mapped is read on the next line.
      ASSERT_TRUE(mapped.has_value());
      EXPECT_EQ(*mapped, lower);
    }
  }
  // A 300-character label and an empty label still map, so neither label length nor emptiness is
  // an error for this function.
  const std::string long_label = std::string(300, 'A') + ".b..c";
  EXPECT_EQ(uts46_to_ascii(long_label).value_or("failed"), std::string(300, 'a') + ".b..c");
}

// Long domains go to ICU in chunks of labels; whatever the chunk size, the result is that of
// mapping the domain in one piece. The Bidi rule is the one that spans labels: a right-to-left
// label anywhere (after mapping: U+2135 becomes U+05D0, "xn--4db" is U+05D0) holds every other
// label to it.
TEST(UrlTest, ChunkedMappingAgreesWithOnePiece) {
  // Each domain puts a right-to-left or joiner label next to labels whose check depends on it,
  // such as "1a" before U+05D0, so a chunk border can fall between them. Full-width and
  // ideographic dots, a trailing dot and empty labels test where chunks are cut.
  const std::string domains[] = {
      "1a.\u05D0",
      "\u05D0.1a",
      "a1.b.\u05D0",
      "a-.b.\u05D0",
      "ab.c\u05D0",
      "1a.b.\u2135",
      "1a.b.xn--4db",
      "a.b.xn--4db",
      "1a.b.\u0661",
      "\u0627.b.1\u0661",
      "1a.b\u3002\u05D0",
      "1a.b\uFF0E\u05D0.",
      "1a.b.\u00FC",
      "a.\u200D.b",
      "a\u200Cb.\u0628\u200C\u0628",
      "a..b.\u05D0",
      "..",
      "a.b.",
      ".\u05D0",
      "fa\u00DF.B\u00DCCHER.xn--n3h",
      "ab--c.-x.y-.\u00FC",
      "xn--a.b",
  };
  for (const std::string& domain : domains) {
    // The second argument is the chunk size, and npos maps the domain in one piece. The whole
    // results, failures included, are compared.
    const auto whole = uts46_to_ascii(domain, std::string::npos);
    // Small sizes split most of these domains into several chunks, so a dependency between labels
    // can cross a chunk border.
    for (size_t chunk_units : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << "<" << domain << "> in chunks of " << chunk_units);
      EXPECT_EQ(uts46_to_ascii(domain, chunk_units), whole);
    }
  }
}

TEST(UrlTest, FailuresCarryTheirKind) {
  struct Case {
    std::string input;
    const char* base;
    ParseErrorKind kind;
  };
  // A port above 65535 or with a letter gives an invalid port, and a relative reference fails with
  // no base or with an opaque base. Also covered: an empty host even with port or credentials, and
  // malformed IPv4 or IPv6 literals. A forbidden character may come from percent-decoding or from
  // full-width "%41". IDNA errors come from bad Punycode, invalid UTF-8, an encoded surrogate, a
  // bare joiner, or a digit-led label beside right-to-left text.
  const Case cases[] = {
      {"https://host:99999/", nullptr, ParseErrorKind::kInvalidPort},
      {"https://host:8o/", nullptr, ParseErrorKind::kInvalidPort},
      {"workspace.vandrel.example/path", nullptr, ParseErrorKind::kRelativeUrlWithoutBase},
      {"", nullptr, ParseErrorKind::kRelativeUrlWithoutBase},
      {"/just/a/path", nullptr, ParseErrorKind::kRelativeUrlWithoutBase},
      {"other", "mailto:someone@example.com", ParseErrorKind::kRelativeUrlWithOpaqueBase},
      {"https:///", nullptr, ParseErrorKind::kEmptyHost},
      {"https://:443/", nullptr, ParseErrorKind::kEmptyHost},
      {"https://user:pw@/", nullptr, ParseErrorKind::kInvalidCredentials},
      {"https://[::1/", nullptr, ParseErrorKind::kInvalidIpv6Address},
      {"https://[1:2:3]/", nullptr, ParseErrorKind::kInvalidIpv6Address},
      {"https://1.2.3.256/", nullptr, ParseErrorKind::kInvalidIpv4Address},
      {"https://0x100000000/", nullptr, ParseErrorKind::kInvalidIpv4Address},
      {"https://a b/", nullptr, ParseErrorKind::kInvalidDomainCharacter},
      {"https://a%25b/", nullptr, ParseErrorKind::kInvalidDomainCharacter},
      {"vandrel-start://a<b/", nullptr, ParseErrorKind::kInvalidDomainCharacter},
      {"https://xn--a/", nullptr, ParseErrorKind::kIdnaError},
      {"https://%C3%28/", nullptr, ParseErrorKind::kIdnaError},
      {"https://%ED%A0%80.example/", nullptr, ParseErrorKind::kIdnaError},
      {"https://a\u200Db.example/", nullptr, ParseErrorKind::kIdnaError},
      {"https://1\u05D0.example/", nullptr, ParseErrorKind::kIdnaError},
      {"https://1a.\u05D0.example/", nullptr, ParseErrorKind::kIdnaError},
      {"https://1a." + repeat("b.", 1000) + "\u05D0/", nullptr, ParseErrorKind::kIdnaError},
      {"https://\uFF05\uFF14\uFF11.example/", nullptr, ParseErrorKind::kInvalidDomainCharacter},
      {"https://\u00E9%00/", nullptr, ParseErrorKind::kInvalidDomainCharacter},
  };
  for (const Case& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) base = parse_ok(c.base);
    const auto url = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url.has_value()) << c.input << " parses as " << url->href();
    // ASSERT_FALSE keeps both calls on the right side of the result: url->href() in its message
    // runs only when a value exists, and error() runs only when none does.
    EXPECT_EQ(url.error().kind, c.kind) << c.input << ": " << url.error().name();
  }
}

TEST(UrlTest, ErrorKindNames) {
  struct Case {
    ParseErrorKind kind;
    const char* name;
  };
  // error_kind_name and ParseError::name must give the same English phrase for each kind.
  const Case cases[] = {
      {ParseErrorKind::kEmptyHost, "empty host"},
      {ParseErrorKind::kIdnaError, "invalid international domain name"},
      {ParseErrorKind::kInvalidPort, "invalid port number"},
      {ParseErrorKind::kInvalidIpv4Address, "invalid IPv4 address"},
      {ParseErrorKind::kInvalidIpv6Address, "invalid IPv6 address"},
      {ParseErrorKind::kInvalidDomainCharacter, "invalid domain character"},
      {ParseErrorKind::kRelativeUrlWithoutBase, "relative URL without a base"},
      {ParseErrorKind::kRelativeUrlWithOpaqueBase, "relative URL with a cannot-be-a-base base"},
      {ParseErrorKind::kInvalidCredentials, "invalid credentials"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(ParseError{c.kind}.name(), c.name);
  }
}

TEST(UrlTest, AppendQueryPair) {
  struct Case {
    const char* input;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* href;
  };
  // append_query_pair form-encodes name and value and joins with '&' after an existing query,
  // adding no '&' when the query is empty. A fragment stays after the new query, and the second
  // check shows the result survives a fresh parse unchanged.
  const Case cases[] = {
      {"https://host/p", {{"v", ":/?=&# +"}}, "https://host/p?v=%3A%2F%3F%3D%26%23+%2B"},
      {"https://host/p", {{"a", "1"}, {"b", "2"}}, "https://host/p?a=1&b=2"},
      {"https://host/p?x=1", {{"a", "1"}}, "https://host/p?x=1&a=1"},
      {"https://host/p?", {{"a", "1"}}, "https://host/p?a=1"},
      {"https://host/p#frag", {{"a", "1"}}, "https://host/p?a=1#frag"},
      {"https://host/", {{"Az09*-._", "~!'()"}}, "https://host/?Az09*-._=%7E%21%27%28%29"},
      {"https://host/", {{"\xC3\xA9", "%"}}, "https://host/?%C3%A9=%25"},
      {"https://host/", {{"", ""}}, "https://host/?="},
      {"vandrel-start://localhost/",
       {{"to", "https://h/?a=b&c"}},
       "vandrel-start://localhost/?to=https%3A%2F%2Fh%2F%3Fa%3Db%26c"},
  };
  for (const Case& c : cases) {
    Url url = parse_ok(c.input);
    for (const auto& [name, value] : c.pairs) url.append_query_pair(name, value);
    EXPECT_EQ(url.href(), c.href) << c.input;
    EXPECT_EQ(parse_ok(url.href()).href(), url.href());
  }
}

TEST(UrlTest, FormUrlencode) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Only ASCII letters, digits and "*-._" pass unchanged, and a space becomes '+'. A literal '+'
  // therefore becomes %2B, and every other byte, 0xFF included, becomes %XX with upper-case hex.
  const Case cases[] = {
      {":", "%3A"},  {"/", "%2F"},    {"?", "%3F"},
      {"=", "%3D"},  {"&", "%26"},    {"#", "%23"},
      {" ", "+"},    {"+", "%2B"},    {"aZ09*-._", "aZ09*-._"},
      {"\n", "%0A"}, {"\xFF", "%FF"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
  // Pairs are joined as name=value with '&'; an empty list gives the empty string.
  EXPECT_EQ(form_urlencode_pairs({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
  EXPECT_EQ(form_urlencode_pairs({}), "");
}

TEST(UrlTest, FormUrldecode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Pairs pairs;
  };
  // Empty pieces between '&' are skipped, and a piece without '=' gives an empty value. Only the
  // first '=' splits. "%2b" yields '+' rather than a space, malformed escapes stay literal, and
  // bytes that are not UTF-8 become U+FFFD (EF BF BD).
  const Case cases[] = {
      {"a=1&b=c+d", {{"a", "1"}, {"b", "c d"}}},
      {"", {}},
      {"&&", {}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a==b=c", {{"a", "=b=c"}}},
      {"%41%2b=%zz%4", {{"A+", "%zz%4"}}},
      {"to=https%3A%2F%2Fh%2F%3Fa%3Db%26c", {{"to", "https://h/?a=b&c"}}},
      {"e=%C3%A9", {{"e", "\xC3\xA9"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urldecode(c.text), c.pairs) << c.text;
}

TEST(UrlTest, FormUrlencodedRoundTrip) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"to", "https://workspace.vandrel.example/a b?c=d&e#f"}},
      {{"a", ""}, {"", "b"}, {"+", "%"}, {"=&=", " \t\n"}},
      {{"\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
  };
  // Decoding what was encoded gives back the same pairs, including empty names and values,
  // reserved characters, whitespace and multi-byte UTF-8.
  for (const auto& pairs : cases) EXPECT_EQ(form_urldecode(form_urlencode_pairs(pairs)), pairs);
}

TEST(UrlTest, AboutBlankIsOpaque) {
  const Url url = parse_ok("about:blank");
  // An opaque path has no leading slash, so pathname() gives "blank".
  EXPECT_TRUE(url.has_opaque_path());
  EXPECT_TRUE(url.origin().opaque);
  EXPECT_EQ(url.origin().ascii_serialization(), "null");
  EXPECT_FALSE(url.host().has_value());
  EXPECT_EQ(url.pathname(), "blank");
  EXPECT_FALSE(url.is_special());
  EXPECT_FALSE(parse_ok("https://host/").has_opaque_path());
}

TEST(UrlTest, StartPageUrlWithHost) {
  // A non-special scheme followed by "//" still gets a host and a slash path, unlike about:blank.
  // Its query stays percent-encoded text that form_urldecode turns back into the target URL.
  const Url url =
      parse_ok("vandrel-start://localhost/?to=https%3A%2F%2Fworkspace.vandrel.example%2F");
  EXPECT_EQ(url.scheme(), "vandrel-start");
  EXPECT_FALSE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());
  EXPECT_EQ(url.host(), "localhost");
  EXPECT_EQ(url.pathname(), "/");
  ASSERT_TRUE(url.query().has_value());
  EXPECT_EQ(form_urldecode(*url.query()), (std::vector<std::pair<std::string, std::string>>{
                                              {"to", "https://workspace.vandrel.example/"}}));
  EXPECT_EQ(url.href(), "vandrel-start://localhost/?to=https%3A%2F%2Fworkspace.vandrel.example%2F");
}

TEST(UrlTest, DefaultPort) {
  struct Case {
    const char* scheme;
    std::optional<uint16_t> port;
  };
  // The scheme must match exactly, so "HTTP" in capitals has no default; file and the start-page
  // scheme have none either.
  const Case cases[] = {{"http", 80},
                        {"https", 443},
                        {"ws", 80},
                        {"wss", 443},
                        {"ftp", 21},
                        {"file", std::nullopt},
                        {"vandrel-start", std::nullopt},
                        {"HTTP", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(default_port(c.scheme), c.port) << c.scheme;
}

TEST(UrlTest, PercentDecode) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // Only '%' followed by two hex digits becomes a byte, so "%%41" keeps the first '%'. '+' stays
  // as it is, unlike in form decoding, and %00 yields a NUL byte.
  const Case cases[] = {
      {"%41%62", "Ab"}, {"%", "%"},     {"%4", "%4"}, {"%zz", "%zz"},
      {"a%2", "a%2"},   {"%%41", "%A"}, {"+", "+"},   {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// The parser takes bytes: bytes that are not UTF-8 are percent-encoded one by one (the WPT data
// holds only Unicode text).
TEST(UrlTest, BytesThatAreNotUtf8) {
  // Bytes that are not valid UTF-8 in path, query or fragment are written as %XX, while such a
  // byte in the host makes parsing fail.
  const Url url = parse_ok("https://host/\xFF?\xFE#\xFD");
  EXPECT_EQ(url.href(), "https://host/%FF?%FE#%FD");
  EXPECT_FALSE(Url::parse("https://ho\xFFst/").has_value());
}

}  // namespace
}  // namespace vandrel::url
