/*
 * Turns capabilities into per-command tables of grants and answers, for each IPC call, whether a
 * command may run for a given window, web view and page. add_capability compiles a capability's
 * label and URL patterns and looks up its permissions in the catalogue. It then appends one
 * CommandEntry per target (local pages, or one remote pattern) to the allowed and denied tables of
 * every command those permissions name. check, covers, page_origins and ipc_pages read those
 * tables under a shared lock, while add_capability appends under an exclusive one. A page is local
 * when its scheme is one of the shell's, or when it lies under the front end's origin and path.
 */
#include "shell/access_control.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vandrel::shell {
namespace {

// Only ASCII lower-case letters and digits count; upper case fails.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// kebab-case: runs of lower-case letters and digits joined by single hyphens.
bool is_kebab(std::string_view text) {
  // Ruling out a leading hyphen means i is at least 1 whenever text[i] is a hyphen, so the text[i
  // - 1] lookback stays in range.
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') {
      if (text[i - 1] == '-') return false;
    } else if (!is_lower_alnum(text[i])) {
      return false;
    }
  }
  return true;
}

// "*" stands for any run of characters (also none and also "/"); everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Backtracks only to the most recent "*": star holds its position and resume the text index it
  // began absorbing from. Example: "a*c" against "abc" matches "a", sets star=1 and resume=1,
  // fails "c" against "b", retries from text index 2 and ends with p == 3, so it is a match.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last "*" absorbs one more text character and the pattern after it is tried again from
      // there.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An empty pattern list matches nothing, so a grant with no window and no web view patterns covers
// no call.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& p) { return p.matches(text); });
}

std::string refusal(std::string_view command, const CallOrigin& origin) {
  return "access refused: command " + std::string(command) + " is not allowed in window \"" +
         origin.window_label + "\" on this page";
}

// Whether a grant covers the page in that window; `local`: the page is a local one.
bool entry_covers(const CommandEntry& entry, const url::Url& page, bool local,
                  const CallOrigin& origin) {
  // A local grant matches only local pages and a remote one only pages its pattern matches. Either
  // the window label or the web view label may supply the label match.
  bool page_matches = entry.local ? local : (entry.remote && entry.remote->matches(page));
  return page_matches && (any_matches(entry.windows, origin.window_label) ||
                          any_matches(entry.webviews, origin.webview_label));
}

}  // namespace

// Splits at every colon: "a:b:c" gives prefix "a:b" and name "c". Empty parts, as in "a::b" or a
// trailing colon, fail is_kebab.
Result<PermissionIdentifier> parse_permission_identifier(std::string_view text) {
  auto invalid = [&] {
    return fail("invalid permission identifier \"" + std::string(text) + "\"");
  };
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    // With colon == npos the length argument is npos, which takes the rest of the text.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 3) return invalid();
  for (auto part : parts) {
    if (!is_kebab(part)) return invalid();
  }
  PermissionIdentifier identifier;
  identifier.name = std::string(parts.back());
  size_t last_colon = text.rfind(':');
  if (last_colon != std::string_view::npos)
    identifier.prefix = std::string(text.substr(0, last_colon));
  return identifier;
}

// The scheme is lower-cased and checked character by character. text_ keeps the pattern as
// written.
Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto invalid = [&](std::string_view why) {
    return fail("invalid URL pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  size_t separator = pattern.find("://");
  if (separator == std::string_view::npos || separator == 0) return invalid("no scheme");
  UrlPattern compiled;
  compiled.text_ = std::string(pattern);
  for (char c : pattern.substr(0, separator)) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!is_lower_alnum(lower) && lower != '+' && lower != '-' && lower != '.')
      return invalid("bad scheme");
    compiled.scheme_.push_back(lower);
  }
  std::string_view rest = pattern.substr(separator + 3);
  // A "?" or "#" anywhere after the scheme separator rejects the pattern, even inside the path.
  if (rest.find_first_of("?#") != std::string_view::npos)
    return invalid("a query or fragment cannot be matched");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  compiled.path_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return invalid("no host");
  if (authority.find('@') != std::string_view::npos) return invalid("user info is not allowed");
  // A host of exactly "*" leaves host_ and port_ unset, which means any host on any port.
  if (authority == "*") return compiled;
  // Partial host wildcards such as "*.app.test" are rejected.
  if (authority.find('*') != std::string_view::npos)
    return invalid("\"*\" may only stand for the whole host");
  // The URL parser normalises the host (case, IDNA, IPv6) and drops a default port.
  std::string origin_text = compiled.scheme_ + "://" + std::string(authority) + "/";
  auto parsed = url::Url::parse(origin_text);
  if (!parsed) return invalid(parsed.error().name());
  // Schemes whose URLs can carry no host are turned away here.
  if (!parsed->host() || parsed->host()->empty()) return invalid("no host");
  compiled.host_ = *parsed->host();
  compiled.port_ = parsed->port();
  return compiled;
}

