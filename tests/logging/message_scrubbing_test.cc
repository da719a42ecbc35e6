#include "logging/message_scrubbing.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

namespace vandrel::logging {
namespace {

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST(TruncateLogMessage, CutsLongTextsAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string marker = "[truncated]";
  const Case cases[] = {
      {"empty", "", ""},
      {"16,384 bytes pass unchanged", std::string(16384, 'a'), std::string(16384, 'a')},
      {"16,385 ASCII bytes keep 16,373", std::string(16385, 'a'), std::string(16373, 'a') + marker},
      {"a three-byte character across the cut goes whole",
       std::string(16372, 'a') + "\u20ac" + std::string(20, 'b'), std::string(16372, 'a') + marker},
      {"a four-byte character across the cut goes whole",
       std::string(16371, 'a') + "\U0001F600" + std::string(20, 'b'),
       std::string(16371, 'a') + marker},
      {"a character ending just before the cut stays",
       std::string(16370, 'a') + "\u20ac" + std::string(20, 'b'),
       std::string(16370, 'a') + "\u20ac" + marker},
      {"counts bytes, not characters", repeat("\u00e9", 8192), repeat("\u00e9", 8192)},
      {"byte 0 is always a boundary", std::string(16385, '\x80'), marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result = truncate_log_message(c.text);
    EXPECT_EQ(result, c.expected);
    EXPECT_LE(result.size(), kMaxMessageBytes);
  }
}

TEST(ScrubLogMessage, GivesTheWorkedExamplesAndEdgeCases) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"host lower-cased, default port, query and fragment dropped",
       "fetch https://HOST:443/a/b?x=1#top failed", "fetch https://host/a/b failed"},
      {"an empty path becomes /", "see https://host", "see https://host/"},
      {"an unparsable URL", "bad https://host:99999/x (port out of range)",
       "bad [redacted URL] (port out of range)"},
      {"user name and password go", "login https://alice:s3cret@example.com/home ok",
       "login https://example.com/home ok"},
      {"a user name alone goes", "at http://bob@example.com:8080/x#y",
       "at http://example.com:8080/x"},
      {"characters the standard encodes", "https://h/a b https://h/\u00e9?q",
       "https://h/a b https://h/%C3%A9"},
      {"a URL stops at quotes and angle brackets", R"(<a href="https://h/p?t=1">)",
       R"(<a href="https://h/p">)"},
      {"a URL stops at Unicode white space", "https://h/a?q=1\u2028rest https://h/b?q\u3000x",
       "https://h/a\u2028rest https://h/b\u3000x"},
      {"a scheme in capitals is no URL match", "HTTPS://Host/p?q=1", "HTTPS://Host/p?q=1"},
      {"bearer, then the key with the redacted value", "Authorization: Bearer abc.DEF-123",
       "[redacted]"},
      {"a JSON key and its quoted value", R"({"token":"abc"})", R"({"[redacted]})"},
      {"a prefix before api-key stays", "x-api-key: k-123", "x-[redacted]"},
      {"auth words in any case", "BEARER abc and BaSiC dXNlcjpwYXNz", "[redacted] and [redacted]"},
      {"secret keys in any case", "PASSWORD=hunter2, ApiKey = 'a b'; Cookie: sid=1",
       "[redacted], [redacted]; [redacted]"},
      {"key words with a prefix", "my_refresh-token: \"a b\" client_secret=x}",
       "[redacted] [redacted]}"},
      {"a value ends at white space, comma, semicolon or brace", "credential=a,b secret=c;d",
       "[redacted],b [redacted];d"},
      {"Unicode case folding", "to\u212Aen=abc", "[redacted]"},
      {"Unicode white space after the scheme word", "Bearer\u00a0abc basic\u2003xyz",
       "[redacted] [redacted]"},
      {"bearer glued to a letter: the letter stays", "xbearer abc", "x[redacted]"},
      {"a credential ends at the first other character", "Bearer abc$def", "[redacted]$def"},
      {"a JSON web token", "jwt eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl end", "jwt [redacted] end"},
      {"a token at the start and in any case", "EYJA.B.C", "[redacted]"},
      {"a token after a non-word character", "\u2014eyJa.b.c (eyJd.e.f)",
       "\u2014[redacted] ([redacted])"},
      {"a token right after an earlier match", R"(token="x"eyJa.b.c)", "[redacted][redacted]"},
      {"tokens separated by a dot", "eyJa.b.c.eyJd.e.f", "[redacted].[redacted]"},
      {"no token without a word boundary", "xeyJa.b.c 1eyJa.b.c _eyJa.b.c \u00e9eyJa.b.c",
       "xeyJa.b.c 1eyJa.b.c _eyJa.b.c \u00e9eyJa.b.c"},
      {"no token after a combining mark", "e\u0301eyJa.b.c", "e\u0301eyJa.b.c"},
      {"a token needs three parts", "eyJa.b", "eyJa.b"},
      {"a token after near misses", "eye Eyj eyJa.b.c", "eye Eyj [redacted]"},
      {"the leftmost match wins", "token=eyJa.b.c x", "[redacted] x"},
      {"matches of every kind, left to right", "eyJa.b.c x eyJd.e.f password=1 eyJg.h.i",
       "[redacted] x [redacted] [redacted] [redacted]"},
      {"a URL's credentials query are scrubbed before the secrets",
       "GET https://h/cb?access_token=abc#x token=1", "GET https://h/cb [redacted]"},
      {"no match is stored byte for byte", "plain \u00e9t\u00e9 \t\x01 \"quoted\" {}",
       "plain \u00e9t\u00e9 \t\x01 \"quoted\" {}"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_log_message(c.message), c.expected);
  }
}

