// Page IPC in the real engine: which documents get the IPC global and which scripts, and what
// the UI process makes of what a page sends. Two origins on one custom scheme: the page's
// ("localhost", which the capability covers) and another ("other").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/url/url.h"
#include "eventually.h"
#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/gtk/webview_ipc.h"
#include "shell/window_core.h"
#include "web_extension_module.h"
#include "web_processes.h"
#include "webview_scenario.h"

namespace vandrel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pages under kHome match the capability's kHome + "*" URL pattern; kOther pages are covered only
// once a test adds a capability for them.
constexpr char kScheme[] = "vandrel-ipc-test";
constexpr char kHome[] = "vandrel-ipc-test://localhost/";
constexpr char kOther[] = "vandrel-ipc-test://other/";

// What a page's document saw, written into its title by `report(...)`.
constexpr char kReport[] =
    "<script>function report(value) { document.title = JSON.stringify(value); }</script>";

// One handler call as the handler received it, including the window label and the page URL the
// shell attributed the call to.
struct Call {
  std::string command;
  json::Value arguments;
  std::string window;
  std::string page_url;
};

// An application on the GTK backend that serves `pages` (by URL) on the test scheme and records
// every call that reaches its command handler.
class PageIpc : public ::testing::Test {
 protected:
  // Stores the pages and sets up the permissions. A one-entry catalogue lets only the probe
  // command through. One capability grants it to window "main" on kHome pages. A backend error is
  // passed straight back. A later call replaces pages_ but leaves calls_ as it is.
  Result<App> build(std::map<std::string, std::string> pages) {
    pages_ = std::move(pages);
    auto backend = gtk::create_gtk_backend();
    if (!backend) return std::unexpected(backend.error());
    ApplicationContext context;
    context.permission_authority.catalogue = {
        PermissionManifest{.prefix = "",
                           .permissions = {Permission{.identifier = "allow-probe",
                                                      .allowed_commands = {"probe"},
                                                      .denied_commands = {},
                                                      .description = {}}}}};
    Capability capability;
    capability.identifier = "test-ipc";
    capability.add_remote_url(std::string(kHome) + "*")
        .add_window("main")
        .add_permission("allow-probe");
    context.shell_config.capabilities = {capability};
    Builder builder;
    builder.register_custom_protocol(
        kScheme, [this](const App&, const SchemeRequest& request, SchemeResponder responder) {
          // The query and fragment are cut off before lookup, so "page?before" and "page?after"
          // serve the same page; an unknown URL gets a 404 with an empty body.
          std::string uri = request.uri.substr(0, request.uri.find_first_of("?#"));
          auto found = pages_.find(uri);
          responder.respond({.status = found == pages_.end() ? 404 : 200,
                             .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                             .body = found == pages_.end() ? "" : found->second});
        });
    builder.invoke_handler(
        [this](const App&, const InvokeRequest& request) -> std::optional<InvokeReply> {
          // Only probe is handled and recorded; any other command gets nullopt from here.
          if (request.command != "probe") return std::nullopt;
          {
            // The handler appends while calls() reads from the test's thread, so both take the
            // lock.
            std::lock_guard lock(mutex_);
            calls_.push_back(
                {request.command, request.arguments, request.window_label, request.page_url});
          }
          // The call is recorded before the throw, so the failing call still counts among the
          // handler's calls.
          if (request.arguments.contains("throw")) throw std::runtime_error("handler broke");
          // The reply echoes the arguments and the page URL the shell judged the call by; tests
          // read r.page to see which document a call counted as.
          return json::Value{{"echo", request.arguments}, {"page", request.page_url}};
        });
    return builder.build(*backend, std::move(context));
  }

