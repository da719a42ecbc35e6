// What the menu actions ask of a GTK web-view window: whether it has the keyboard focus, and
// whether its developer tools are open.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/webview_window.h"
#include "shell/window_core.h"
#include "webview_scenario.h"
#include "x_input.h"

namespace vandrel::shell {
namespace {

using test::eventually;

// Runs `scenario` on a worker thread while the loop of a new GTK application runs.
void run_scenario(const std::function<void(const App&)>& scenario) {
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  auto app = Builder().build(*backend, ApplicationContext{});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  test::run_then_exit(*app, scenario);
}

// Builds a 400×300 window on about:blank with developer tools enabled, which the inspector test
// relies on. If building fails, it records a non-fatal failure and returns a default
// WebviewWindow, so the scenario keeps running.
WebviewWindow build(const App& app, const std::string& label, const std::string& title) {
  auto attributes = new_window_attributes(label, "about:blank");
  attributes.title = title;
  attributes.inner_size = LogicalSize{400, 300};
  attributes.devtools = true;
  auto window = build_webview_window(app, std::move(attributes));
  EXPECT_TRUE(window.has_value()) << window.error().text();
  return window.value_or(WebviewWindow());
}

// An error result counts as "not focused", the same as false, so asking about a destroyed window
// yields false here.
bool focused(const WebviewWindow& window) {
  Result<bool> answer = window.is_focused();
  return answer.has_value() && *answer;
}

TEST(GtkWindowRequests, TheFocusedWindowIsTheOneWithTheXFocus) {
  run_scenario([](const App& app) {
    const WebviewWindow one = build(app, "one", "focus one");
    const WebviewWindow two = build(app, "two", "focus two");
    struct Case {
      std::string title;
      const WebviewWindow* has_focus;
      const WebviewWindow* other;
    };
    // Each case focuses one window by its title through xdotool. Titles must be unique and match
    // exactly, because find_x_window anchors the name pattern with ^ and $.
    const Case cases[] = {{"focus one", &one, &two}, {"focus two", &two, &one}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.title);
      ASSERT_TRUE(test::focus_x_window(test::find_x_window(c.title)));
      // The window's own answer may lag behind the X focus change, so the check is retried through
      // eventually rather than made once. It also requires the other window to report no focus.
      EXPECT_TRUE(eventually([&] { return focused(*c.has_focus) && !focused(*c.other); }));
    }
    ASSERT_TRUE(one.destroy());
    // Once destroyed, the window answers is_focused with an error rather than false, and this
    // checks for that error.
    EXPECT_TRUE(eventually([&] { return !one.is_focused().has_value(); }));
  });
}

// Looks up the WebKit inspector on the UI thread. It stays null if the window's native object is
// not a GtkWebviewWindow or has no view, and the caller asserts against that.
WebKitWebInspector* inspector_of(const App& app, const WebviewWindow& window) {
  WebKitWebInspector* inspector = nullptr;
  EXPECT_TRUE(app.dispatch_to_ui_thread([&] {
    auto* native = dynamic_cast<gtk::GtkWebviewWindow*>(window.core()->native.get());
    if (native != nullptr && native->view() != nullptr)
      inspector = webkit_web_view_get_inspector(native->view());
  }));
  return inspector;
}

// The inspector may also be opened and closed by the engine itself (the page's context menu,
// the inspector's own close button); the window reports what the engine shows either way.
TEST(GtkWindowRequests, DeveloperToolsStateIsTheEnginesOwn) {
  run_scenario([](const App& app) {
    const WebviewWindow window = build(app, "main", "developer tools");
    WebKitWebInspector* inspector = inspector_of(app, window);
    ASSERT_NE(inspector, nullptr);
    // A failed query never matches the wanted state, so open_is(false) does not pass on an error.
    auto open_is = [&](bool wanted) {
      return eventually([&] {
        Result<bool> open = window.are_developer_tools_open();
        return open.has_value() && *open == wanted;
      });
    };
    struct Case {
      std::string what;
      std::function<void()> act;
      bool open;
    };
    // The cases run in order, and each starts from the state the previous one left. Starting
    // closed, they alternate between the shell and the engine as the side that opens or closes.
    const Case cases[] = {
        {"opened by the shell", [&] { ASSERT_TRUE(window.open_developer_tools()); }, true},
        {"closed by the engine",
         [&] {
           // WebKit calls go through dispatch_to_ui_thread rather than running on the scenario's
           // worker thread.
           ASSERT_TRUE(app.dispatch_to_ui_thread([&] { webkit_web_inspector_close(inspector); }));
         },
         false},
        {"opened by the engine",
         [&] {
           ASSERT_TRUE(app.dispatch_to_ui_thread([&] { webkit_web_inspector_show(inspector); }));
         },
         true},
        {"closed by the shell", [&] { ASSERT_TRUE(window.close_developer_tools()); }, false},
    };
    // Checks the starting state (closed) first, so the first case's "open" really reflects the
    // shell's request.
    EXPECT_TRUE(open_is(false));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.act();
      EXPECT_TRUE(open_is(c.open));
    }
    ASSERT_TRUE(window.destroy());
    // After destroy, the query must fail rather than report false.
    EXPECT_TRUE(eventually([&] { return !window.are_developer_tools_open().has_value(); }));
  });
}

}  // namespace
}  // namespace vandrel::shell