TEST(ScrubLogMessage, HidesCredentialHeadersUserInfoAndEscapedQuotesWhole) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"a Digest credential", R"(Authorization: Digest username="a", realm="r", response="9f0e")",
       "[redacted]"},
      {"a Token credential", "Authorization: Token abc123 and more", "[redacted]"},
      {"a proxy's credential: the prefix stays, as for x-api-key",
       "Proxy-Authorization: Basic dXNlcjpw, retried", "Proxy-[redacted]"},
      {"every cookie of the list", "Cookie: a=1; session=S; theme=dark", "[redacted]"},
      {"a cookie being set", "Set-Cookie: id=S; Path=/; HttpOnly", "Set-[redacted]"},
      {"the value ends with its line", "Cookie: a=1; s=2\nnext line stays\r\nAuthorization: x y",
       "[redacted]\nnext line stays\r\n[redacted]"},
      {"a quoted header value keeps what follows it", R"({"authorization":"Digest a, b","x":1})",
       R"({"[redacted],"x":1})"},
      {"an assignment with = keeps its Part-given end", "cookie=a; b=2", "[redacted]; b=2"},
      {"a JSON string with an escaped quote", R"({"password":"a\"b, c","user":"u"})",
       R"({"[redacted],"user":"u"})"},
      {"an escaped backslash before the closing quote", R"({"password":"a\\","user":"u"})",
       R"({"[redacted],"user":"u"})"},
      {"an escaped single quote", R"(secret='it\'s; x' rest)", "[redacted] rest"},
      {"user info of a WebSocket URL", "connect wss://u:p@host/socket failed",
       "connect wss://host/socket failed"},
      {"user info of a database URL, the rest kept byte for byte",
       "postgres://admin:pw@DB:5432/app?sslmode=require", "postgres://DB:5432/app?sslmode=require"},
      {"user info of a URL in capitals, which keeps its query", "HTTPS://u:p@Host/p?q=1",
       "HTTPS://Host/p?q=1"},
      {"a raw @ in the password: up to the last @ of the authority", "ftp://u:p@ss@h/x@y",
       "ftp://h/x@y"},
      {"several URLs", "a://u@h, b+c.d-e://v:w@i", "a://h, b+c.d-e://i"},
      {"an @ after the authority is no user info", "git+ssh://h/a@b h?x@y h#z@w",
       "git+ssh://h/a@b h?x@y h#z@w"},
      {"user info ends at white space", "ldap://x y@z", "ldap://x y@z"},
      {"and at Unicode white space", "ws://u\u00A0p@h ws://v\u2009q@i ws://w\u3000r@j",
       "ws://u\u00A0p@h ws://v\u2009q@i ws://w\u3000r@j"},
      {"other characters are user info", "ws://\u00E9\u2010:p@h", "ws://h"},
      {"no scheme before ://", "://u@h and a@b.c", "://u@h and a@b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_log_message(c.message), c.expected);
  }
}