bool UrlPattern::matches(const url::Url& url) const {
  if (url.scheme() != scheme_) return false;
  if (!url.host()) return false;
  if (host_) {
    if (*url.host() != *host_ || url.port() != port_) return false;
  }
  return glob_match(path_, url.pathname());
}

// Reassembles the URL from the stored parts and returns the parser's origin serialization. It is
// empty for a wildcard host or when the text no longer parses.
std::string UrlPattern::origin_text() const {
  if (!host_) return {};
  std::string text = scheme_;
  text.append("://").append(*host_);
  if (port_) text.append(":").append(std::to_string(*port_));
  text.append("/");
  auto parsed = url::Url::parse(text);
  return parsed ? parsed->origin().ascii_serialization() : std::string();
}

// Joins the stored parts directly without reparsing, which is the form IpcPages::origin_of
// produces for pages.
std::string UrlPattern::page_origin() const {
  if (!host_) return {};
  std::string text = scheme_;
  text.append("://").append(*host_);
  if (port_) text.append(":").append(std::to_string(*port_));
  return text;
}

// Apart from being non-empty, the text is not checked; every character other than "*" is literal.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("an empty label pattern matches no label");
  GlobPattern compiled;
  compiled.text_ = std::string(pattern);
  return compiled;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, text); }

// The builders only append. Patterns and identifiers are validated when the capability is passed
// to add_capability.
Capability& Capability::add_remote_url(std::string pattern) {
  remote_urls.push_back(std::move(pattern));
  return *this;
}

Capability& Capability::add_window(std::string pattern) {
  windows.push_back(std::move(pattern));
  return *this;
}

Capability& Capability::add_webview(std::string pattern) {
  webviews.push_back(std::move(pattern));
  return *this;
}

Capability& Capability::add_permission(std::string identifier) {
  permissions.push_back(std::move(identifier));
  return *this;
}

// The maps are keyed by command, so iterating them yields commands in sorted order. Catalogue,
// schemes and front end are set only by the constructor.
struct AccessControl::State {
  mutable std::shared_mutex mutex;
  PermissionCatalogue catalogue;
  std::vector<std::string> local_schemes;
  std::optional<url::Url> front_end;
  std::map<std::string, std::vector<CommandEntry>> allowed;
  std::map<std::string, std::vector<CommandEntry>> denied;

  // Linear search; the empty prefix selects the program's own manifest.
  const Permission* find_permission(const PermissionIdentifier& id) const {
    for (const auto& manifest : catalogue) {
      if (manifest.prefix != id.prefix) continue;
      for (const auto& permission : manifest.permissions) {
        if (permission.identifier == id.name) return &permission;
      }
    }
    return nullptr;
  }

  // Any URL of a local scheme is local whatever its host or path. Otherwise the page must share
  // the front end's origin and lie under its path.
  bool is_local(const url::Url& url) const {
    if (std::find(local_schemes.begin(), local_schemes.end(), url.scheme()) != local_schemes.end())
      return true;
    if (!front_end || !url::same_origin(url.origin(), front_end->origin())) return false;
    std::string base = front_end->pathname();
    std::string path = url.pathname();
    if (path.compare(0, base.size(), base) != 0) return false;
    // "/app" covers "/app" and "/app/..." but not "/apple".
    return base.ends_with('/') || path.size() == base.size() || path[base.size()] == '/';
  }
};

