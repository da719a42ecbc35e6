#include "logging/message_scrubbing.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
// One code point that is not a Unicode word character (Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation, Join_Control), for \b: RE2's own \b is ASCII-only and RE2 knows no
// Alphabetic property, so the class is written out from ICU's character data.
std::string write_non_word_class() {
  UErrorCode status = U_ZERO_ERROR;
  USet* word = uset_openEmpty();
  uset_applyIntPropertyValue(word, UCHAR_GENERAL_CATEGORY_MASK,
                             U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK, &status);
  for (UProperty property : {UCHAR_ALPHABETIC, UCHAR_JOIN_CONTROL}) {
    if (const USet* set = u_getBinaryPropertySet(property, &status)) uset_addAll(word, set);
  }
  if (U_FAILURE(status)) {
    // ICU's data is linked into the program; without it the build is broken.
    std::fprintf(stderr, "Unicode word characters unavailable: %s\n", u_errorName(status));
    std::abort();
  }
  std::string out = "[^";
  char range[32];
  for (int32_t i = 0, n = uset_getItemCount(word); i < n; ++i) {
    UChar32 first, last;
    if (uset_getItem(word, i, &first, &last, nullptr, 0, &status) != 0) continue;  // a string
    std::snprintf(range, sizeof range, "\\x{%X}-\\x{%X}", static_cast<unsigned>(first),
                  static_cast<unsigned>(last));
    out.append(range);
  }
  uset_close(word);
  out.push_back(']');
  return out;
}

const std::string& non_word_class() {
  static const std::string text = write_non_word_class();
  return text;
}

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

constexpr std::string_view kUrlText = R"(https?://[^~<>"']+)";
constexpr std::string_view kAuthSchemeText = R"((?:bearer|basic)[~]+[a-z0-9_+./=-]+)";
constexpr std::string_view kSecretAssignmentText =
    R"((?:bearer|basic)[~]+[a-z0-9_+./=-]+)"
    R"(|(?:[a-z_-]*(?:token|password|secret|credential)|api[_-]?key|authorization|cookie))"
    R"(["']?[~]*[:=][~]*(?:"[^"]*"|'[^']*'|[^~,;}]+))";
constexpr std::string_view kJsonWebTokenText =
    R"(eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+)";

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

bool is_continuation_byte(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

size_t code_point_length(char lead) {
  auto byte = static_cast<uint8_t>(lead);
  if (byte < 0xC0) return 1;
  if (byte < 0xE0) return 2;
  if (byte < 0xF0) return 3;
  return 4;
}

size_t previous_code_point(std::string_view text, size_t pos) {
  size_t i = pos - 1;
  while (i > 0 && is_continuation_byte(text[i])) --i;
  return i;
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

// Where the next match of an alternative can start at the earliest: a cheap scan for the bytes
// every match begins with, so that most texts never reach the regular expression at all.
using CandidateScan = size_t (*)(std::string_view text, size_t pos);

size_t any_position(std::string_view, size_t pos) { return pos; }

// URL matches begin with "http".
size_t next_http(std::string_view text, size_t pos) { return text.find("http", pos); }

// The first byte at or after `pos` that is the ASCII letter `lower` in either case.
size_t next_letter(std::string_view text, size_t pos, char lower) {
  for (size_t i = pos; i < text.size(); ++i) {
    if ((text[i] | 0x20) == lower) return i;
  }
  return std::string_view::npos;
}

// "bearer" and "basic" begin with b, whose only case variant is B.
size_t next_b(std::string_view text, size_t pos) { return next_letter(text, pos, 'b'); }

// Tokens begin with "eyj" in any case; none of these letters has a non-ASCII case variant.
size_t next_eyj(std::string_view text, size_t pos) {
  for (size_t i = next_letter(text, pos, 'e'); i != std::string_view::npos;
       i = next_letter(text, i + 1, 'e')) {
    if (i + 2 < text.size() && (text[i + 1] | 0x20) == 'y' && (text[i + 2] | 0x20) == 'j') return i;
  }
  return std::string_view::npos;
}

// One alternative of a pattern. An alternative that begins with a word boundary is searched as
// "a non-word code point, then the body" and tried on its own at the start of the text, so that a
// match start that fails the boundary never sends the search back over the text.
class Alternative {
 public:
  Alternative(std::string_view body, bool case_insensitive, bool leading_word_boundary,
              CandidateScan scan)
      : scan_(scan) {
    std::string expanded = with_white_space(body);
    std::string folded = case_insensitive ? "(?i:" + expanded + ")" : expanded;
    plain_ = compile(folded);
    if (leading_word_boundary) prefixed_ = compile(non_word_class() + folded);
  }

  // The leftmost match that starts at or after `pos` (a code point boundary).
  std::optional<Span> find(std::string_view text, size_t pos) const {
    const size_t candidate = scan_(text, pos);
    if (candidate == std::string_view::npos) return std::nullopt;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    if (!prefixed_) {
      if (!plain_->Match(input, candidate, text.size(), RE2::UNANCHORED, &match, 1))
        return std::nullopt;
      return span_of(text, match);
    }
    if (candidate == 0 && plain_->Match(input, 0, text.size(), RE2::ANCHOR_START, &match, 1))
      return span_of(text, match);
    // The code point before the candidate may be the boundary's non-word side, even when an
    // earlier match ended with it.
    size_t from = candidate == 0 ? 0 : previous_code_point(text, candidate);
    if (!prefixed_->Match(input, from, text.size(), RE2::UNANCHORED, &match, 1))
      return std::nullopt;
    Span span = span_of(text, match);
    span.begin += code_point_length(text[span.begin]);
    return span;
  }

 private:
  static Span span_of(std::string_view text, re2::StringPiece match) {
    auto begin = static_cast<size_t>(match.data() - text.data());
    return Span{begin, begin + match.size()};
  }

  CandidateScan scan_;
  std::unique_ptr<RE2> plain_;
  std::unique_ptr<RE2> prefixed_;
};

// Alternatives in priority order: at the leftmost start, the first one that matches there wins.
using Pattern = std::vector<Alternative>;
constexpr size_t kMaxAlternatives = 2;

struct RedactionPatterns {
  Pattern url;
  Pattern auth_scheme;
  Pattern secret_value;
};

const RedactionPatterns& redaction_patterns() {
  // Compiled in this order, all three at once; a thread arriving meanwhile waits.
  static const RedactionPatterns* const patterns = [] {
    auto* p = new RedactionPatterns;
    p->url.emplace_back(kUrlText, false, false, next_http);
    p->auth_scheme.emplace_back(kAuthSchemeText, true, true, next_b);
    p->secret_value.emplace_back(kSecretAssignmentText, true, false, any_position);
    p->secret_value.emplace_back(kJsonWebTokenText, true, true, next_eyj);
    return p;
  }();
  return *patterns;
}

const Pattern& pattern_of(RedactionPattern which) {
  const RedactionPatterns& patterns = redaction_patterns();
  switch (which) {
    case RedactionPattern::kUrl:
      return patterns.url;
    case RedactionPattern::kAuthScheme:
      return patterns.auth_scheme;
    case RedactionPattern::kSecretValue:
      break;
  }
  return patterns.secret_value;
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
                           parsed->clear_username();
                           parsed->clear_password();
                           parsed->clear_query();
                           parsed->clear_fragment();
                           out.append(parsed->href());
                         });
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
  text = redact_credentials(std::move(text), AUTH_SCHEME_PATTERN);
  text = redact_credentials(std::move(text), SECRET_VALUE_PATTERN);
  return truncate_log_message(std::move(text));
}

}  // namespace vandrel::logging
