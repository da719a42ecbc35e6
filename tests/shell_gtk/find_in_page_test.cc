// The find-in-page script in the real web engine, in the script world that application windows
// give it: fixture pages in a GTK web-view window, ordinary and hostile, the box opened as the
// Find… action does and driven by evaluated DOM events and by real key presses through the X
// server.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "find_in_page_script.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/webview_window.h"
#include "shell/window_core.h"
#include "webview_scenario.h"
#include "x_input.h"

namespace vandrel::shell {
namespace {

constexpr char kScheme[] = "vandrel-find-test";
constexpr char kPagePrefix[] = "vandrel-find-test://localhost/";
// The world in which application windows run the script and Find… calls it.
constexpr char kWorld[] = "vandrel-find";
constexpr char kOpen[] = "window.__vandrelFind.open()";
constexpr auto kDeadline = std::chrono::seconds(30);

// Added to the find world before the find script, as only a script of the shell itself could
// be: it keeps the box's closed root and its host where the test can read them.
constexpr char kRootKeeper[] = R"(
(() => {
  const attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    const root = attach.call(this, init);
    window.__findTestRoot = root;
    window.__findTestHost = this;
    return root;
  };
})();)";

// What the box and the page show, as one JSON object; read in the find world.
constexpr char kState[] = R"(
(() => {
  const root = window.__findTestRoot;
  const host = window.__findTestHost;
  const input = root && root.querySelector('input');
  const selection = document.getSelection();
  const mark = CSS.highlights.get('vandrel-find');
  const marked = mark ? [...mark][0] : null;
  return JSON.stringify({
    status: root ? root.querySelector('span').textContent : null,
    hidden: host ? host.hidden : null,
    shown: !!host && host.isConnected && host.getClientRects().length > 0,
    value: input ? input.value : null,
    focused: !!root && root.activeElement === input && document.activeElement === host,
    caret: input ? [input.selectionStart, input.selectionEnd] : null,
    ranges: selection.rangeCount,
    selected: selection.toString(),
    marks: mark ? mark.size : 0,
    marked: marked ? marked.toString() : null,
    in: marked && marked.startContainer.parentElement ? marked.startContainer.parentElement.id
                                                      : null,
  });
})())";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `script` in `world` of the page ("": the page's own) and gives back its result as a
// string ("" for none). Worker thread.
std::string evaluate(const App& app, const WebviewWindow& window, const std::string& script,
                     const std::string& world = kWorld) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = result->get_future();
  auto dispatched = app.dispatch_to_ui_thread([&] {
    auto* native = test::native_of(window);
    if (native == nullptr || native->view() == nullptr) {
      result->set_value("<no web view>");
      return;
    }
    webkit_web_view_evaluate_javascript(
        native->view(), script.c_str(), static_cast<gssize>(script.size()),
        world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
        [](GObject* view, GAsyncResult* done, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), done, &error);
          if (value == nullptr) {
            (*promise)->set_value(std::string("<error> ") + error->message);
            g_error_free(error);
            return;
          }
          std::string text;
          if (jsc_value_is_string(value)) {
            char* chars = jsc_value_to_string(value);
            text = chars;
            g_free(chars);
          }
          g_object_unref(value);
          (*promise)->set_value(std::move(text));
        },
        new std::shared_ptr<std::promise<std::string>>(result));
  });
  if (!dispatched) return "<loop ended>";
  if (answer.wait_for(kDeadline) != std::future_status::ready) return "<no answer>";
  return answer.get();
}

json::Value parsed(const std::string& text) {
  return json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
}

json::Value state(const App& app, const WebviewWindow& window) {
  return parsed(evaluate(app, window, kState));
}

// Polls the box's state until `holds` accepts it; the last state read either way.
json::Value wait_for_state(const App& app, const WebviewWindow& window,
                           const std::function<bool(const json::Value&)>& holds) {
  json::Value current;
  test::eventually([&] {
    current = state(app, window);
    return holds(current);
  });
  return current;
}

// Sets the field's text and caret and reports an edit, as typing would.
std::string edit_script(const std::string& text) {
  const std::string quoted = json::Value(text).dump();
  return "(() => { const input = window.__findTestRoot.querySelector('input');"
         " input.value = " +
         quoted + "; input.setSelectionRange(input.value.length, input.value.length);" +
         " input.dispatchEvent(new InputEvent('input', {bubbles: true, composed: true}));"
         " return ''; })()";
}

