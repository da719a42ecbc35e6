/*
 * Tests the start page scheme handler from make_start_page_handler. Whatever the request, it
 * answers exactly once: status 200, fixed headers including start_page_csp(), and one HTML page
 * whose placeholders are filled with the mark SVG, the start-page script and the hosted URL. The
 * helpers call the handler with a responder that collects every response, and home_argument reads
 * the hosted URL back out of the page's resolveTarget call. Further tests check that the URL
 * getter runs on each request, that unusual URLs stay one JSON string literal, and that a home
 * which could close the script tag panics before anything is sent.
 */
#include "start_page/start_page.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/panic/panic.h"
#include "start_page_assets.h"

namespace vandrel::start_page {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The root request shared by serve_one and the per-request test.
const shell::SchemeRequest kRootRequest = {
    .uri = std::string(kStartPageRoot), .method = "GET", .webview_label = "main"};

// A failed parse becomes a test failure that names the offending text.
url::Url parse_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Every response the handler gave to one request, as the responder saw them.
std::vector<shell::SchemeResponse> serve(const shell::SchemeHandler& handler,
                                         const shell::SchemeRequest& request) {
  // Responses are kept in the order sent, so a handler that answered twice or not at all shows up
  // in the size.
  std::vector<shell::SchemeResponse> sent;
  handler(shell::App(), request,
          shell::SchemeResponder([&](shell::SchemeResponse r) { sent.push_back(std::move(r)); }));
  return sent;
}

// The URL is captured by value, so the getter returns it on every call.
shell::SchemeResponse serve_one(const url::Url& hosted) {
  auto sent = serve(make_start_page_handler([hosted] { return hosted; }), kRootRequest);
  EXPECT_EQ(sent.size(), 1u);
  // Returning an empty response when nothing came keeps callers from reading past an empty vector
  // after the size check fails.
  return sent.empty() ? shell::SchemeResponse{} : sent.front();
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Each search restarts one past the last hit, so overlapping hits count: "aa" in "aaa" gives 2.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The JavaScript string literal that the page's start-up passes to resolveTarget, decoded as the
// JSON string it must be.
std::string home_argument(const std::string& page) {
  // rfind takes the last occurrence of resolveTarget( in the page.
  size_t at = page.rfind("resolveTarget(");
  if (at == std::string::npos) return "<no resolveTarget call>";
  size_t begin = at + std::string_view("resolveTarget(").size();
  if (page[begin] != '"') return "<no string literal>";
  // Scans to the closing quote, skipping each backslash together with the character it escapes, so
  // \" does not end the literal; with no closing quote, end runs to the page size and the parse
  // below fails.
  size_t end = begin + 1;
  while (end < page.size() && page[end] != '"') end += page[end] == '\\' ? 2 : 1;
  // Text that is not a valid JSON string ends in the "<not a JSON string>" result below.
  auto value = json::Value::parse(page.substr(begin, end + 1 - begin), nullptr, false);
  return value.is_string() ? value.get<std::string>() : "<not a JSON string>";
}

// Path, query and method are all ignored, even when empty; each case must return the root page
// byte for byte.
TEST(StartPageResponse, EveryRequestGetsTheSamePage) {
  const url::Url hosted = parse_url("https://workspace.vandrel.example/");
  const auto handler = make_start_page_handler([hosted] { return hosted; });
  const Headers expected_headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", std::string(start_page_csp())},
  };
  // Taken from a separate handler call with the same URL, so equality also shows the page depends
  // only on the hosted URL.
  const std::string page = serve_one(hosted).body;

  struct Case {
    std::string uri;
    std::string method;
  };
  const Case cases[] = {
      {"vandrel-start://localhost/?to=https%3A%2F%2Fworkspace.vandrel.example%2Fdocs", "GET"},
      {"vandrel-start://localhost/favicon.ico", "GET"},
      {"vandrel-start://localhost/names/nothing?other=1", "POST"},
      {"vandrel-start://localhost/", "HEAD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    auto sent = serve(handler, {.uri = c.uri, .method = c.method, .webview_label = "main"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(sent[0].headers, expected_headers);
    EXPECT_EQ(sent[0].body, page);
  }
}

// Pins the exact policy text, so any change to the policy must be mirrored here.
TEST(StartPageResponse, ContentSecurityPolicy) {
  EXPECT_EQ(start_page_csp(),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "img-src data:; connect-src https: http: ipc:; base-uri 'none'; form-action 'none'");
}

TEST(StartPageResponse, FillsEveryPlaceholder) {
  const std::string page = serve_one(parse_url("https://workspace.vandrel.example/")).body;
  // No __VANDREL_ token may survive filling.
  EXPECT_EQ(page.find("__VANDREL_"), std::string::npos);
  // The mark appears once, directly before the vandrel label.
  EXPECT_EQ(count(page, assets::mark_svg), 1u);
  EXPECT_NE(page.find(std::string(">") + std::string(assets::mark_svg) + "<span>vandrel</span>"),
            std::string::npos);
  // The script asset is inlined right after an opening module script tag.
  EXPECT_NE(page.find("<script type=\"module\">\n" + std::string(assets::start_page_js)),
            std::string::npos);
  EXPECT_EQ(home_argument(page), "https://workspace.vandrel.example/");
}

TEST(StartPageResponse, HomeIsOneStringLiteral) {
  struct Case {
    std::string hosted;
    std::string href_part;  // what makes the case: it must survive in the href
  };
  // The cases cover a port and path, backslashes and a fragment that need escaping in a JS string,
  // a non-ASCII host that href gives in punycode, and placeholder names inside the URL itself.
  const Case cases[] = {
      {"https://workspace.vandrel.example:8443/app/", ":8443/app/"},
      {"https://workspace.vandrel.example/?q=a\\b#x\\y", "a\\b#x\\y"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva"},
      // Filled last, the home URL is not searched for the other placeholders.
      {"https://workspace.vandrel.example/__VANDREL_MARK__/__VANDREL_HOME__", "__VANDREL_HOME__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosted);
    const url::Url hosted = parse_url(c.hosted);
    // Checks the fixture first, so a later failure is about the page and not about URL parsing.
    ASSERT_NE(hosted.href().find(c.href_part), std::string::npos) << hosted.href();
    EXPECT_EQ(home_argument(serve_one(hosted).body), hosted.href());
  }
}

TEST(StartPageResponse, ReadsTheHostedUrlForEveryRequest) {
  const std::vector<url::Url> hosted = {parse_url("https://one.example/"),
                                        parse_url("https://two.example/")};
  size_t calls = 0;
  // calls counts getter calls, and the modulo alternates between the two URLs, so each request
  // sees the next URL only if the getter is called again.
  const auto handler = make_start_page_handler([&] { return hosted[calls++ % hosted.size()]; });
  for (const url::Url& expected : hosted) {
    auto sent = serve(handler, kRootRequest);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(home_argument(sent[0].body), expected.href());
  }
}

TEST(StartPageResponse, HomeThatWouldEndTheScriptIsFatal) {
  // The href contains </script>, which would close the inline script if written into the page.
  const url::Url hosted = parse_url("x:</script><script>alert(1)</script>");
  const auto handler = make_start_page_handler([hosted] { return hosted; });
  size_t responses = 0;
  // A no-op hook is in place only around this call; take_panic_hook removes it again.
  panic::install_panic_hook([](const panic::PanicInfo&) {});
  EXPECT_THROW(handler(shell::App(), kRootRequest,
                       shell::SchemeResponder([&](shell::SchemeResponse) { ++responses; })),
               panic::PanicUnwind);
  panic::take_panic_hook();
  // The panic must come before any response reaches the responder.
  EXPECT_EQ(responses, 0u);
}

}  // namespace
}  // namespace vandrel::start_page
