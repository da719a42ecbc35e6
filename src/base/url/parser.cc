/*
 * Runs the URL Standard's basic URL parser as one state machine over the input, after outer C0
 * controls and spaces are trimmed and tabs and newlines removed. Each pass reads one byte c at p
 * (or kEof) and acts for the current state. A state may step p back so that another state reads
 * the same byte, and the loop's ++p then moves on. The authority, host, path, opaque path, query
 * and fragment states take whole runs of bytes at once and leave p on the last byte they used.
 * Relative input copies parts of base, and any failure returns a ParseError with its kind.
 */
#include "base/url/parser.h"

#include <string>

#include "base/url/host.h"
#include "base/url/percent_encoding.h"

namespace vandrel::url {

namespace {

constexpr int kEof = -1;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c); }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Dot segments are recognised after percent-encoding, so "%2E" and "%2e" count in any letter case.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The code points that end the authority (so the host and port) and each path segment.
bool is_delimiter(char c, bool special) {
  return c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

// The number of path segments that `rest` (from a segment's end on) may still add, plus one.
size_t count_segments(std::string_view rest, bool special) {
  size_t count = 1;
  for (char c : rest) {
    if (c == '?' || c == '#') break;
    if (c == '/' || (special && c == '\\')) ++count;
  }
  return count;
}

bool is_trimmed_byte(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

Unexpected<ParseError> failure(ParseErrorKind kind) {
  return Unexpected<ParseError>(ParseError{kind});
}

}  // namespace

Expected<Url, ParseError> Parser::run(std::string_view raw_input, const Url* base) {
  // Leading and trailing C0 control or space removed, then every tab and newline.
  size_t begin = 0;
  size_t end = raw_input.size();
  while (begin < end && is_trimmed_byte(raw_input[begin])) ++begin;
  while (end > begin && is_trimmed_byte(raw_input[end - 1])) --end;
  std::string_view input = raw_input.substr(begin, end - begin);
  std::string stripped;
  // A copy is made only when a tab or newline is found, and stripped lives in this scope so that
  // input may view it.
  for (char c : input) {
    if (is_tab_or_newline(c)) {
      stripped.reserve(input.size());
      for (char d : input) {
        if (!is_tab_or_newline(d)) stripped.push_back(d);
      }
      input = stripped;
      break;
    }
  }

  Url url;
  bool special = false;
  State state = State::kSchemeStart;
  std::string buffer;

  // "Shorten a URL's path": a file URL's lone normalized Windows drive letter stays.
  auto is_file = [&] { return url.scheme_ == "file"; };
  auto shorten_path = [&] {
    if (is_file() && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) url.path_.pop_back();
  };

  // p is signed so that a state at position 0 can step back to -1 and the loop's ++p bring it back
  // to 0.
  const ptrdiff_t n = static_cast<ptrdiff_t>(input.size());
  ptrdiff_t p = 0;
  while (true) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    // The code points after c (empty at EOF).
    auto remaining = [&] { return p < n ? input.substr(p + 1) : std::string_view(); };
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          // file is tested before special so that it gets its own states. A special scheme
          // matching base's scheme may still be relative, as "http:foo" is with an http base.
          if (is_file()) {
            state = State::kFile;
          } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path_.emplace();
            state = State::kOpaquePath;
          }
        } else {
          // A byte that cannot be in a scheme, or EOF before a ':', restarts the parse from the
          // first byte with no scheme: p = -1 becomes 0 after ++p.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return failure(ParseErrorKind::kRelativeUrlWithoutBase);
        // Against a base with an opaque path only a fragment can be relative. Both ways into this
        // state rewind p, so c here is the input's first byte.
        if (base->opaque_path_ && c != '#') {
          return failure(ParseErrorKind::kRelativeUrlWithOpaqueBase);
        }
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::kFragment;
        } else if (base->scheme_ != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // A second slash starts a new authority, and special URLs also take '\\'; anything else
        // keeps base's authority and starts the path over.
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Missing slashes are tolerated: the state moves on either way, and the second '/' is
        // skipped here only when both are present.
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority: {
        // The state machine takes the authority up to its end ("/", "?", "#", "\\" for special
        // URLs, or EOF) in one step: the user info runs to the last "@" (an earlier "@" in it is
        // "%40"; its first ":" starts the password), the host starts after that "@".
        ptrdiff_t stop = p;
        while (stop < n && !is_delimiter(input[stop], special)) ++stop;
        // In "a:b:c@d@host" the username is "a", the password is the percent-encoded "b:c@d", and
        // the host starts after the last '@'.
        const std::string_view authority = input.substr(p, stop - p);
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
          if (at + 1 == authority.size()) return failure(ParseErrorKind::kInvalidCredentials);
          const std::string_view userinfo = authority.substr(0, at);
          const size_t colon = userinfo.find(':');
          percent_encode_append(url.username_, userinfo.substr(0, colon), EncodeSet::kUserinfo);
          if (colon != std::string_view::npos) {
            percent_encode_append(url.password_, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
          }
          // p is left on the last '@', or one before the authority, so that ++p starts kHost at
          // the host.
          p += static_cast<ptrdiff_t>(at);
        } else {
          --p;
        }
        state = State::kHost;
        break;
      }

      case State::kHost: {
        // The host text at once: up to a ":" outside brackets, or the authority's end.
        ptrdiff_t stop = p;
        bool inside_brackets = false;
        while (stop < n) {
          const char h = input[stop];
          if ((h == ':' && !inside_brackets) || is_delimiter(h, special)) break;
          // Brackets are tracked so that the ':'s inside an IPv6 address do not end the host.
          if (h == '[') inside_brackets = true;
          if (h == ']') inside_brackets = false;
          ++stop;
        }
        const std::string_view host_text = input.substr(p, stop - p);
        const bool port_follows = stop < n && input[stop] == ':';
        if (host_text.empty() && (port_follows || special)) {
          return failure(ParseErrorKind::kEmptyHost);
        }
        auto host = parse_host(host_text, !special);
        if (!host) return failure(host.error());
        url.host_ = std::move(*host);
        // With a port, p lands on the ':' and kPort starts after it; otherwise p is one before the
        // delimiter or EOF that kPathStart reads.
        if (port_follows) {
          state = State::kPort;
          p = stop;
        } else {
          state = State::kPathStart;
          p = stop - 1;
        }
        break;
      }

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return failure(ParseErrorKind::kInvalidPort);
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return failure(ParseErrorKind::kInvalidPort);
        }
        break;

      case State::kFile:
        url.scheme_ = "file";
        special = true;
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            // Input that starts with a drive letter, as in "C:/x", replaces base's whole path;
            // other input drops only its last segment.
            if (!starts_with_windows_drive_letter(input.substr(p))) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(input.substr(p)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer stays: it is the path's first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host_.emplace();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return failure(host.error());
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // "/a/.." ends with the path [""], that is "/"; "/a/../b" gives ["b"] and "/a/." gives
          // ["a", ""]. A dot segment followed by a slash adds nothing.
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            if (is_file() && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            // The first push reserves room for the segments the rest of the path can still add, so
            // later pushes do not reallocate.
            if (url.path_.capacity() == 0) {
              url.path_.reserve(count_segments(input.substr(p), special));
            }
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::kFragment;
          }
        } else {
          // The rest of the segment at once.
          ptrdiff_t stop = p + 1;
          while (stop < n && !is_delimiter(input[stop], special)) ++stop;
          percent_encode_append(buffer, input.substr(p, stop - p), EncodeSet::kPath);
          p = stop - 1;
        }
        break;

      case State::kOpaquePath:
        if (c == '?' || c == '#') {
          // Spaces before the query or fragment are dropped (as the WPT data of 2025 expects).
          std::string& path = *url.opaque_path_;
          while (!path.empty() && path.back() == ' ') path.pop_back();
          if (c == '?') {
            url.query_.emplace();
            state = State::kQuery;
          } else {
            url.fragment_.emplace();
            state = State::kFragment;
          }
        } else if (c != kEof) {
          // The run goes to the next '?' or '#', since '/' has no meaning in an opaque path.
          ptrdiff_t stop = p + 1;
          while (stop < n && input[stop] != '?' && input[stop] != '#') ++stop;
          percent_encode_append(*url.opaque_path_, input.substr(p, stop - p),
                                EncodeSet::kC0Control);
          p = stop - 1;
        }
        break;

      case State::kQuery: {
        // The rest of the query at once, up to "#".
        size_t stop = input.find('#', static_cast<size_t>(p));
        if (stop == std::string_view::npos) stop = input.size();
        percent_encode_append(*url.query_, input.substr(p, stop - p),
                              special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        // When a '#' follows, p is left on it so that the loop's ++p starts the fragment after it;
        // at the end of input, p = n ends the loop with no EOF pass.
        p = static_cast<ptrdiff_t>(stop);
        if (p < n) {
          url.fragment_.emplace();
          state = State::kFragment;
        }
        break;
      }

      case State::kFragment:
        if (c != kEof) {
          percent_encode_append(*url.fragment_, input.substr(p), EncodeSet::kFragment);
          p = n;
        }
        break;
    }
    // After a pass at EOF the loop stops unless the state stepped p back, in which case the next
    // state reads EOF too; states that set p to n stop without reading EOF.
    if (p >= n) break;
    ++p;
  }
  url.reserialize();
  return url;
}

}  // namespace vandrel::url