std::string click_script(const std::string& label) {
  return "(() => { window.__findTestRoot.querySelector('button[aria-label=\"" + label +
         "\"]').click(); return ''; })()";
}

std::string artefact_path(const std::string& name) {
  const char* folder = std::getenv("VANDREL_TEST_ARTEFACTS");
  std::filesystem::path path = folder != nullptr ? folder : ::testing::TempDir();
  std::filesystem::create_directories(path);
  return (path / name).string();
}

struct Page {
  std::string body;
  std::string type = "text/html; charset=utf-8";
};

// An application on the GTK backend that serves `pages` by name on the test scheme; `scenario`
// runs on a worker thread while the loop runs.
void run_pages(std::map<std::string, Page> pages, const std::function<void(const App&)>& scenario) {
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  Builder builder;
  builder.register_custom_protocol(
      kScheme, [pages](const App&, const SchemeRequest& request, SchemeResponder responder) {
        auto found = pages.find(request.uri.substr(std::string(kPagePrefix).size()));
        if (found == pages.end()) {
          responder.respond({.status = 404, .headers = {}, .body = ""});
          return;
        }
        responder.respond({.status = 200,
                           .headers = {{"Content-Type", found->second.type}},
                           .body = found->second.body});
      });
  auto app = builder.build(*backend, ApplicationContext{});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  test::run_then_exit(*app, scenario, 240);
}

// The window `name` on the page `name`, with the find script in the find world as an
// application window has it, once the page has loaded. Worker thread.
std::optional<WebviewWindow> open_window(const App& app, const std::string& name) {
  auto attributes = new_window_attributes(name, kPagePrefix + name);
  attributes.title = "find test " + name;
  attributes.inner_size = LogicalSize{900, 700};
  add_initialization_script(attributes, WorldScript{kWorld, kRootKeeper});
  add_initialization_script(attributes,
                            WorldScript{kWorld, std::string(desktop::assets::find_in_page_js)});
  auto built = build_webview_window(app, std::move(attributes));
  EXPECT_TRUE(built.has_value()) << built.error().text();
  if (!built) return std::nullopt;
  // The window's first document, about:blank, is complete at once.
  const bool loaded = test::eventually([&] {
    return evaluate(app, *built, "location.href + ' ' + document.readyState", "") ==
           kPagePrefix + name + " complete";
  });
  EXPECT_TRUE(loaded) << "the page " << name << " did not load";
  if (!loaded) return std::nullopt;
  return *built;
}

// Find…, as the menu action makes it, until the field has the focus.
json::Value find(const App& app, const WebviewWindow& window) {
  EXPECT_TRUE(window.evaluate_script(WorldScript{kWorld, kOpen}));
  return wait_for_state(app, window, [](const json::Value& s) { return s["focused"] == true; });
}

// Gives the window the focus and presses `keys` through the X server.
void press(const WebviewWindow& window, const std::string& keys) {
  const std::string x_window = test::find_x_window(window.title().value_or(""));
  ASSERT_FALSE(x_window.empty());
  ASSERT_TRUE(window.set_focus());
  ASSERT_TRUE(test::press_keys(x_window, keys));
}

// `scenario` on the window of the one page served, once it has loaded.
void run_page(const std::string& name, Page page,
              const std::function<void(const App&, const WebviewWindow&)>& scenario) {
  run_pages({{name, std::move(page)}}, [&](const App& a) {
    auto opened = open_window(a, name);
    ASSERT_TRUE(opened);
    scenario(a, *opened);
  });
}