// State lives behind a unique_ptr so AccessControl can be moved even though its mutex cannot.
AccessControl::AccessControl(PermissionCatalogue catalogue, std::vector<std::string> local_schemes,
                             std::optional<url::Url> front_end)
    : state_(std::make_unique<State>()) {
  state_->catalogue = std::move(catalogue);
  state_->local_schemes = std::move(local_schemes);
  state_->front_end = std::move(front_end);
}

AccessControl::AccessControl(AccessControl&&) noexcept = default;
AccessControl& AccessControl::operator=(AccessControl&&) noexcept = default;
AccessControl::~AccessControl() = default;

Result<void> AccessControl::add_capability(const Capability& capability) {
  auto invalid = [&](const std::string& why) {
    return fail("capability \"" + capability.identifier + "\": " + why);
  };
  if (!is_kebab(capability.identifier)) return invalid("invalid identifier");
  // A capability whose platform list omits "linux" is skipped and reported as success, so it adds
  // nothing.
  if (!capability.platforms.empty() &&
      std::find(capability.platforms.begin(), capability.platforms.end(), "linux") ==
          capability.platforms.end()) {
    return {};
  }

  // Everything is resolved before the tables change, so a failing capability adds nothing.
  CommandEntry scope;
  scope.capability = capability.identifier;
  for (const auto& text : capability.windows) {
    auto pattern = GlobPattern::compile(text);
    if (!pattern) return invalid(pattern.error().text());
    scope.windows.push_back(std::move(*pattern));
  }
  for (const auto& text : capability.webviews) {
    auto pattern = GlobPattern::compile(text);
    if (!pattern) return invalid(pattern.error().text());
    scope.webviews.push_back(std::move(*pattern));
  }
  std::vector<CommandEntry> entries;
  // A capability with local false and no remote URLs yields no entries. Its permissions are still
  // validated, but nothing is granted.
  if (capability.local) {
    entries.push_back(scope);
    entries.back().local = true;
  }
  for (const auto& text : capability.remote_urls) {
    auto pattern = UrlPattern::compile(text);
    if (!pattern) return invalid(pattern.error().text());
    entries.push_back(scope);
    entries.back().remote = std::move(*pattern);
  }

  std::vector<std::string> allowed_commands, denied_commands;
  {
    // Only the catalogue is read here, and this lock is released before the exclusive one below is
    // taken.
    std::shared_lock lock(state_->mutex);
    for (const auto& text : capability.permissions) {
      auto identifier = parse_permission_identifier(text);
      if (!identifier) return invalid(identifier.error().text());
      const Permission* permission = state_->find_permission(*identifier);
      if (!permission) return invalid("unknown permission \"" + text + "\"");
      // A command named by two permissions is appended twice. A check needs only one covering
      // entry, so the duplicate changes no answer.
      allowed_commands.insert(allowed_commands.end(), permission->allowed_commands.begin(),
                              permission->allowed_commands.end());
      denied_commands.insert(denied_commands.end(), permission->denied_commands.begin(),
                             permission->denied_commands.end());
    }
  }

  std::unique_lock lock(state_->mutex);
  for (const auto& command : allowed_commands) {
    // operator[] creates the command's list the first time the command is named.
    auto& table = state_->allowed[command];
    table.insert(table.end(), entries.begin(), entries.end());
  }
  for (const auto& command : denied_commands) {
    auto& table = state_->denied[command];
    table.insert(table.end(), entries.begin(), entries.end());
  }
  return {};
}

std::optional<std::string> AccessControl::check(std::string_view command,
                                                const CallOrigin& origin) const {
  // A page_url that does not parse reaches the overload below as null and is refused.
  auto page = url::Url::parse(origin.page_url);
  return check(command, origin, page ? &*page : nullptr);
}

std::optional<std::string> AccessControl::check(std::string_view command, const CallOrigin& origin,
                                                const url::Url* page) const {
  // Refused before taking the lock.
  if (page == nullptr) return refusal(command, origin);
  std::shared_lock lock(state_->mutex);
  const bool local = state_->is_local(*page);
  auto covers = [&](const CommandEntry& entry) {
    return entry_covers(entry, *page, local, origin);
  };
  auto covered_by = [&](const std::map<std::string, std::vector<CommandEntry>>& table) {
    // The map has no transparent comparator, so the lookup needs a std::string key.
    auto found = table.find(std::string(command));
    return found != table.end() && std::any_of(found->second.begin(), found->second.end(), covers);
  };
  // A deny that covers the call wins over every allow.
  if (covered_by(state_->denied) || !covered_by(state_->allowed)) return refusal(command, origin);
  return std::nullopt;
}