  // Returns a copy taken under the lock.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::map<std::string, std::string> pages_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

using test::eventually;

// The title of `label` once its page has reported (a title starting with "[" or "{").
json::Value reported(const App& app, const std::string& label, int seconds = 30) {
  std::string title;
  eventually(
      [&] {
        title = test::page_title(app, label);
        return title.starts_with("[") || title.starts_with("{");
      },
      seconds);
  // eventually's result is ignored, so when the deadline passes, the last title read is parsed
  // anyway.
  return json::Value::parse(title, nullptr, false);
}

Result<WebviewWindow> open_main(const App& app, const std::string& url,
                                std::vector<std::string> scripts = {}) {
  // Only the label "main" is named by the test capability, so only this window's pages can be
  // granted probe.
  auto attributes = new_window_attributes("main", url);
  attributes.initialization_scripts = std::move(scripts);
  return build_webview_window(app, std::move(attributes));
}

TEST_F(PageIpc, MalformedCallsAreAnsweredWithErrorsAndTheShellCarriesOn) {
  // Each attempt is wrapped so that a synchronous throw becomes the rejection "threw <name>";
  // allSettled keeps the attempts' order, so result i answers attempt i.
  const std::string page = std::string(kReport) + R"(<script>
    const ipc = window.__VANDREL_IPC__;
    const cyclic = {}; cyclic.self = cyclic;
    const attempts = [
      () => window.webkit.messageHandlers.vandrelIpc.postMessage('{"key":1,"command":"x"}'),
      () => ipc.invoke(5),
      () => ipc.invoke('probe', 5),
      () => ipc.invoke('probe', [1, 2]),
      () => ipc.invoke('probe', 'x'),
      () => ipc.invoke('probe', null),
      () => ipc.invoke('probe', cyclic),
      () => ipc.invoke('probe', {big: 'x'.repeat(1100000)}),
      () => ipc.invoke('p'.repeat(1100000)),
      () => ipc.invoke('probe', {throw: true}),
      () => ipc.invoke('nobody'),
      () => ipc.invoke('probe\u0000x', {n: 0}),
      () => ipc.invoke('probe\ud800', {n: 0}),
      () => ipc.invoke('probe', {n: 1}),
    ];
    Promise.allSettled(attempts.map((a) => {
      try { return a(); } catch (e) { return Promise.reject('threw ' + e.name); }
    })).then((rs) => report(rs.map((r) => r.status === 'fulfilled' ? r.value : String(r.reason))));
  </script>)";
  auto app = build({{std::string(kHome) + "malformed", page}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value results;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "malformed"));
    results = reported(a, "main");
  });
  // Shared prefix of the four errors for arguments that are not a map: a number, an array, a
  // string and null.
  const std::string arguments = "invalid argument \"arguments\" of command probe: invalid type: ";
  const std::string url = std::string(kHome) + "malformed";
  // Both 1100000-character payloads exceed the 1048576-byte limit, one in the arguments and one in
  // the command name. The 'nobody' call is refused by permission, not by the handler.
  EXPECT_EQ(
      results,
      json::Value::array(
          {"threw TypeError", "invoke: the command must be a string",
           arguments + "number, expected a map of named arguments",
           arguments + "sequence, expected a map of named arguments",
           arguments + "string, expected a map of named arguments",
           arguments + "null, expected a map of named arguments",
           "invoke: the arguments cannot be written as JSON", "the IPC call exceeds 1048576 bytes",
           "the IPC call exceeds 1048576 bytes", "command probe failed: handler broke",
           "access refused: command nobody is not allowed in window \"main\" on this page",
           "invoke: the command name holds a NUL or a lone surrogate",
           "invoke: the command name holds a NUL or a lone surrogate",
           json::Value{{"echo", {{"n", 1}}}, {"page", url}}}));
  // Only the well-formed calls with named arguments reached the handler.
  auto seen = calls();
  // Of fourteen attempts only two reach the handler: {throw: true} and {n: 1}.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].arguments, json::Value({{"throw", true}}));
  EXPECT_EQ(seen[1].window, "main");
}