TEST(FindInPage, SearchesRenderedTextAndStepsThroughItsMatches) {
  const std::string fixture = read_file(VANDREL_FIND_FIXTURE);
  ASSERT_FALSE(fixture.empty());
  run_page("fixture", {fixture}, [](const App& a, const WebviewWindow& window) {
    // Two opens build one box in a closed root that the page's late hook never saw.
    evaluate(a, window, "window.__vandrelFind.open(); window.__vandrelFind.open(); ''");
    EXPECT_EQ(
        evaluate(a, window,
                 "JSON.stringify([document.querySelectorAll("
                 "'body > div[style^=\"position:fixed\"]').length,"
                 " document.body.lastElementChild.shadowRoot,"
                 " document.body.lastElementChild.getAttribute('style'),"
                 " window.__pageGotRoot === undefined,"
                 " typeof window.__vandrelFind])",
                 ""),
        R"([1,null,"position:fixed;top:12px;right:16px;z-index:2147483647",true,"undefined"])");
    EXPECT_EQ(evaluate(a, window, "window.__findTestRoot.mode"), "closed");
    EXPECT_EQ(evaluate(a, window,
                       "JSON.stringify([...window.__findTestRoot.querySelectorAll('form > *')]"
                       ".map(e => [e.localName, e.type || '', e.getAttribute('aria-label') ||"
                       " e.getAttribute('aria-live'), e.placeholder || e.textContent]))"),
              R"([["input","text","Find in page","Find in page"],["span","","polite",""],)"
              R"(["button","button","Previous match","↑"],["button","submit","Next match","↓"],)"
              R"(["button","button","Close find","×"]])");
    EXPECT_EQ(state(a, window)["focused"], true);

    // An empty field shows nothing and leaves the page's selection alone.
    evaluate(a, window,
             "getSelection().selectAllChildren(document.getElementById('heading'));"
             " window.__findTestRoot.querySelector('input')"
             ".dispatchEvent(new InputEvent('input', {bubbles: true, composed: true})); ''");
    json::Value now = state(a, window);
    EXPECT_EQ(now["status"], "");
    EXPECT_EQ(now["selected"], "Find in page");
    EXPECT_EQ(now["marks"], 0);

    // Real typing reaches the field after every step; the value restarts at its first match,
    // written in another case. Find… again gives the field back the caret that the selection
    // above took.
    find(a, window);
    press(window, "g a m m a");
    now = wait_for_state(a, window, [](const json::Value& s) { return s["value"] == "gamma"; });
    EXPECT_EQ(now["status"], "1 of 3");
    EXPECT_EQ(now["marked"], "GAMMA");
    EXPECT_EQ(now["in"], "first");
    EXPECT_EQ(now["marks"], 1);
    EXPECT_EQ(now["focused"], true);
    EXPECT_EQ(now["caret"], parsed("[5,5]"));

    // A picture of the open box for people to look at; a blank screen has one colour.
    const std::string shot = artefact_path("find-in-page-open.png");
    ASSERT_EQ(std::system(("/usr/bin/import -window root " + shot).c_str()), 0);
    EXPECT_GE(std::atoi(test::command_output("/usr/bin/identify -format %k " + shot).c_str()), 8);

    struct Step {
      std::string keys = "";   // pressed through the X server
      std::string click = "";  // or a button clicked by script
      std::string status;
      std::string marked;
      std::string in;
    };
    const Step steps[] = {
        {.keys = "Return", .status = "2 of 3", .marked = "gamma", .in = "second"},
        {.keys = "Return", .status = "3 of 3", .marked = "Gamma", .in = "second"},
        {.keys = "Return", .status = "1 of 3", .marked = "GAMMA", .in = "first"},
        {.click = "Previous match", .status = "3 of 3", .marked = "Gamma", .in = "second"},
        {.keys = "shift+Return", .status = "1 of 3", .marked = "GAMMA", .in = "first"},
        {.click = "Next match", .status = "2 of 3", .marked = "gamma", .in = "second"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.keys + step.click + " " + step.status);
      const std::string before = state(a, window)["status"];
      if (!step.keys.empty()) {
        press(window, step.keys);
      } else {
        evaluate(a, window, click_script(step.click));
      }
      now = wait_for_state(a, window, [&](const json::Value& s) { return s["status"] != before; });
      EXPECT_EQ(now["status"], step.status);
      EXPECT_EQ(now["marked"], step.marked);
      EXPECT_EQ(now["in"], step.in);
      EXPECT_EQ(now["marks"], 1);
      EXPECT_EQ(now["focused"], true);
      EXPECT_EQ(now["caret"], parsed("[5,5]"));
    }

    // One value per case: the status, and the match marked afterwards.
    struct Search {
      std::string value;
      std::string status;
      json::Value marked;
      json::Value in;
    };
    const Search searches[] = {
        // A new value restarts at its first match; letter case is ignored either way.
        {"GAMMA RAYS", "1 of 1", "gamma rays", "second"},
        // No overlaps: "aaa" holds "aa" once.
        {"aa", "1 of 1", "aa", "triple"},
        // A word split over two elements is two texts; the earlier match stays.
        {"password", "No matches", "aa", "triple"},
        {"secret", "No matches", "aa", "triple"},
        // The box's own texts lie in its closed root.
        {"no matches", "No matches", "aa", "triple"},
        // Laid out but invisible text is still searched, but nothing is marked for it.
        {"phantom", "1 of 1", nullptr, nullptr},
        {"word", "1 of 1", "word", ""},
    };
    for (const Search& search : searches) {
      SCOPED_TRACE(search.value);
      evaluate(a, window, edit_script(search.value));
      now = state(a, window);
      EXPECT_EQ(now["status"], search.status);
      EXPECT_EQ(now["marked"], search.marked);
      EXPECT_EQ(now["in"], search.in);
      EXPECT_EQ(now["focused"], true);
    }

    // "Previous match" with no current match selects the last one.
    evaluate(a, window, edit_script("gamma"));
    evaluate(a, window, edit_script("gamm"));
    evaluate(a, window, click_script("Previous match"));
    EXPECT_EQ(state(a, window)["status"], "3 of 3");

    // The caret goes back where it was, which clears a selection inside the field.
    evaluate(a, window,
             "(() => { const input = window.__findTestRoot.querySelector('input');"
             " input.setSelectionRange(1, 3); return ''; })()");
    evaluate(a, window, click_script("Next match"));
    now = state(a, window);
    EXPECT_EQ(now["status"], "1 of 3");
    EXPECT_EQ(now["caret"], parsed("[1,1]"));

    // A match far down the page is scrolled to the middle of the view.
    evaluate(a, window, edit_script("faraway"));
    EXPECT_EQ(evaluate(a, window,
                       "(() => { const r = document.getElementById('far')"
                       ".getBoundingClientRect(); return String(Math.abs(r.top + r.height / 2"
                       " - innerHeight / 2) < 2); })()"),
              "true");

    // Escape hides the box and leaves the match as the page's only selection; the next open
    // shows the box as it was, with the field's text selected.
    press(window, "Escape");
    now = wait_for_state(a, window, [](const json::Value& s) { return s["hidden"] == true; });
    EXPECT_EQ(now["hidden"], true);
    EXPECT_EQ(now["shown"], false);
    EXPECT_EQ(now["selected"], "faraway");
    EXPECT_EQ(now["ranges"], 1);
    EXPECT_EQ(now["marks"], 0);
    now = find(a, window);
    EXPECT_EQ(now["hidden"], false);
    EXPECT_EQ(now["shown"], true);
    EXPECT_EQ(now["status"], "1 of 1");
    EXPECT_EQ(now["value"], "faraway");
    EXPECT_EQ(now["marked"], "faraway");
    EXPECT_EQ(now["caret"], parsed("[0,7]"));

    // "Close find" hides it too.
    evaluate(a, window, click_script("Close find"));
    now = state(a, window);
    EXPECT_EQ(now["hidden"], true);
    EXPECT_EQ(now["selected"], "faraway");

    // What the user selected of the page meanwhile stays selected when the box closes.
    find(a, window);
    evaluate(a, window, "getSelection().selectAllChildren(document.getElementById('heading')); ''");
    evaluate(a, window, click_script("Close find"));
    now = state(a, window);
    EXPECT_EQ(now["hidden"], true);
    EXPECT_EQ(now["selected"], "Find in page");

    // A page that replaces its body takes the box with it; the next Find… brings it back.
    evaluate(a, window,
             "(() => { const body = document.createElement('body');"
             " body.innerHTML = '<p>fresh text</p>'; document.body = body; return ''; })()",
             "");
    now = find(a, window);
    EXPECT_EQ(now["hidden"], false);
    EXPECT_EQ(now["shown"], true);
    evaluate(a, window, edit_script("fresh"));
    now = wait_for_state(a, window, [](const json::Value& s) { return s["status"] == "1 of 1"; });
    EXPECT_EQ(now["status"], "1 of 1");
    EXPECT_EQ(now["marked"], "fresh");
  });
}