// Denials are ignored: any allowed entry of any command that covers the page and labels is enough.
bool AccessControl::covers(const CallOrigin& origin) const {
  auto page = url::Url::parse(origin.page_url);
  if (!page) return false;
  std::shared_lock lock(state_->mutex);
  const bool local = state_->is_local(*page);
  for (const auto& [command, entries] : state_->allowed) {
    for (const CommandEntry& entry : entries) {
      if (entry_covers(entry, *page, local, origin)) return true;
    }
  }
  return false;
}

// The entries are copied while the lock is held, so later add_capability calls leave the returned
// list unchanged.
std::vector<ResolvedCommand> AccessControl::resolved_commands() const {
  std::shared_lock lock(state_->mutex);
  std::vector<ResolvedCommand> result;
  for (const auto& [command, entries] : state_->allowed) result.push_back({command, entries});
  return result;
}

std::vector<ResolvedCommand> AccessControl::denied_commands() const {
  std::shared_lock lock(state_->mutex);
  std::vector<ResolvedCommand> result;
  for (const auto& [command, entries] : state_->denied) result.push_back({command, entries});
  return result;
}

// An unknown command gives an empty list. Origins reached through several entries appear once
// after the sort and unique below.
std::vector<std::string> AccessControl::page_origins(std::string_view command) const {
  std::shared_lock lock(state_->mutex);
  std::vector<std::string> origins;
  auto found = state_->allowed.find(std::string(command));
  if (found == state_->allowed.end()) return origins;
  for (const CommandEntry& entry : found->second) {
    if (entry.local) {
      if (state_->front_end) origins.push_back(state_->front_end->origin().ascii_serialization());
      for (const auto& scheme : state_->local_schemes) origins.push_back(scheme + "://localhost");
    } else if (entry.remote) {
      if (auto origin = entry.remote->origin_text(); !origin.empty()) origins.push_back(origin);
    }
  }
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  return origins;
}

bool AccessControl::is_local_page(const url::Url& url) const {
  std::shared_lock lock(state_->mutex);
  return state_->is_local(url);
}

IpcPages AccessControl::ipc_pages(std::string_view window_label,
                                  std::string_view webview_label) const {
  std::shared_lock lock(state_->mutex);
  IpcPages pages;
  for (const auto& [command, entries] : state_->allowed) {
    for (const CommandEntry& entry : entries) {
      if (!any_matches(entry.windows, window_label) && !any_matches(entry.webviews, webview_label))
        continue;
      if (entry.local) {
        if (state_->front_end) pages.origins.push_back(IpcPages::origin_of(*state_->front_end));
        pages.schemes.insert(pages.schemes.end(), state_->local_schemes.begin(),
                             state_->local_schemes.end());
      } else if (entry.remote) {
        std::string origin = entry.remote->page_origin();
        if (origin.empty()) {
          pages.schemes.push_back(entry.remote->scheme());
        } else {
          pages.origins.push_back(std::move(origin));
        }
      }
    }
  }
  for (auto* list : {&pages.origins, &pages.schemes}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return pages;
}

// A page is covered if its scheme is listed. Otherwise its origin must be listed, and a host-less
// page can match only by scheme.
bool IpcPages::covers(const url::Url& page) const {
  if (std::find(schemes.begin(), schemes.end(), page.scheme()) != schemes.end()) return true;
  const std::string origin = origin_of(page);
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// The port is appended only when the parser reports one, which matches the form page_origin
// builds.
std::string IpcPages::origin_of(const url::Url& page) {
  if (!page.host()) return {};
  std::string origin(page.scheme());
  origin.append("://").append(*page.host());
  if (page.port()) origin.append(":").append(std::to_string(*page.port()));
  return origin;
}

}  // namespace vandrel::shell