TEST(ScrubLogMessage, HandlesACutInsideAUrl) {
  struct Case {
    const char* name;
    std::string url_start;
    std::string expected_tail;  // what ends the stored message
  };
  const Case cases[] = {
      {"a cut in the path keeps the marker in the path", "https://host/", "aaaa[truncated]"},
      {"a cut in the query removes the marker with it", "https://host/p?", "https://host/p"},
      {"a cut in the fragment removes the marker with it", "https://host/p#", "https://host/p"},
      {"a cut in the host makes the URL unparsable", "https://", "x [redacted URL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = "x " + c.url_start + std::string(20000, 'a');
    std::string stored = scrub_log_message(message);
    ASSERT_GE(stored.size(), c.expected_tail.size());
    EXPECT_EQ(stored.substr(stored.size() - c.expected_tail.size()), c.expected_tail);
    EXPECT_LE(stored.size(), kMaxMessageBytes);
  }
}

TEST(ScrubLogMessage, CutsAgainWhenTheSerialisationGrows) {
  // 16,384 bytes that pass the first cut; each é grows to %C3%A9 in the path.
  std::string message = "https://h/" + repeat("\u00e9", 8187);
  ASSERT_EQ(message.size(), 16384u);
  std::string serialised = "https://h/" + repeat("%C3%A9", 8187);
  EXPECT_EQ(scrub_log_message(message), serialised.substr(0, 16373) + "[truncated]");
}

// The word boundary before "eyJ" and before the auth scheme words: a word character is one that
// is Alphabetic, a Mark, a Decimal_Number, Connector_Punctuation or Join_Control.
TEST(ScrubLogMessage, TheWordBoundaryUsesUnicodesWordCharacters) {
  struct Case {
    const char* name;
    std::string before;  // the character just before the token or the scheme word
    bool word;
  };
  const Case cases[] = {
      {"a letter number (Roman twelve)", "\u216B", true},
      {"a letter number (ideographic zero)", "\u3007", true},
      {"an alphabetic symbol (circled A)", "\u24B6", true},
      {"an alphabetic combining mark (ypogegrammeni)", "\u0345", true},
      {"zero width joiner", "\u200D", true},
      {"zero width non-joiner", "\u200C", true},
      {"a non-ASCII letter", "\u00E9", true},
      {"a feminine ordinal indicator", "\u00AA", true},
      {"a spacing mark", "\u0903", true},
      {"an Arabic-Indic digit", "\u0663", true},
      {"connector punctuation (undertie)", "\u203F", true},
      {"an ASCII digit", "7", true},
      {"a low line", "_", true},
      {"a circled digit is no letter", "\u2460", false},
      {"a superscript digit", "\u00B2", false},
      {"a middle dot", "\u00B7", false},
      {"an em dash", "\u2014", false},
      {"a currency sign", "\u20AC", false},
      {"an emoji", "\U0001F600", false},
      {"no-break space", "\u00A0", false},
      {"zero width space", "\u200B", false},
      {"U+FFFD", "\uFFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_log_message(c.before + "eyJa.b.c"),
              c.before + (c.word ? "eyJa.b.c" : "[redacted]"));
    EXPECT_EQ(redact_credentials(c.before + "Bearer abc", AUTH_SCHEME_PATTERN),
              c.before + (c.word ? "Bearer abc" : "[redacted]"));
  }
}

TEST(RedactCredentials, ReplacesEveryMatchOfThePatternItIsGiven) {
  struct Case {
    const char* name;
    RedactionPattern pattern;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"auth: a word boundary is needed", AUTH_SCHEME_PATTERN, "xbearer abc", "xbearer abc"},
      {"auth: a non-ASCII letter is a word character", AUTH_SCHEME_PATTERN, "\u00e9Bearer abc",
       "\u00e9Bearer abc"},
      {"auth: a non-ASCII non-word character is a boundary", AUTH_SCHEME_PATTERN,
       "\u2014Bearer abc (basic xyz)", "\u2014[redacted] ([redacted])"},
      {"auth: key names are not its business", AUTH_SCHEME_PATTERN, "password=1 bearer",
       "password=1 bearer"},
      {"auth: several in a row", AUTH_SCHEME_PATTERN, "bearer a bearer b", "[redacted] [redacted]"},
      {"auth: a glued word, then a real one", AUTH_SCHEME_PATTERN, "xbearer a, Basic b",
       "xbearer a, [redacted]"},
      {"secret: the first alternative has no boundary", SECRET_VALUE_PATTERN, "\u00e9Bearer abc",
       "\u00e9[redacted]"},
      {"secret: the replacement is literal", SECRET_VALUE_PATTERN, "token=$1\\0", "[redacted]"},
      {"url pattern replaces too", URL_PATTERN, "go https://h/x now", "go [redacted] now"},
      {"nothing to replace", SECRET_VALUE_PATTERN, "nothing here", "nothing here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_credentials(c.text, c.pattern), c.expected);
  }
}

// The patterns the slow, plain way: at each start from the left, each alternative in order, with
// \b tested by ICU on the code point before the start. The scrubbing's own search (candidate
// scans, anchored tries, skipping) must find exactly these matches.
class ReferenceRedaction {
 public:
  explicit ReferenceRedaction(std::vector<std::pair<std::string, bool>> alternatives) {
    const std::string space =
        R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
    for (auto& [body, boundary] : alternatives) {
      std::string text;
      for (char c : body) text += c == '~' ? space : std::string(1, c);
      alternatives_.push_back({std::make_unique<RE2>("(?i:" + text + ")"), boundary});
    }
  }

  std::string redact(const std::string& text) const {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = match_at(text, pos);
      if (end == 0) {
        out += text[pos++];
        continue;
      }
      out += "[redacted]";
      pos = end;
    }
    return out;
  }

 private:
  static bool boundary_before(const std::string& text, size_t pos) {
    if (pos == 0) return true;
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    const bool word = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                 (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) ||
                                 u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL));
    return !word;
  }

  // The end of the first alternative's match at `pos`, or 0.
  size_t match_at(const std::string& text, size_t pos) const {
    if ((static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) return 0;
    for (const auto& [re, boundary] : alternatives_) {
      if (boundary && !boundary_before(text, pos)) continue;
      re2::StringPiece match;
      if (re->Match(text, pos, text.size(), RE2::ANCHOR_START, &match, 1))
        return pos + match.size();
    }
    return 0;
  }

  std::vector<std::pair<std::unique_ptr<RE2>, bool>> alternatives_;
};