// A page that watches every key and input event everywhere it can, in both phases, reacts to
// single keys like a mail application's shortcuts, and before any Find… replaces the prototype
// methods through which it once reached into the box.
constexpr char kHostilePage[] = R"(<!doctype html><title>hostile</title>
<p id="text">Alpha gamma beta gamma</p>
<script>
  window.seen = [];
  const types = ['keydown', 'keypress', 'keyup', 'beforeinput', 'input', 'textInput',
                 'compositionstart', 'compositionend', 'paste'];
  for (const target of [window, document, document.documentElement, document.body]) {
    for (const type of types) {
      for (const capture of [true, false]) {
        target.addEventListener(type, (event) => {
          seen.push((capture ? 'capture ' : 'bubble ') + type + ' ' + (event.key || event.data));
        }, capture);
      }
    }
  }
  document.addEventListener('keydown', (event) => {
    if (!event.target.closest('input, textarea, [contenteditable]'))
      document.title = 'shortcut ' + event.key;
  });

  // Every object the hooks are handed; what it reaches of the box, it would give a status of
  // its own, now and whenever asked again.
  window.caught = [];
  const forge = (thing) => {
    caught.push(thing);
    if (thing instanceof ShadowRoot || (thing instanceof Node && thing.getRootNode() !== document))
      for (const span of thing.querySelectorAll ? thing.querySelectorAll('span') : [])
        span.textContent = '0 of 0 (forged)';
  };
  window.forgeAgain = () => caught.splice(0).forEach(forge);
  const call = Function.prototype.call;
  Function.prototype.call = function (self, ...rest) {
    if (self instanceof Node) forge(self);
    return call.apply(this, [self, ...rest]);
  };
  const attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    const root = attach.apply(this, [init]);
    forge(root);
    return root;
  };
  for (const owner of [Element.prototype, DocumentFragment.prototype, Document.prototype]) {
    const append = owner.append;
    owner.append = function (...nodes) {
      forge(this);
      nodes.forEach(forge);
      return append.apply(this, nodes);
    };
  }
  const add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, listener, options) {
    forge(this);
    return add.apply(this, [type, listener, options]);
  };