TEST_F(PageIpc, FramesGetNoGlobalOfTheirOwnAndAnotherOriginReachesNothing) {
  // The top page reports only once both frames have posted, keyed by `who`.
  const std::string top = std::string(kReport) + R"(<script>
    const seen = {};
    window.addEventListener('message', (event) => {
      seen[event.data.who] = event.data;
      if (seen.same && seen.other) report(seen);
    });
  </script>
  <iframe src="vandrel-ipc-test://localhost/same"></iframe>
  <iframe src="vandrel-ipc-test://other/frame"></iframe>)";
  const std::string same = R"(<script>
    const own = typeof window.__VANDREL_IPC__;
    top.__VANDREL_IPC__.invoke('probe', {from: 'same'}).then(
      (r) => parent.postMessage({who: 'same', own, viaTop: r.page}, '*'),
      (e) => parent.postMessage({who: 'same', own, viaTop: 'refused ' + e}, '*'));
  </script>)";
  // Reading a cross-origin top's or parent's property throws SecurityError in the browser; the
  // frame also gets no message-handler object.
  const std::string other = R"(<script>
    const result = {who: 'other', own: typeof window.__VANDREL_IPC__,
                    webkit: typeof window.webkit};
    try { top.__VANDREL_IPC__.invoke('probe', {from: 'other'}); result.top = 'reached'; }
    catch (e) { result.top = e.name; }
    try { parent.__VANDREL_IPC__; result.parent = 'reached'; } catch (e) { result.parent = e.name; }
    parent.postMessage(result, '*');
  </script>)";
  auto app = build({{std::string(kHome) + "frames", top},
                    {std::string(kHome) + "same", same},
                    {std::string(kOther) + "frame", other}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value seen;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "frames"));
    seen = reported(a, "main");
  });
  // A same-origin frame has no global of its own; calling the top page's is the top page's call.
  EXPECT_EQ(seen["same"]["own"], "undefined");
  // A call through the top page's global is attributed to the top document's URL, not the frame's.
  EXPECT_EQ(seen["same"]["viaTop"], std::string(kHome) + "frames");
  EXPECT_EQ(seen["other"]["own"], "undefined");
  EXPECT_EQ(seen["other"]["webkit"], "undefined");
  EXPECT_EQ(seen["other"]["top"], "SecurityError");
  EXPECT_EQ(seen["other"]["parent"], "SecurityError");
  auto reached = calls();
  // Only the same-origin frame's call got through.
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].arguments, json::Value({{"from", "same"}}));
}

TEST_F(PageIpc, ACallSentWhileLeavingIsJudgedByTheDocumentThatSentItAndAForeignOneHasNoGlobal) {
  // The call from pagehide leaves while the window already loads a page of another origin.
  const std::string first = std::string(kReport) + R"(<script>
    const invoke = window.__VANDREL_IPC__.invoke;
    window.addEventListener('pagehide', () => { invoke('probe', {from: 'pagehide'}); });
    setTimeout(() => { location.href = 'vandrel-ipc-test://other/second'; }, 50);
  </script>)";
  const std::string second = std::string(kReport) + R"(<script>
    report([typeof window.__VANDREL_IPC__]);
  </script>)";
  auto app =
      build({{std::string(kHome) + "first", first}, {std::string(kOther) + "second", second}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value outcome;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "first"));
    outcome = reported(a, "main");
    // The pagehide call may reach the handler after the second page has reported, so it is awaited
    // separately.
    EXPECT_TRUE(eventually([&] { return !calls().empty(); }));
  });
  // A document of an origin that no capability covers has nothing to call.
  EXPECT_EQ(outcome, json::Value::array({"undefined"}));
  auto reached = calls();
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].arguments, json::Value({{"from", "pagehide"}}));
  // The call is judged as coming from the first document, even though the window had already moved
  // on.
  EXPECT_EQ(reached[0].page_url, std::string(kHome) + "first");
}

