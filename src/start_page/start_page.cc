/*
 * Builds the start scheme's one HTML page and the HTTP response that carries it.
 * start_page_response fills the bundled page template in three text passes: the mark SVG, then the
 * start script, then the JSON-quoted hosted URL. It wraps the page in a 200 response whose
 * Content-Security-Policy comes from start_page_csp, which builds the policy once and keeps it in
 * a function-local static. Header names and values are checked before they are added. A failure in
 * quoting or in the headers panics instead of answering. make_start_page_handler keeps the URL
 * source in a closure, so the URL is asked for on every request.
 */
#include "start_page/start_page.h"

#include <array>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/panic/panic.h"
#include "start_page_assets.h"

namespace vandrel::start_page {
namespace {

constexpr std::string_view kMarkPlaceholder = "__VANDREL_MARK__";
constexpr std::string_view kScriptPlaceholder = "__VANDREL_START_SCRIPT__";
constexpr std::string_view kHomePlaceholder = "__VANDREL_HOME__";

// Joins the seven directives with "; " between them. connect-src gets kPageIpcOrigin appended only
// when it is non-empty, so with the empty origin from the header it stays "connect-src https:
// http: ipc:".
std::string build_csp() {
  std::string connect_src = "connect-src https: http: ipc:";
  if (!kPageIpcOrigin.empty()) {
    connect_src += ' ';
    connect_src += kPageIpcOrigin;
  }
  // The array holds views, and one of them points into connect_src, which lives until the function
  // returns, so the views stay valid through the join.
  const std::array<std::string_view, 7> directives = {
      "default-src 'none'",
      "script-src 'unsafe-inline'",
      "style-src 'unsafe-inline'",
      "img-src data:",
      connect_src,
      "base-uri 'none'",
      "form-action 'none'",
  };
  std::string csp;
  for (std::string_view directive : directives) {
    if (!csp.empty()) csp += "; ";
    csp += directive;
  }
  return csp;
}

// Replaces every non-overlapping match, scanning left to right and resuming just past each match,
// so inserted text is never searched again in this pass. For example, text "aXbX" with from "X"
// and to "12" gives "a12b12".
std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  out.append(text, start);
  return out;
}

// The home URL stands as a string literal in the page's inline script, where a "<" could open
// "</script" and end the script early.
Result<std::string> quote_home(const url::Url& hosted) {
  // The result is the URL with its quotes and escapes, ready to stand as a string literal in the
  // script.
  std::string home = json::write_json_string(hosted.href());
  // A "<" is refused rather than escaped, and start_page_response panics on the failure.
  if (home.find('<') != std::string::npos) return fail("the URL would end the page's script");
  return home;
}

// Letters, digits and the listed symbols are the only characters allowed in a header name, so
// space, ':' and control characters are refused.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Nothing is added unless the name is non-empty and made only of token characters, and the value
// has no CR, LF or NUL, which could split or cut the header line.
Result<void> add_response_header(shell::SchemeResponse& response, std::string_view name,
                                 std::string_view value) {
  if (name.empty()) return fail("empty header name");
  for (char c : name) {
    if (!is_token_char(c)) return fail("invalid header name " + std::string(name));
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return fail("invalid value of " + std::string(name));
  }
  response.headers.emplace_back(name, value);
  return {};
}

// The three header names and two of the values are fixed text, so only the built CSP value could
// fail the checks. The body is set only after every header is in.
Result<shell::SchemeResponse> build_response(std::string page) {
  shell::SchemeResponse response;
  response.status = 200;
  // start_page_csp returns a view of the static string, so the pair stays valid for the whole
  // loop.
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", start_page_csp()}}) {
    if (auto added = add_response_header(response, name, value); !added) {
      return std::unexpected(added.error());
    }
  }
  response.body = std::move(page);
  return response;
}

}  // namespace

std::string_view start_page_csp() {
  // Built on the first call, with C++ static initialization making that step thread-safe. Every
  // later call returns a view of the same string.
  static const std::string csp = build_csp();
  return csp;
}

void start_page_response(const HostedUrlSource& hosted_url, const shell::App&,
                         const shell::SchemeRequest&, shell::SchemeResponder responder) {
  // Asked for on each request, so a change to the hosted URL shows on the next load of the page.
  const url::Url hosted = hosted_url();
  auto home = quote_home(hosted);
  if (!home) panic::panic("serializable hosted URL: " + home.error().text());

  // The home URL goes in last, so that no later pass searches its outside text for a placeholder.
  std::string page = replace_text(assets::start_page_html, kMarkPlaceholder, assets::mark_svg);
  // Each pass searches the whole output of the previous one, so this pass also searches the
  // inserted SVG, and the home pass below also searches the inserted script.
  page = replace_text(page, kScriptPlaceholder, assets::start_page_js);
  page = replace_text(page, kHomePlaceholder, *home);

  // The response builder moves the page into the body only after every header passed its checks.
  auto response = build_response(std::move(page));
  if (!response) panic::panic("valid start page response: " + response.error().text());
  responder.respond(std::move(*response));
}

// The URL source moves into the closure, and each call forwards the app, the request and the
// responder to start_page_response.
shell::SchemeHandler make_start_page_handler(HostedUrlSource hosted_url) {
  return [hosted_url = std::move(hosted_url)](const shell::App& app,
                                              const shell::SchemeRequest& request,
                                              shell::SchemeResponder responder) {
    start_page_response(hosted_url, app, request, std::move(responder));
  };
}

}  // namespace vandrel::start_page