</script>)";

// The same page, with a stand-in of its own for what Find… calls.
const std::string kImpostorPage = std::string(kHostilePage) + R"(<script>
  window.__vandrelFind = {open() { document.title = 'the page opened its own box'; }};
</script>)";

// What the hostile page learnt, read in its own world.
constexpr char kLearnt[] = R"(JSON.stringify({
  seen: window.seen,
  title: document.title,
  reached: window.caught.filter((thing) => thing instanceof ShadowRoot ||
      (thing instanceof Node && thing.getRootNode() !== document)).length,
  typed: window.caught.some((thing) => thing && thing.value === 'gamma'),
}))";

TEST(FindInPage, KeysTypedInTheBoxReachNoneOfThePagesListenersNorItsDefaultActions) {
  run_page("hostile", {kHostilePage}, [](const App& a, const WebviewWindow& window) {
    find(a, window);
    // The page starts with nothing seen of its own either.
    ASSERT_TRUE(window.evaluate_script("window.seen.length = 0"));

    press(window, "g a m m a Return");
    json::Value now =
        wait_for_state(a, window, [](const json::Value& s) { return s["status"] == "2 of 2"; });
    EXPECT_EQ(now["value"], "gamma");
    EXPECT_EQ(now["focused"], true);
    press(window, "Escape");
    now = wait_for_state(a, window, [](const json::Value& s) { return s["hidden"] == true; });
    EXPECT_EQ(now["shown"], false);
    EXPECT_EQ(now["selected"], "gamma");

    const json::Value learnt = parsed(evaluate(a, window, kLearnt, ""));
    EXPECT_EQ(learnt["seen"], json::Value::array());
    EXPECT_EQ(learnt["title"], "hostile");

    // Keys pressed in the page itself are the page's as before, and stay its own up to their
    // release after Find… has opened the box.
    const std::string x_window = test::find_x_window(window.title().value_or(""));
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + x_window + " keydown b").c_str()), 0);
    EXPECT_TRUE(test::eventually([&] { return test::page_title(a, window) == "shortcut b"; }));
    find(a, window);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + x_window + " keyup b").c_str()), 0);
    EXPECT_TRUE(test::eventually([&] {
      return parsed(evaluate(a, window, kLearnt, ""))["seen"].dump().find("bubble keyup b") !=
             std::string::npos;
    }));
    EXPECT_EQ(state(a, window)["value"], "gamma");
  });
}