// The UI process takes a document's URL once, without its fragment, and no longer than the call
// limit: a longer one gets no IPC global at all.
TEST_F(PageIpc, ADocumentsUrlIsTakenWithoutItsFragmentAndWithinALimit) {
  const std::string page = std::string(kReport) + R"(<script>
    const ipc = window.__VANDREL_IPC__;
    if (!ipc) report(['no IPC', location.href.length]);
    else ipc.invoke('probe', {}).then((r) => report([r.page, location.hash.length]));
  </script>)";
  struct Case {
    const char* name;
    std::string url;
    json::Value saw;
  };
  const std::string base = std::string(kHome) + "long";
  // 4 << 20 is 4194304 'f' characters; with the '#', the hash length is 4194305, and the page URL
  // comes back without the fragment. The query case adds 1 + 1048576 characters to base's 33,
  // giving a length of 1048610, past the limit, so the page gets no global.
  const Case cases[] = {
      {"a fragment of 4 MiB", base + "#" + std::string(4 << 20, 'f'),
       json::Value::array({base, (4 << 20) + 1})},
      {"a query past the limit", base + "?" + std::string(1 << 20, 'q'),
       json::Value::array({"no IPC", base.size() + 1 + (1 << 20)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case, so each case starts with no windows and no calls.
    auto app = build({{base, page}});
    ASSERT_TRUE(app.has_value()) << app.error().text();
    json::Value saw;
    test::run_then_exit(*app, [&](const App& a) {
      ASSERT_TRUE(open_main(a, c.url));
      saw = reported(a, "main");
    });
    EXPECT_EQ(saw, c.saw);
  }
}

// A capability added while a window is open reaches the documents that begin in it afterwards.
TEST_F(PageIpc, ACapabilityAddedLaterCoversTheNextDocuments) {
  const std::string page = std::string(kReport) + R"(<script>
    const ipc = window.__VANDREL_IPC__;
    if (!ipc) report(['no IPC', location.search]);
    else ipc.invoke('probe', {}).then((r) => report([r.page]), (e) => report([String(e)]));
  </script>)";
  auto app = build({{std::string(kOther) + "page", page}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value before, after;
  test::run_then_exit(*app, [&](const App& a) {
    // No capability covers kOther yet, so this document has no global and reports "?before".
    auto window = open_main(a, std::string(kOther) + "page?before");
    ASSERT_TRUE(window);
    before = reported(a, "main");
    Capability other;
    other.identifier = "other-ipc";
    other.add_remote_url(std::string(kOther) + "*")
        .add_window("main")
        .add_permission("allow-probe");
    a.add_capability(other);
    // Only a new document picks up the added capability; the one already shown stays without it.
    ASSERT_TRUE(window->navigate(*url::Url::parse(std::string(kOther) + "page?after")));
    // Both outcomes of the new document mention "after", so this waits until it, not the old one,
    // has reported.
    ASSERT_TRUE(
        eventually([&] { return test::page_title(a, "main").find("after") != std::string::npos; }));
    after = reported(a, "main");
  });
  EXPECT_EQ(before, json::Value::array({"no IPC", "?before"}));
  EXPECT_EQ(after, json::Value::array({std::string(kOther) + "page?after"}));
}

// A pop-up keeps its opener's invoke and calls it again and again while the opener moves on: the
// calls are served while the document that made the invoke is current, and refused (thrown, as
// that document's promises would never settle) once it is gone, whatever document followed it.
TEST_F(PageIpc, AStoredInvokeIsRefusedOnceItsDocumentIsGone) {
  // Opens the pop-up and waits until the pop-up's calls are admitted, then leaves for the URL
  // given in its `next` query parameter.
  const std::string opener = std::string(kReport) + R"(<script>
    const next = new URLSearchParams(location.search).get('next');
    const popup = window.open('vandrel-ipc-test://localhost/popup');
    // Left once the pop-up's calls went through.
    const wait = setInterval(() => {
      if (popup.document.title === '["admitted"]') { clearInterval(wait); location.href = next; }
    }, 20);
  </script>)";
  // Calls the opener's stored invoke every 20 ms; a refusal is thrown synchronously and written as
  // the title.
  const std::string popup = R"(<script>
    const stored = opener.__VANDREL_IPC__.invoke;
    setInterval(() => {
      try {
        stored('probe', {from: 'popup'}).then(() => { document.title = '["admitted"]'; });
      } catch (e) {
        document.title = JSON.stringify(['refused', String(e)]);
      }
    }, 20);
  </script>)";
  const std::string next = std::string(kReport) + R"(<script>
    const ipc = window.__VANDREL_IPC__;
    if (!ipc) report(['no IPC']);
    else ipc.invoke('probe', {from: 'next'}).then((r) => report([r.page]), (e) => report([String(e)]));
  </script>)";
  struct Case {
    const char* name;
    std::string next;
    json::Value next_saw;
  };
  const Case cases[] = {
      {"to another origin", std::string(kOther) + "next", json::Value::array({"no IPC"})},
      {"to another document of the same origin", std::string(kHome) + "next",
       json::Value::array({std::string(kHome) + "next"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture outlives each case and build leaves calls_ alone, so it is cleared here.
    calls_.clear();
    auto app = build({{std::string(kHome) + "opener", opener},
                      {std::string(kHome) + "popup", popup},
                      {std::string(kHome) + "next", next},
                      {std::string(kOther) + "next", next}});
    ASSERT_TRUE(app.has_value()) << app.error().text();
    json::Value next_saw, popup_saw;
    test::run_then_exit(*app, [&](const App& a) {
      auto attributes = new_window_attributes(
          "main", std::string(kHome) + "opener?next=" + url::form_urlencode(c.next));
      // Every pop-up becomes a window with a fixed label, tied to its opener through opener_label;
      // a failed build denies the pop-up.
      attributes.new_window_hook = [a](const url::Url&, const NewWindowFeatures& features) {
        auto popup = new_window_attributes("external-popup-main-1", "about:blank");
        popup.opener_label = features.opener_label;
        auto window = build_webview_window(a, std::move(popup));
        return window ? NewWindowAnswer::use_window(*window) : NewWindowAnswer::deny();
      };
      ASSERT_TRUE(build_webview_window(a, std::move(attributes)));
      next_saw = reported(a, "main");
      // Waits for the refusal, which only comes once the opener's document is gone.
      ASSERT_TRUE(eventually([&] {
        return test::page_title(a, "external-popup-main-1").starts_with("[\"refused\"");
      }));
      popup_saw = reported(a, "external-popup-main-1");
    });
    EXPECT_EQ(next_saw, c.next_saw);
    EXPECT_EQ(
        popup_saw,
        json::Value::array({"refused", "Error: invoke: the document that made this call is gone"}));
    // Every popup call that was served was served as the opener's, before it left.
    auto reached = calls();
    ASSERT_FALSE(reached.empty());
    // Every served pop-up call was attributed to the opener's URL, query included.
    for (const auto& call : reached) {
      if (call.arguments == json::Value({{"from", "popup"}})) {
        EXPECT_THAT(call.page_url, ::testing::StartsWith(std::string(kHome) + "opener"));
      }
    }
  }
}

// A document that comes back from the page cache is its page's current one again.
TEST_F(PageIpc, ADocumentBackFromThePageCacheIsServedAgain) {
  // On its first show, the page navigates away after 50 ms. When it comes back from the page
  // cache, `persisted` is true, and it calls with the invoke it kept.
  const std::string first = std::string(kReport) + R"(<script>
    const invoke = window.__VANDREL_IPC__.invoke;
    window.addEventListener('pageshow', (event) => {
      if (!event.persisted) { setTimeout(() => { location.href = 'vandrel-ipc-test://other/away'; }, 50); return; }
      invoke('probe', {from: 'restored'}).then((r) => report(['restored', r.page]),
                                               (e) => report(['restored', String(e)]));
    });
  </script>)";
  // The other-origin page goes back 50 ms after it is shown.
  const std::string away = R"(<script>
    window.addEventListener('pageshow', () => setTimeout(() => history.back(), 50));
  </script>)";
  auto app = build({{std::string(kHome) + "first", first}, {std::string(kOther) + "away", away}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value outcome;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "first"));
    outcome = reported(a, "main");
  });
  // The restored document is served and attributed to its own URL again.
  EXPECT_EQ(outcome, json::Value::array({"restored", std::string(kHome) + "first"}));
}