TEST(RedactCredentials, FindsTheMatchesOfAPlainLeftToRightSearch) {
  const std::string scheme = "(?:bearer|basic)[~]+[a-z0-9_+./=-]+";
  const ReferenceRedaction auth({{scheme, true}});
  const ReferenceRedaction secret(
      {{scheme, false},
       {"(?:authorization|cookie)[\"']?[~]*:[~]*"
        "(?:\"(?:[^\"\\\\]|\\\\(?s:.))*\"|'(?:[^'\\\\]|\\\\(?s:.))*'|[^\r\n]+)",
        false},
       {"(?:[a-z_-]*(?:token|password|secret|credential)|api[_-]?key|authorization|cookie)"
        "[\"']?[~]*[:=][~]*"
        "(?:\"(?:[^\"\\\\]|\\\\(?s:.))*\"|'(?:[^'\\\\]|\\\\(?s:.))*'|[^~,;}]+)",
        false},
       {"eyJ[a-zA-Z0-9_-]+\\.[a-zA-Z0-9_-]+\\.[a-zA-Z0-9_-]+", true}});
  const std::vector<std::string> pieces = {
      "eyJ",         "EyJ",    "a",      "Z",      "7",       "-",      "_",
      ".",           "..",     " ",      "\t",     "\u3000",  "=",      ":",
      ",",           ";",      "}",      "\"",     "'",       "b",      "bearer",
      "Basic",       "token",  "TOKEN",  "secret", "api-key", "cookie", "\u212A",
      "\u017F",      "\u00E9", "\u216B", "\u200D", "\u0301",  "\u2014", "x-",
      "ba\u017Fic",  "BEAR",   "er",     "\\",     "\n",      "\r",     "Authorization",
      "Set-Cookie: "};
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(redact_credentials(text, AUTH_SCHEME_PATTERN), auth.redact(text));
    EXPECT_EQ(redact_credentials(text, SECRET_VALUE_PATTERN), secret.redact(text));
  }
}

}  // namespace
}  // namespace vandrel::logging