TEST(FindInPage, APageThatHooksPrototypesOrReplacesTheGlobalNeitherReadsNorForgesTheBox) {
  run_pages({{"hostile", {kHostilePage}}, {"impostor", {kImpostorPage}}}, [](const App& a) {
    for (const char* page : {"hostile", "impostor"}) {
      SCOPED_TRACE(page);
      auto opened = open_window(a, page);
      ASSERT_TRUE(opened);
      const WebviewWindow window = *opened;
      // Find… opens the box of the find world, never the page's stand-in.
      json::Value now = find(a, window);
      EXPECT_EQ(now["shown"], true);
      evaluate(a, window, edit_script("gamma"));
      now = state(a, window);
      EXPECT_EQ(now["status"], "1 of 2");
      press(window, "Return");
      now = wait_for_state(a, window, [](const json::Value& s) { return s["status"] == "2 of 2"; });
      EXPECT_EQ(now["status"], "2 of 2");
      evaluate(a, window, "window.forgeAgain(); ''", "");
      EXPECT_EQ(state(a, window)["status"], "2 of 2");

      const json::Value learnt = parsed(evaluate(a, window, kLearnt, ""));
      EXPECT_EQ(learnt["title"], "hostile");
      EXPECT_EQ(learnt["reached"], 0);
      EXPECT_EQ(learnt["typed"], false);
      // The host itself is the page's to see, but it has no way in.
      EXPECT_EQ(
          evaluate(a, window, "String(document.querySelector('div[popover]').shadowRoot)", ""),
          "null");
    }
  });
}

TEST(FindInPage, PageStyleSheetsChangeNeitherWhetherTheBoxShowsNorHowItsHostIsLaidOut) {
  constexpr char kStyledPage[] = R"(<!doctype html><title>styled</title>
<style>
  div { display: block; padding: 30px; background: #ffe }
  body div { margin: 40px !important; border: 9px solid red !important;
             transform: scale(2) !important; opacity: 0.5 !important }
  [popover] { inset: 0 !important; width: 100vw !important; display: block !important }
  ::backdrop { background: rgb(200, 0, 0) !important }
</style>
<p id="text">gamma</p>)";
  run_page("styled", {kStyledPage}, [](const App& a, const WebviewWindow& window) {
    constexpr char kLayout[] = R"((() => {
      const host = window.__findTestHost;
      const style = getComputedStyle(host);
      const box = host.getBoundingClientRect();
      return JSON.stringify({
        position: style.position, padding: style.padding, margin: style.margin,
        border: style.borderTopWidth, background: style.backgroundColor,
        transform: style.transform, opacity: style.opacity,
        top: box.top, right: document.documentElement.clientWidth - box.right,
        backdrop: getComputedStyle(host, '::backdrop').display,
      });
    })())";
    const json::Value expected =
        parsed(R"json({"position":"fixed","padding":"0px","margin":"0px","border":"0px",)json"
               R"json("background":"rgba(0, 0, 0, 0)","transform":"none","opacity":"1",)json"
               R"json("top":12,"right":16,"backdrop":"none"})json");

    struct Close {
      std::string keys;
      std::string click;
    };
    const Close closes[] = {{.keys = "Escape", .click = ""}, {.keys = "", .click = "Close find"}};
    for (const Close& close : closes) {
      SCOPED_TRACE(close.keys + close.click);
      EXPECT_EQ(find(a, window)["shown"], true);
      EXPECT_EQ(parsed(evaluate(a, window, kLayout)), expected);
      if (!close.keys.empty()) {
        press(window, close.keys);
      } else {
        evaluate(a, window, click_script(close.click));
      }
      const json::Value now =
          wait_for_state(a, window, [](const json::Value& s) { return s["hidden"] == true; });
      EXPECT_EQ(now["shown"], false);
    }
  });
}

TEST(FindInPage, WorksOverAModalDialogAndInADocumentWithoutABody) {
  constexpr char kModalPage[] = R"(<!doctype html><title>modal</title>
<p>gamma outside the dialog</p>
<dialog id="dialog"><p>gamma inside the dialog</p><input id="inside"></dialog>
<script>document.getElementById('dialog').showModal();</script>)";
  constexpr char kBodilessPage[] = R"(<!doctype html><title>bodiless</title>