TEST_F(PageIpc, APageThatReplacesItsBuiltInsCannotReachBeyondItsRights) {
  // The originals of invoke, JSON.stringify and Promise.prototype.then are kept before the page
  // replaces the built-ins, so the report can still be made with them.
  const std::string page = std::string(kReport) + R"(<script>
    const ipc = window.__VANDREL_IPC__;
    const original = ipc.invoke;
    const stringify = JSON.stringify;
    JSON.stringify = () => '{"forged":true}';
    JSON.parse = () => ({forged: true});
    window.postMessage = () => {};
    const then = Promise.prototype.then;
    window.Promise = function () { throw new Error('no promises'); };
    ipc.invoke = () => 'replaced';
    let redefined = 'kept';
    try { Object.defineProperty(window, '__VANDREL_IPC__', {value: {}}); redefined = 'redefined'; }
    catch (e) { redefined = e.name; }
    const result = {same: ipc.invoke === original, redefined};
    then.call(original('probe', {n: 2}), (r) => {
      result.reply = r.echo;
      then.call(original('elsewhere', {}), null, (e) => { result.refused = String(e);
        document.title = stringify(result); });
    });
  </script>)";
  auto app = build({{std::string(kHome) + "builtins", page}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value result;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "builtins"));
    result = reported(a, "main");
  });
  // Assigning to invoke has no effect, and redefining the global throws TypeError.
  EXPECT_EQ(result["same"], true);
  EXPECT_EQ(result["redefined"], "TypeError");
  EXPECT_EQ(result["reply"], json::Value({{"n", 2}}));
  // The refusal of 'elsewhere' comes from permissions, even though the page's JSON and Promise
  // were replaced.
  EXPECT_THAT(result["refused"].get<std::string>(), HasSubstr("access refused"));
  auto reached = calls();
  // Only the probe call reached the handler.
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].arguments, json::Value({{"n", 2}}));
}

