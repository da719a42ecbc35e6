#include "logging/message_scrubbing.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/url/url.h"

namespace vandrel::logging {
namespace {

// Unicode White_Space, for \s: RE2's own \s is ASCII-only.
constexpr std::string_view kWhiteSpace =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The pattern texts below write "~" inside a class where \s stands in the original pattern.
std::string with_white_space(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '~')
      out.append(kWhiteSpace);
    else
      out.push_back(c);
  }
  return out;
}

// The alternatives of the three patterns. A leading \b is not part of the text: it is tested on
// the code point before each candidate start (see word_boundary_before).
constexpr std::string_view kUrlText = R"(https?://[^~<>"']+)";
// AUTH_SCHEME_PATTERN after its \b, and the first alternative of SECRET_VALUE_PATTERN.
constexpr std::string_view kSchemeCredentialText = R"((?:bearer|basic)[~]+[a-z0-9_+./=-]+)";
// A quoted value runs to its closing quote over escaped quotes, since a JSON password may hold
// \". An unquoted Authorization, Proxy-Authorization, Cookie or Set-Cookie header value is hidden
// to the end of its line: Digest and Token credentials hold spaces, a cookie list semicolons.
constexpr std::string_view kSecretAssignmentText =
    R"((?:authorization|cookie)["']?[~]*:[~]*)"
    R"((?:"(?:[^"\\]|\\(?s:.))*"|'(?:[^'\\]|\\(?s:.))*'|[^\r\n]+))"
    R"(|(?:[a-z_-]*(?:token|password|secret|credential)|api[_-]?key|authorization|cookie))"
    R"(["']?[~]*[:=][~]*(?:"(?:[^"\\]|\\(?s:.))*"|'(?:[^'\\]|\\(?s:.))*'|[^~,;}]+))";
constexpr std::string_view kJsonWebTokenText =
    R"(eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+)";

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

bool is_continuation_byte(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

// A word character for \b: Alphabetic, Mark, Decimal_Number, Connector_Punctuation or
// Join_Control, which makes letter numbers, alphabetic symbols and U+200D word characters.
bool is_word_character(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

// Whether a match that begins with a word character may start at `pos` under \b: at the start of
// the text or after a code point that is not a word character.
bool word_boundary_before(std::string_view text, size_t pos) {
  if (pos == 0) return true;
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && is_continuation_byte(text[start])) --start;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto next = static_cast<int64_t>(start);
  UChar32 c;
  U8_NEXT(bytes, next, static_cast<int64_t>(pos), c);
  return c < 0 || next != static_cast<int64_t>(pos) || !is_word_character(c);
}

std::unique_ptr<RE2> compile(std::string text) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_longest_match(false);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, options);
  if (!re->ok()) {
    // A fixed text that does not compile is a broken build, not a condition to handle.
    std::fprintf(stderr, "redaction pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

// The first byte at or after `pos` that is the ASCII letter `lower` in either case, eight bytes
// at a time: the scans below run over every message.
size_t find_letter(std::string_view text, size_t pos, char lower) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  const uint64_t wanted = kOnes * static_cast<uint8_t>(lower);
  size_t i = pos;
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, sizeof word);
    const uint64_t x = (word | (kOnes * 0x20)) ^ wanted;
    if (((x - kOnes) & ~x & (kOnes * 0x80)) != 0) break;  // a zero byte: the letter is here
  }
  for (; i < text.size(); ++i) {
    if ((text[i] | 0x20) == lower) return i;
  }
  return std::string_view::npos;
}

// Where a match of an alternative can start at the earliest: a cheap scan for the bytes every
// match begins with, so that most texts never reach the regular expression at all. Each
// candidate is then tried with a match anchored there.
using CandidateScan = size_t (*)(std::string_view text, size_t pos);

// URL matches begin with "http".
size_t next_http(std::string_view text, size_t pos) { return text.find("http", pos); }

// Whether `text` has `word` (lower-case ASCII) at `pos`, ASCII letters in either case.
bool has_word_at(std::string_view text, size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if ((text[pos + i] | 0x20) != word[i]) return false;
  }
  return true;
}

// "bearer" or "basic" in any case; of their letters only s has a case variant outside ASCII
// (U+017F). Each try of the regular expression costs far more than this look.
size_t next_scheme_word(std::string_view text, size_t pos) {
  for (size_t i = find_letter(text, pos, 'b'); i != std::string_view::npos;
       i = find_letter(text, i + 1, 'b')) {
    if (has_word_at(text, i, "bearer") || has_word_at(text, i, "basic") ||
        (has_word_at(text, i, "ba") && text.substr(i + 2, 2) == "\u017F" &&
         has_word_at(text, i + 4, "ic")))
      return i;
  }
  return std::string_view::npos;
}

// Tokens begin with "eyj" in any case; none of these letters has a non-ASCII case variant.
size_t next_eyj(std::string_view text, size_t pos) {
  for (size_t i = find_letter(text, pos, 'e'); i != std::string_view::npos;
       i = find_letter(text, i + 1, 'e')) {
    if (has_word_at(text, i, "eyj")) return i;
  }
  return std::string_view::npos;
}