<p>gamma in a body that goes</p>
<script>
  document.body.remove();
  document.documentElement.append('gamma without a body');
</script>)";
  run_pages({{"modal", {kModalPage}}, {"bodiless", {kBodilessPage}}}, [&](const App& a) {
    struct Case {
      std::string page;
      std::string status;
      // The page's own account afterwards.
      std::string page_script;
      std::string page_state;
    };
    const Case cases[] = {
        {"modal", "1 of 2",
         "JSON.stringify([document.getElementById('dialog').open,"
         " document.getElementById('inside').value])",
         R"([true,""])"},
        {"bodiless", "1 of 1", "String(document.body)", "null"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.page);
      auto opened = open_window(a, c.page);
      ASSERT_TRUE(opened);
      const WebviewWindow window = *opened;
      json::Value now = find(a, window);
      EXPECT_EQ(now["shown"], true);
      // Nothing of the page's lies over the box.
      EXPECT_EQ(evaluate(a, window,
                         "(() => { const r = window.__findTestHost.getBoundingClientRect();"
                         " return String(document.elementFromPoint(r.left + r.width / 2,"
                         " r.top + r.height / 2) === window.__findTestHost); })()"),
                "true");

      press(window, "g a m m a");
      now = wait_for_state(a, window, [](const json::Value& s) { return s["value"] == "gamma"; });
      EXPECT_EQ(now["status"], c.status);
      EXPECT_EQ(now["focused"], true);
      press(window, "Escape");
      now = wait_for_state(a, window, [](const json::Value& s) { return s["hidden"] == true; });
      EXPECT_EQ(now["shown"], false);
      // Escape was the box's: the dialog stays open.
      EXPECT_EQ(evaluate(a, window, c.page_script, ""), c.page_state);
    }
  });
}

TEST(FindInPage, BringsTheMatchItselfIntoViewInsideTallAndScrollingElements) {
  std::string lines;
  for (int i = 1; i < 6000; ++i) lines += "line " + std::to_string(i) + " of the tall text\n";
  lines += "the last line holds the deepneedle\n";
  const std::string pre = "<pre>" + lines + "</pre>";
  run_pages({{"tall", {"<!doctype html><title>tall</title>" + pre}},
             {"plain", {lines, "text/plain; charset=utf-8"}},
             {"scrolling",
              {"<!doctype html><title>scrolling</title><div style=\"height: 1500px\"></div>"
               "<div id=\"scroller\" style=\"height: 240px; width: 300px; overflow: auto\">" +
               pre + "</div><div style=\"height: 1500px\"></div>"}}},
            [](const App& a) {
              // Where the match lies: inside the view, and inside the box that scrolls around it.
              constexpr char kWhere[] = R"((() => {
          const match = [...CSS.highlights.get('vandrel-find')][0].getBoundingClientRect();
          const inside = (box) => match.top >= box.top && match.bottom <= box.bottom &&
                                  match.left >= box.left && match.right <= box.right;
          const scroller = document.getElementById('scroller');
          const view = {top: 0, left: 0, bottom: innerHeight, right: innerWidth};
          return JSON.stringify([inside(view),
                                 !scroller || inside(scroller.getBoundingClientRect())]);
        })())";
              for (const char* page : {"tall", "plain", "scrolling"}) {
                SCOPED_TRACE(page);
                auto opened = open_window(a, page);
                ASSERT_TRUE(opened);
                const WebviewWindow window = *opened;
                find(a, window);
                evaluate(a, window, edit_script("deepneedle"));
                EXPECT_EQ(state(a, window)["status"], "1 of 1");
                EXPECT_EQ(evaluate(a, window, kWhere), "[true,true]");
              }
            });
}

