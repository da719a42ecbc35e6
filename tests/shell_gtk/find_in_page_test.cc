// The find-in-page script in the real web engine: a fixture page in a GTK web-view window, the
// box driven by evaluated DOM events and by real key presses through the X server.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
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
constexpr char kPageUrl[] = "vandrel-find-test://localhost/fixture";
constexpr char kTitle[] = "find test";
constexpr auto kDeadline = std::chrono::seconds(30);

// Added before the find script, as only a script of the shell itself could be: it keeps the
// box's closed root where the test can read it.
constexpr char kRootKeeper[] = R"(
(() => {
  const attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    const root = attach.call(this, init);
    window.__findTestRoot = root;
    return root;
  };
})();)";

// What the box and the page show, as one JSON object.
constexpr char kState[] = R"(
(() => {
  const root = window.__findTestRoot;
  const host = document.body.lastElementChild;
  const input = root && root.querySelector('input');
  const selection = document.getSelection();
  const mark = CSS.highlights.get('vandrel-find');
  const marked = mark ? [...mark][0] : null;
  return JSON.stringify({
    status: root ? root.querySelector('span').textContent : null,
    hidden: host ? host.hidden : null,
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

// Runs `script` in the page and gives back its result as a string ("" for none). Worker thread.
std::string evaluate(const App& app, const WebviewWindow& window, const std::string& script) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = result->get_future();
  auto dispatched = app.dispatch_to_ui_thread([&] {
    auto* native = test::native_of(window);
    if (native == nullptr || native->view() == nullptr) {
      result->set_value("<no web view>");
      return;
    }
    webkit_web_view_evaluate_javascript(
        native->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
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

json::Value state(const App& app, const WebviewWindow& window) {
  return json::Value::parse(evaluate(app, window, kState), nullptr, /*allow_exceptions=*/false);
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
         quoted + "; input.setSelectionRange(" + std::to_string(text.size()) + ", " +
         std::to_string(text.size()) + ");" +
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

TEST(FindInPage, SearchesRenderedTextAndStepsThroughItsMatches) {
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  const std::string fixture = read_file(VANDREL_FIND_FIXTURE);
  ASSERT_FALSE(fixture.empty());
  Builder builder;
  builder.register_custom_protocol(
      kScheme, [fixture](const App&, const SchemeRequest&, SchemeResponder responder) {
        responder.respond({.status = 200,
                           .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                           .body = fixture});
      });
  auto app = builder.build(*backend, ApplicationContext{});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  test::run_then_exit(
      *app,
      [](const App& a) {
        auto attributes = new_window_attributes("main", kPageUrl);
        attributes.title = kTitle;
        attributes.inner_size = LogicalSize{900, 700};
        add_initialization_script(attributes, kRootKeeper);
        add_initialization_script(attributes, std::string(desktop::assets::find_in_page_js));
        auto built = build_webview_window(a, std::move(attributes));
        ASSERT_TRUE(built.has_value()) << built.error().text();
        const WebviewWindow window = *built;
        ASSERT_TRUE(test::eventually([&] {
          return evaluate(a, window, "document.readyState + ' ' + document.title") ==
                 "complete find fixture";
        })) << "the fixture did not load";

        // Two opens build one box in a closed root that the page's late hook never saw.
        evaluate(a, window, "window.__vandrelFind.open(); window.__vandrelFind.open(); ''");
        EXPECT_EQ(
            evaluate(a, window,
                     "JSON.stringify([document.querySelectorAll("
                     "'body > div[style^=\"position:fixed\"]').length,"
                     " document.body.lastElementChild.shadowRoot,"
                     " document.body.lastElementChild.getAttribute('style'),"
                     " window.__pageGotRoot === undefined,"
                     " window.__findTestRoot.mode])"),
            R"([1,null,"position:fixed;top:12px;right:16px;z-index:2147483647",true,"closed"])");
        EXPECT_EQ(
            evaluate(a, window,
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
        evaluate(a, window, "window.__vandrelFind.open(); ''");
        const std::string x_window = test::find_x_window(kTitle);
        ASSERT_FALSE(x_window.empty());
        ASSERT_TRUE(window.set_focus());
        ASSERT_TRUE(test::press_keys(x_window, "g a m m a"));
        now = wait_for_state(a, window, [](const json::Value& s) { return s["value"] == "gamma"; });
        EXPECT_EQ(now["status"], "1 of 3");
        EXPECT_EQ(now["marked"], "GAMMA");
        EXPECT_EQ(now["in"], "first");
        EXPECT_EQ(now["marks"], 1);
        EXPECT_EQ(now["focused"], true);
        EXPECT_EQ(now["caret"], json::Value::parse("[5,5]"));

        // A picture of the open box for people to look at; a blank screen has one colour.
        const std::string shot = artefact_path("find-in-page-open.png");
        ASSERT_EQ(std::system(("/usr/bin/import -window root " + shot).c_str()), 0);
        EXPECT_GE(std::atoi(test::command_output("/usr/bin/identify -format %k " + shot).c_str()),
                  8);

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
            ASSERT_TRUE(test::press_keys(x_window, step.keys));
          } else {
            evaluate(a, window, click_script(step.click));
          }
          now = wait_for_state(a, window,
                               [&](const json::Value& s) { return s["status"] != before; });
          EXPECT_EQ(now["status"], step.status);
          EXPECT_EQ(now["marked"], step.marked);
          EXPECT_EQ(now["in"], step.in);
          EXPECT_EQ(now["marks"], 1);
          EXPECT_EQ(now["focused"], true);
          EXPECT_EQ(now["caret"], json::Value::parse("[5,5]"));
        }

        // One value per case: the status, and the match marked afterwards.
        struct Search {
          std::string value;
          std::string status;
          std::string marked;
          std::string in;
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
            // Laid out but invisible text is still searched.
            {"phantom", "1 of 1", "phantom", "ghost"},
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
        EXPECT_EQ(now["caret"], json::Value::parse("[1,1]"));

        // A match far down the page is scrolled to the middle of the view.
        evaluate(a, window, edit_script("faraway"));
        EXPECT_EQ(evaluate(a, window,
                           "(() => { const r = document.getElementById('far')"
                           ".getBoundingClientRect(); return String(Math.abs(r.top + r.height / 2"
                           " - innerHeight / 2) < 2); })()"),
                  "true");

        // Escape hides the box and leaves the match as the page's only selection; the next open
        // shows the box as it was, with the field's text selected.
        ASSERT_TRUE(test::press_keys(x_window, "Escape"));
        now = wait_for_state(a, window, [](const json::Value& s) { return s["hidden"] == true; });
        EXPECT_EQ(now["hidden"], true);
        EXPECT_EQ(now["selected"], "faraway");
        EXPECT_EQ(now["ranges"], 1);
        EXPECT_EQ(now["marks"], 0);
        evaluate(a, window, "window.__vandrelFind.open(); ''");
        now = state(a, window);
        EXPECT_EQ(now["hidden"], false);
        EXPECT_EQ(now["status"], "1 of 1");
        EXPECT_EQ(now["value"], "faraway");
        EXPECT_EQ(now["marked"], "faraway");
        EXPECT_EQ(now["caret"], json::Value::parse("[0,7]"));
        EXPECT_EQ(now["focused"], true);

        // "Close find" hides it too.
        evaluate(a, window, click_script("Close find"));
        now = state(a, window);
        EXPECT_EQ(now["hidden"], true);
        EXPECT_EQ(now["selected"], "faraway");

        // What the user selected of the page meanwhile stays selected when the box closes.
        evaluate(a, window, "window.__vandrelFind.open(); ''");
        evaluate(a, window,
                 "getSelection().selectAllChildren(document.getElementById('heading')); ''");
        evaluate(a, window, click_script("Close find"));
        now = state(a, window);
        EXPECT_EQ(now["hidden"], true);
        EXPECT_EQ(now["selected"], "Find in page");

        // A page that replaces its body takes the box with it; the next Find… brings it back.
        evaluate(a, window,
                 "(() => { const body = document.createElement('body');"
                 " body.innerHTML = '<p>fresh text</p>'; document.body = body; return ''; })()");
        evaluate(a, window, "window.__vandrelFind.open(); ''");
        now = state(a, window);
        EXPECT_EQ(now["hidden"], false);
        EXPECT_EQ(now["focused"], true);
        evaluate(a, window, edit_script("fresh"));
        now =
            wait_for_state(a, window, [](const json::Value& s) { return s["status"] == "1 of 1"; });
        EXPECT_EQ(now["status"], "1 of 1");
        EXPECT_EQ(now["marked"], "fresh");
      },
      240);
}

}  // namespace
}  // namespace vandrel::shell