// After a failed try at `candidate`, the first later start that can still match.
using ResumeAfterFailure = size_t (*)(std::string_view text, size_t candidate);

size_t next_code_point(std::string_view text, size_t candidate) {
  size_t i = candidate + 1;
  while (i < text.size() && is_continuation_byte(text[i])) ++i;
  return i;
}

// A token's first part runs over [a-zA-Z0-9_-] (with "(?i)" also U+212A and U+017F) up to the
// dot it needs. Every later "eyJ" inside that run would need the same dot and the same rest as
// the failed try, so none can match: the search goes on after the run. Without this a text like
// "eyJa-eyJa-..." would be read again from each "eyJ".
size_t after_token_part(std::string_view text, size_t candidate) {
  size_t i = candidate + 3;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      ++i;
    } else if (text.substr(i, 3) == "\u212A") {
      i += 3;
    } else if (text.substr(i, 2) == "\u017F") {
      i += 2;
    } else {
      break;
    }
  }
  return std::max(i, next_code_point(text, candidate));
}

// One alternative of a pattern.
class Alternative {
 public:
  struct Options {
    bool leading_word_boundary = false;
    // Null: no byte is common to every match start, so one unanchored search finds the leftmost.
    CandidateScan scan = nullptr;
    ResumeAfterFailure resume = next_code_point;
  };

  Alternative(const RE2& re, Options options) : re_(re), options_(options) {}

  // The leftmost match that starts at or after `pos` (a code point boundary).
  std::optional<Span> find(std::string_view text, size_t pos) const {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    if (!options_.scan) {
      if (!re_.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
      return span_of(text, match);
    }
    // A try anchored at a candidate reads no further than its match, or than where it fails,
    // which for these alternatives is within the candidate's own run of characters.
    for (size_t candidate = options_.scan(text, pos); candidate != std::string_view::npos;) {
      if (options_.leading_word_boundary && !word_boundary_before(text, candidate)) {
        candidate = options_.scan(text, candidate + 1);
        continue;
      }
      if (re_.Match(input, candidate, text.size(), RE2::ANCHOR_START, &match, 1))
        return span_of(text, match);
      const size_t resume = options_.resume(text, candidate);
      candidate = resume < text.size() ? options_.scan(text, resume) : std::string_view::npos;
    }
    return std::nullopt;
  }

 private:
  static Span span_of(std::string_view text, re2::StringPiece match) {
    auto begin = static_cast<size_t>(match.data() - text.data());
    return Span{begin, begin + match.size()};
  }

  const RE2& re_;
  Options options_;
};

// Alternatives in priority order: at the leftmost start, the first one that matches there wins.
using Pattern = std::vector<Alternative>;
constexpr size_t kMaxAlternatives = 3;

std::unique_ptr<RE2> compile_alternative(std::string_view body, bool case_insensitive) {
  std::string expanded = with_white_space(body);
  return compile(case_insensitive ? "(?i:" + expanded + ")" : expanded);
}

struct RedactionPatterns {
  // In the order the patterns are compiled in: URL, auth scheme, secret value.
  std::unique_ptr<RE2> url = compile_alternative(kUrlText, false);
  // The auth scheme pattern after its \b, which is also the secret pattern's first alternative.
  std::unique_ptr<RE2> scheme_credential = compile_alternative(kSchemeCredentialText, true);
  std::unique_ptr<RE2> secret_assignment = compile_alternative(kSecretAssignmentText, true);
  std::unique_ptr<RE2> json_web_token = compile_alternative(kJsonWebTokenText, true);

  Pattern url_pattern{Alternative(*url, {.scan = next_http})};
  Pattern auth_pattern{
      Alternative(*scheme_credential, {.leading_word_boundary = true, .scan = next_scheme_word})};
  Pattern secret_pattern{
      Alternative(*scheme_credential, {.scan = next_scheme_word}),
      Alternative(*secret_assignment, {}),
      Alternative(*json_web_token,
                  {.leading_word_boundary = true, .scan = next_eyj, .resume = after_token_part}),
  };
};

const RedactionPatterns& redaction_patterns() {
  // Compiled all at once; a thread arriving meanwhile waits.
  static const RedactionPatterns* const patterns = new RedactionPatterns;
  return *patterns;
}

const Pattern& pattern_of(RedactionPattern which) {
  const RedactionPatterns& patterns = redaction_patterns();
  switch (which) {
    case RedactionPattern::kUrl:
      return patterns.url_pattern;
    case RedactionPattern::kAuthScheme:
      return patterns.auth_pattern;
    case RedactionPattern::kSecretValue:
      break;
  }
  return patterns.secret_pattern;
}

// Walks the matches of a pattern from left to right without overlap. Each alternative's next
// match is remembered while it still lies ahead, so no stretch of text is searched twice.
class MatchCursor {
 public:
  MatchCursor(const Pattern& pattern, std::string_view text) : pattern_(pattern), text_(text) {}