TEST_F(PageIpc, ScriptsRunInOrderBeforeThePagesOwnAndPopUpsGetOnlyTheirs) {
  // Records which initialization scripts had run before the page's own script, and whether the
  // global existed.
  const std::string top = std::string(kReport) + R"(<script>
    window.__pageSaw = {scripts: window.__scripts ? window.__scripts.slice() : null,
                        ipc: typeof window.__VANDREL_IPC__};
  </script>
  <a id="blank" href="vandrel-ipc-test://localhost/popup?link" target="_blank">link</a>)";
  const std::string popup = R"(<script>
    document.title = JSON.stringify({ipc: typeof window.__VANDREL_IPC__,
                                     scripts: window.__scripts || null,
                                     webkit: typeof window.webkit});
  </script>)";
  auto app = build({{std::string(kHome) + "opener", top}, {std::string(kHome) + "popup", popup}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  std::mutex mutex;
  std::vector<std::string> popups;
  struct Case {
    const char* name;
    const char* how;
  };
  const Case cases[] = {
      {"window.open", "window.open('vandrel-ipc-test://localhost/popup?open')"},
      {"noopener",
       "window.open('vandrel-ipc-test://localhost/popup?noopener', '_blank', "
       "'noopener')"},
      {"a target=_blank link", "document.getElementById('blank').click()"},
  };
  test::run_then_exit(*app, [&](const App& a) {
    auto attributes = new_window_attributes("main", std::string(kHome) + "opener");
    attributes.initialization_scripts = {"window.__scripts = ['first'];",
                                         "window.__scripts.push('second');"};
    // Labels pop-ups 1, 2, 3 in the order they are made. The list is locked because the test
    // thread polls it.
    attributes.new_window_hook = [&, a](const url::Url&, const NewWindowFeatures& features) {
      std::string label;
      {
        std::lock_guard lock(mutex);
        label = "external-popup-main-" + std::to_string(popups.size() + 1);
        popups.push_back(label);
      }
      auto popup_attributes = new_window_attributes(label, "about:blank");
      popup_attributes.opener_label = features.opener_label;
      // Each pop-up gets only this script, not the opener's two.
      popup_attributes.initialization_scripts = {"window.__scripts = ['popup'];"};
      auto window = build_webview_window(a, std::move(popup_attributes));
      return window ? NewWindowAnswer::use_window(*window) : NewWindowAnswer::deny();
    };
    auto window = build_webview_window(a, std::move(attributes));
    ASSERT_TRUE(window.has_value()) << window.error().text();
    // The page's own script has run once its record of what it saw exists.
    ASSERT_TRUE(eventually([&] {
      (void)window->evaluate_script("if (window.__pageSaw) report(window.__pageSaw)");
      return test::page_title(a, "main").starts_with("{");
    }));
    json::Value saw = reported(a, "main");
    // Both scripts ran in order before the page's own script, and the page had the global.
    EXPECT_EQ(saw, json::Value({{"scripts", {"first", "second"}}, {"ipc", "object"}}));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_TRUE(window->evaluate_script(cases[i].how));
      const std::string label = "external-popup-main-" + std::to_string(i + 1);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // More than i entries means the pop-up for case i, labelled i + 1, has been made.
        return popups.size() > i;
      }));
      json::Value inside = reported(a, label);
      // Whatever the way it was opened, a pop-up has no global and no message-handler object, and
      // has run only its own script.
      EXPECT_EQ(
          inside,
          json::Value({{"ipc", "undefined"}, {"scripts", {"popup"}}, {"webkit", "undefined"}}));
    }
  });
  // No page or pop-up made any call.
  EXPECT_TRUE(calls().empty());
}

