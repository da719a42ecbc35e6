#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/url/url.h"

namespace vandrel::shell {

// A permission as a capability names it: "allow-record-diagnostic" (the program's own manifest)
// or "notification:allow-notify" (a component's or the core's manifest, before the colon).
struct PermissionIdentifier {
  std::string prefix;  // empty for the program's own manifest
  std::string name;
  std::string text() const { return prefix.empty() ? name : prefix + ":" + name; }
};

// parse_permission_identifier: kebab-case names, an optional "prefix:" (itself "a" or "a:b").
Result<PermissionIdentifier> parse_permission_identifier(std::string_view text);

struct Permission {
  std::string identifier;  // without the manifest prefix
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::string description;
};

// The permissions of one manifest; `prefix` is "" for the program's own.
struct PermissionManifest {
  std::string prefix;
  std::vector<Permission> permissions;
};

using PermissionCatalogue = std::vector<PermissionManifest>;

// A URL pattern, matched component by component: scheme, host and port exactly, the path with
// "*" standing for any run of characters; any query and fragment. Never a raw prefix test.
class UrlPattern {
 public:
  // compile_url_pattern
  static Result<UrlPattern> compile(std::string_view pattern);
  bool matches(const url::Url& url) const;
  const std::string& text() const { return text_; }
  // The one origin the pattern's pages have ("https://host", with ":port" when it is not the
  // scheme's default); empty when it names any host.
  std::string origin_text() const;
  // The same as the URL parser writes it, for every scheme ("vandrel-start://localhost").
  std::string page_origin() const;
  const std::string& scheme() const { return scheme_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;  // absent: any host ("https://*/...")
  std::optional<uint16_t> port_;     // absent: the scheme's default port
  std::string path_;
};

// A label pattern: "*" stands for any run of characters, everything else matches itself.
class GlobPattern {
 public:
  // compile_glob_pattern
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                    // pages served by the shell's schemes / front end
  std::vector<std::string> remote_urls;  // URL patterns
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // webview label patterns
  std::vector<std::string> permissions;  // permission identifiers
  std::vector<std::string> platforms;    // empty: every platform

  // add_capability_target / add_capability_permission, as the builder of a runtime capability.
  Capability& add_remote_url(std::string pattern);
  Capability& add_window(std::string pattern);
  Capability& add_webview(std::string pattern);
  Capability& add_permission(std::string identifier);
};

// Where an IPC call comes from.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  std::string page_url;
};

// The pages of a window that some grant covers, as origins and whole schemes: a superset of what
// the access check admits there (paths, denials and the command aside), cheap enough for the web
// process to tell at each document's start whether it gets the IPC global at all. The access
// check stays the authority over every call.
struct IpcPages {
  // Scheme, "://", host and ":" with the port when it is not the scheme's default, as the URL
  // parser writes them ("https://app.example.test", "vandrel-ipc-test://localhost").
  std::vector<std::string> origins;
  std::vector<std::string> schemes;  // every page of these schemes ("vandrel-start")

  bool covers(const url::Url& page) const;
  // `page`'s entry in `origins`: empty when it has no host.
  static std::string origin_of(const url::Url& page);
};

// One resolved grant of a command.
struct CommandEntry {
  bool local = false;                // for local pages
  std::optional<UrlPattern> remote;  // for remote pages matching this pattern
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::string capability;
};

struct ResolvedCommand {
  std::string command;
  std::vector<CommandEntry> entries;
};

// The table of allowed and denied commands, checked on every IPC call. Thread-safe.
class AccessControl {
 public:
  // `local_schemes`: the shell's own URI schemes; `front_end`: pages under it are local too.
  AccessControl(PermissionCatalogue catalogue, std::vector<std::string> local_schemes,
                std::optional<url::Url> front_end);
  AccessControl(AccessControl&&) noexcept;
  AccessControl& operator=(AccessControl&&) noexcept;
  ~AccessControl();

  // resolve_access_control: merges a capability at once. A permission that no manifest defines
  // is an error (the platform stops the process on it).
  Result<void> add_capability(const Capability& capability);

  // The check for every IPC call: empty when allowed, else the refusal text.
  std::optional<std::string> check(std::string_view command, const CallOrigin& origin) const;
  // The same with the page's URL parsed already, null when it is no URL (`origin.page_url` is
  // not read).
  std::optional<std::string> check(std::string_view command, const CallOrigin& origin,
                                   const url::Url* page) const;

  // Whether some capability grants anything at all to the page at `origin.page_url` in that
  // window: what a page must have to do more than its IPC calls (to download, for one).
  bool covers(const CallOrigin& origin) const;

  // The allowed and the denied commands, each with the grants that name it, sorted by command.
  std::vector<ResolvedCommand> resolved_commands() const;
  std::vector<ResolvedCommand> denied_commands() const;
  bool is_local_page(const url::Url& url) const;
  // The pages that some grant covers in the window and web view of these labels, sorted, each
  // once.
  IpcPages ipc_pages(std::string_view window_label, std::string_view webview_label) const;
  // The origins of the pages that some grant of `command` covers, in any window: the front
  // end's and each local scheme's (served under the host "localhost") for local grants, the
  // pattern's for remote ones; patterns for any host add none. Sorted, each once.
  std::vector<std::string> page_origins(std::string_view command) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vandrel::shell