  std::optional<Span> next(size_t pos) {
    std::optional<Span> best;
    for (size_t i = 0; i < pattern_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.searched || (slot.match && slot.match->begin < pos)) {
        slot.match = pattern_[i].find(text_, pos);
        slot.searched = true;
      }
      if (slot.match && (!best || slot.match->begin < best->begin)) best = slot.match;
    }
    return best;
  }

 private:
  struct Slot {
    bool searched = false;
    std::optional<Span> match;
  };
  const Pattern& pattern_;
  std::string_view text_;
  std::array<Slot, kMaxAlternatives> slots_;
};

// Rebuilds `text` with each match replaced by what `replace` appends; untouched without a match.
template <class Replace>
std::string replace_matches(std::string text, const Pattern& pattern, Replace replace) {
  MatchCursor cursor(pattern, text);
  std::optional<Span> match = cursor.next(0);
  if (!match) return text;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  while (match) {
    out.append(text, copied, match->begin - copied);
    replace(std::string_view(text).substr(match->begin, match->end - match->begin), out);
    copied = match->end;
    match = cursor.next(copied);
  }
  out.append(text, copied);
  return out;
}

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Whether a Unicode White_Space character (the patterns' \s) starts at `i`.
bool white_space_at(std::string_view text, size_t i) {
  const auto c = static_cast<uint8_t>(text[i]);
  if (c < 0x80) return (c >= '\t' && c <= '\r') || c == ' ';
  const std::string_view rest = text.substr(i);
  if (rest.starts_with("\u0085") || rest.starts_with("\u00A0") || rest.starts_with("\u1680") ||
      rest.starts_with("\u2028") || rest.starts_with("\u2029") || rest.starts_with("\u202F") ||
      rest.starts_with("\u205F") || rest.starts_with("\u3000"))
    return true;
  // U+2000 to U+200A
  return rest.size() >= 3 && rest.starts_with("\xE2\x80") &&
         static_cast<uint8_t>(rest[2]) >= 0x80 && static_cast<uint8_t>(rest[2]) <= 0x8A;
}

// Where the user info that begins at `authority` ends, just after the last "@" of the authority
// (which ends at white space or one of /?#<>"'); npos when it holds no "@". Scanned by hand rather
// than matched: every "://" in a text is a candidate, and most have no user info.
size_t user_info_end(std::string_view text, size_t authority) {
  size_t end = std::string_view::npos;
  for (size_t i = authority; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '@') {
      end = i + 1;
    } else if (c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || c == '"' || c == '\'' ||
               white_space_at(text, i)) {
      break;
    }
  }
  return end;
}

size_t cut_point(std::string_view text) {
  size_t cut = kMaxMessageBytes - kTruncationMarker.size();
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return cut;
}

}  // namespace

std::string truncate_log_message(std::string text) {
  if (text.size() <= kMaxMessageBytes) return text;
  text.resize(cut_point(text));
  text.append(kTruncationMarker);
  return text;
}

std::string scrub_urls(std::string text) {
  return replace_matches(std::move(text), pattern_of(URL_PATTERN),
                         [](std::string_view match, std::string& out) {
                           auto parsed = url::Url::parse(match);
                           if (!parsed) {
                             out.append(kRedactedUrl);
                             return;
                           }
                           // Each clear writes the URL out again: only what is there is
                           // cleared, most URLs have neither user nor password.
                           if (!parsed->username().empty()) parsed->clear_username();
                           if (!parsed->password().empty()) parsed->clear_password();
                           if (parsed->query()) parsed->clear_query();
                           if (parsed->fragment()) parsed->clear_fragment();
                           out.append(parsed->href());
                         });
}

std::string scrub_user_info(std::string text) {
  std::string out;
  size_t copied = 0;
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos)) {
    const size_t authority = pos + 3;
    const size_t end = pos == 0 || !is_scheme_character(text[pos - 1])
                           ? std::string::npos
                           : user_info_end(text, authority);
    if (end == std::string::npos) {
      pos = authority;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, authority - copied);
    copied = end;
    pos = end;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

std::string redact_credentials(std::string text, RedactionPattern pattern) {
  return replace_matches(std::move(text), pattern_of(pattern),
                         [](std::string_view, std::string& out) { out.append(kRedacted); });
}

std::string scrub_log_message(std::string_view message) {
  // The first record compiles the patterns, whatever its message.
  redaction_patterns();
  if (message.empty()) return std::string();
  // Only the part that survives the first cut is copied.
  std::string text;
  if (message.size() > kMaxMessageBytes) {
    text.reserve(kMaxMessageBytes);
    text.append(message.substr(0, cut_point(message)));
    text.append(kTruncationMarker);
  } else {
    text.assign(message);
  }
  text = scrub_urls(std::move(text));
  text = scrub_user_info(std::move(text));
  text = redact_credentials(std::move(text), AUTH_SCHEME_PATTERN);
  text = redact_credentials(std::move(text), SECRET_VALUE_PATTERN);
  return truncate_log_message(std::move(text));
}

}  // namespace vandrel::logging