// A page that calls without waiting for replies has at most 64 calls waiting at a time; the
// rest are refused at once, and calls go through again once the replies have come.
TEST_F(PageIpc, APageHasABoundedNumberOfCallsWaiting) {
  // 100 calls are made without waiting; once all have settled, one more call is made.
  const std::string page = std::string(kReport) + R"(<script>
    const ipc = window.__VANDREL_IPC__;
    const calls = [];
    for (let i = 0; i < 100; i++) calls.push(ipc.invoke('probe', {i}));
    Promise.allSettled(calls).then(async (rs) => report({
      fulfilled: rs.filter((r) => r.status === 'fulfilled').length,
      refused: [...new Set(rs.filter((r) => r.status === 'rejected').map((r) => String(r.reason)))],
      after: await ipc.invoke('probe', {after: true}),
    }));
  </script>)";
  auto app = build({{std::string(kHome) + "flood", page}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  json::Value result;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "flood"));
    result = reported(a, "main");
  });
  // 64 are served and the other 36 get one identical refusal. The call made afterwards is served,
  // so the handler saw 64 + 1 = 65 calls.
  EXPECT_EQ(result["fulfilled"], 64);
  EXPECT_EQ(result["refused"],
            json::Value::array({"invoke: 64 calls of this page are already waiting for replies"}));
  EXPECT_EQ(result["after"]["echo"], json::Value({{"after", true}}));
  EXPECT_EQ(calls().size(), 65u);
}

// A web process that starts for a page already set up (the one that replaces a crashed process)
// knows the page from its start: the reloaded document gets its scripts and the IPC global again.
TEST_F(PageIpc, APageReloadedAfterItsWebProcessCrashedGetsItsScriptsAndIpcAgain) {
  auto app = build({{std::string(kHome) + "reloaded", "<p>reloaded</p>"}});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  bool skipped = false;
  test::run_then_exit(*app, [&](const App& a) {
    ASSERT_TRUE(open_main(a, std::string(kHome) + "reloaded",
                          {"window.__VANDREL_IPC__.invoke('probe', {from: 'script'});"}));
    // The initialization script's first call shows the page was set up.
    ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
    auto processes = test::web_processes();
    // Without a web process to kill, the case cannot be checked and is skipped after the loop
    // ends.
    if (processes.empty()) {
      skipped = true;
      return;
    }
    // JavaScriptCore handles SIGSEGV itself; an uncatchable end is what a crash looks like.
    for (pid_t pid : processes) kill(pid, SIGKILL);
    // A second call means the reloaded document ran the script again with a working global.
    EXPECT_TRUE(eventually([&] { return calls().size() == 2; }));
  });
  if (skipped) GTEST_SKIP() << "no web process of this process found to crash";
  auto reached = calls();
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[1].arguments, json::Value({{"from", "script"}}));
  EXPECT_EQ(reached[1].window, "main");
}

TEST(PageIpcExtension, IsWrittenToAPrivateFolderNamedByItsContent) {
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  // Written when the backend takes on its application, before any web view exists.
  auto app = Builder().build(*backend, ApplicationContext{});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // The folder is known once the app is built, without any window.
  const std::string& folder = gtk::page_ipc_folder();
  ASSERT_FALSE(folder.empty());
  struct stat info {};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Only the owner may read, write or enter it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_THAT(folder, HasSubstr("/vandrel-page-ipc-"));
  const char* runtime = g_get_user_runtime_dir();
  // Created under the user runtime directory as GLib reports it.
  EXPECT_TRUE(folder.starts_with(runtime)) << folder;
  std::string module = folder + "/vandrel-page-ipc.so";
  // lstat does not follow links, so only a regular file counts here.
  ASSERT_EQ(lstat(module.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A folder under the extension's own name that someone made first is not used, and the shell
// still runs with its extension, from a fresh folder; where no folder at all can be made, it
// runs without, and refuses pop-ups. Each case in a process of its own: the extension is
// installed once per process, and GLib reads the runtime folder once.
class PageIpcFolder : public ::testing::Test {
 protected:
  // Carries the runtime folder to the child processes of the death tests.
  static constexpr char kRuntimeVariable[] = "VANDREL_PAGE_IPC_TEST_RUNTIME";

  // The threadsafe style reruns the test binary for each death test, so SetUp runs again in the
  // child. There the inherited variable makes it reuse the parent's folder, and owner_ stays
  // false, so only the parent removes the folder.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kRuntimeVariable)) {
      runtime_ = inherited;
      return;
    }
    // mkdtemp fills in the XXXXXX in place and creates the directory.
    std::string pattern = ::testing::TempDir() + "vandrel-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
    setenv(kRuntimeVariable, runtime_.c_str(), 1);
    owner_ = true;
  }
  void TearDown() override {
    if (!owner_) return;
    unsetenv(kRuntimeVariable);
    std::filesystem::remove_all(runtime_);
  }

  // The folder every run of this build shares.
  std::string shared_folder() const {
    std::string_view bytes = gtk::embedded::vandrel_page_ipc_so;
    // SHA-256 of the embedded module bytes as hex; the folder name takes its first 32 of 64
    // characters.
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string folder = runtime_ + "/vandrel-page-ipc-" + std::string(digest, 32);
    g_free(digest);
    return folder;
  }

  std::string runtime_;
  bool owner_ = false;
};

// In the child: what a page and a pop-up of an application get (["ipc"] or ["none"], then "popup"
// or the refusal), and the folder the extension went to, on standard error.
class PageIpcInChild : public PageIpc {
 public:
  // Runs in the child and never returns. Exit code 3 marks a failed build, 4 a failed window, and
  // 0 a written report such as ["ipc"] popup in [folder]. _Exit skips destructors and atexit
  // handlers.
  [[noreturn]] void report() {
    const std::string page = R"(<script>
      document.title = JSON.stringify([window.__VANDREL_IPC__ ? 'ipc' : 'none']);
    </script>)";
    auto app = build({{std::string(kHome) + "page", page}});
    if (!app) std::_Exit(3);
    std::string seen;
    test::run_then_exit(*app, [&](const App& a) {
      if (!open_main(a, std::string(kHome) + "page")) std::_Exit(4);
      seen = reported(a, "main").dump();
      auto popup = new_window_attributes("external-popup-main-1", "about:blank");
      popup.opener_label = "main";
      auto window = build_webview_window(a, std::move(popup));
      // The pop-up is built directly with "main" as its opener; when refused, the error text takes
      // the place of "popup".
      seen += window ? " popup" : " " + window.error().text();
    });
    std::fprintf(stderr, "%s in [%s]\n", seen.c_str(), gtk::page_ipc_folder().c_str());
    std::_Exit(0);
  }
  // Required because Test's TestBody is pure; this fixture is only built to call report().
  void TestBody() override {}
};