TEST(FindInPage, SelectsExactlyTheMatchWhereLowerCasingChangesTheTextsLength) {
  constexpr char kCasedPage[] = R"(<!doctype html><title>cased</title>
<p id="dotted">İİ gamma İstanbul</p>
<p id="greek">ΟΔΟΣ</p>)";
  run_page("cased", {kCasedPage}, [](const App& a, const WebviewWindow& window) {
    find(a, window);
    struct Case {
      std::string value;
      std::string status;
      std::string marked;
    };
    const Case cases[] = {
        {"gamma", "1 of 1", "gamma"},
        {"İstanbul", "1 of 1", "İstanbul"},
        {"stanbul", "1 of 1", "stanbul"},
        // Part of what one letter lower-cases to takes the whole letter.
        {"i", "1 of 3", "İ"},
        {"i̇i̇ g", "1 of 1", "İİ g"},
        // The final sigma, lower-cased in its context as the field's text is.
        {"οδος", "1 of 1", "ΟΔΟΣ"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      evaluate(a, window, edit_script(c.value));
      const json::Value now = state(a, window);
      EXPECT_EQ(now["status"], c.status);
      EXPECT_EQ(now["marked"], c.marked);
    }
    // Closed, the match is the page's selection, exactly.
    evaluate(a, window, edit_script("gamma"));
    press(window, "Escape");
    const json::Value now =
        wait_for_state(a, window, [](const json::Value& s) { return s["hidden"] == true; });
    EXPECT_EQ(now["selected"], "gamma");
  });
}

// The number of pixels of `colour` (within a small tolerance) in the part of the X window
// `x_window` that `area` gives as a JSON object of left, top, width and height.
int pixels_of(const std::string& x_window, const json::Value& area, const std::string& colour) {
  const std::string shot = artefact_path("find-in-page-hidden.png");
  if (std::system(("/usr/bin/import -window " + x_window + " " + shot).c_str()) != 0) return -1;
  const std::string geometry =
      std::to_string(area["width"].get<int>()) + "x" + std::to_string(area["height"].get<int>()) +
      "+" + std::to_string(area["left"].get<int>()) + "+" + std::to_string(area["top"].get<int>());
  return std::atoi(
      test::command_output("/usr/bin/convert " + shot + " -crop " + geometry +
                           " +repage -fuzz 8% -fill magenta -opaque '" + colour +
                           "' -fuzz 0 -fill black +opaque magenta -fill white -opaque magenta"
                           " -format '%[fx:round(mean*w*h)]' info:")
          .c_str());
}

TEST(FindInPage, AMatchInInvisibleTextIsCountedButNothingElseIsPaintedAsMarked) {
  const std::string fixture = read_file(VANDREL_FIND_FIXTURE);
  ASSERT_FALSE(fixture.empty());
  run_page("fixture", {fixture}, [](const App& a, const WebviewWindow& window) {
    const std::string x_window = test::find_x_window(window.title().value_or(""));
    ASSERT_FALSE(x_window.empty());
    const std::string colour = evaluate(a, window,
                                        "(() => { const probe = document.createElement('i');"
                                        " probe.style.color = 'Highlight';"
                                        " document.documentElement.append(probe);"
                                        " const colour = getComputedStyle(probe).color;"
                                        " probe.remove(); return colour; })()",
                                        "");
    ASSERT_TRUE(colour.starts_with("rgb")) << colour;
    find(a, window);
    // The page as far as the details below the invisible paragraph, left of the box.
    const json::Value page = parsed(evaluate(
        a, window,
        "(() => { const bottom = document.querySelector('details').getBoundingClientRect().bottom;"
        " const left = window.__findTestHost.getBoundingClientRect().left;"
        " return JSON.stringify({left: 0, top: 0, width: Math.floor(left), height:"
        " Math.ceil(bottom)}); })()"));
    ASSERT_TRUE(page.is_object());

    // The mark is painted where it should be: the way of counting sees it.
    evaluate(a, window, edit_script("gamma"));
    EXPECT_TRUE(test::eventually([&] { return pixels_of(x_window, page, colour) > 20; }));

    struct Search {
      std::string value;
      std::string status;
    };
    const Search searches[] = {{"phantom", "1 of 1"}, {"nowhere", "No matches"}};
    for (const Search& search : searches) {
      SCOPED_TRACE(search.value);
      evaluate(a, window, edit_script(search.value));
      const json::Value now = state(a, window);
      EXPECT_EQ(now["status"], search.status);
      EXPECT_EQ(now["marks"], 0);
      // Painted once the earlier mark is gone, and nothing else instead.
      EXPECT_TRUE(test::eventually([&] { return pixels_of(x_window, page, colour) == 0; }, 5));
      EXPECT_EQ(pixels_of(x_window, page, colour), 0);
    }
  });
}

}  // namespace
}  // namespace vandrel::shell