TEST_F(PageIpcFolder, APlantedFolderGivesWayToAFreshOneAndWithoutAnyPopUpsAreRefused) {
  const std::string planted = shared_folder();
  const std::string elsewhere = runtime_ + "/elsewhere";
  const std::string nowhere = "/proc/vandrel-nowhere";  // not even root makes a folder here
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string runtime;  // XDG_RUNTIME_DIR
    std::string tmp;      // TMPDIR
    std::string seen;
  };
  // A folder open to others and a link to a private folder must both be passed over for a fresh
  // folder under runtime_. With both variables pointing at nowhere, nothing is installed: the page
  // has no global, pop-ups are refused, and the folder is empty.
  const Case cases[] = {
      {"a folder open to others",
       [&] {
         std::filesystem::create_directory(planted);
         chmod(planted.c_str(), 0755);
       },
       runtime_, ::testing::TempDir(), "[\"ipc\"] popup in [" + runtime_ + "/vandrel-page-ipc-"},
      {"a link to a private folder",
       [&] {
         std::filesystem::create_directory(elsewhere);
         chmod(elsewhere.c_str(), 0700);
         std::filesystem::create_directory_symlink(elsewhere, planted);
       },
       runtime_, ::testing::TempDir(), "[\"ipc\"] popup in [" + runtime_ + "/vandrel-page-ipc-"},
      {"no folder can be made anywhere", [] {}, nowhere, nowhere,
       "[\"none\"] pop-ups are refused: the page IPC extension is not installed in []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the planted folder or its link target.
    std::filesystem::remove_all(planted);
    std::filesystem::remove_all(elsewhere);
    c.plant();
    // Set before EXPECT_EXIT so the child inherits them.
    setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    setenv("TMPDIR", c.tmp.c_str(), 1);
    // The child must exit with 0 and report the expected outcome, and the folder it names must not
    // be the planted one.
    EXPECT_EXIT(PageIpcInChild().report(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(HasSubstr(c.seen), ::testing::Not(HasSubstr(planted + "]"))));
    // What was planted is left as it was and holds nothing of ours; the fresh folder went with
    // the child's exit clean-up.
    if (std::filesystem::exists(planted)) {
      EXPECT_TRUE(std::filesystem::is_empty(planted));
    }
    // Nothing but what was planted may remain in runtime_ after the child has exited.
    for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
      const std::string path = entry.path().string();
      EXPECT_TRUE(path == planted || path == elsewhere) << path;
    }
  }
  unsetenv("TMPDIR");
  // Restores XDG_RUNTIME_DIR as found, or removes it if it was not set.
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace vandrel::shell
