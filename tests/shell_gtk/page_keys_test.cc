/*
 * Checks, with the real web engine and keys sent through X input, that Control keys go to the
 * focused page before the menu's editing entries, while the custom item and Close Window take
 * their keys first. The page comes from the custom scheme and reports its state as a JSON title.
 * read_state parses that title into a PageState, and eventually polls until it matches an expected
 * one. install_menu runs on the UI thread before the window is built. find_menu_item walks the GTK
 * widget tree so that Undo can be activated without any key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/menu.h"
#include "shell/webview_window.h"
#include "webview_scenario.h"
#include "x_input.h"

namespace vandrel::shell {
namespace {

using test::eventually;
using test::find_x_window;
using test::native_of;
using test::on_ui;
using test::page_title;
using test::press_keys;

constexpr char kScheme[] = "vandrel-keys-test";
constexpr char kPageUrl[] = "vandrel-keys-test://localhost/editor";
constexpr char kWindowTitle[] = "vandrel page keys";
// A text area with two undo steps ("one", then " two"), and a page that records every Control key
// it sees, cancelling them while `cancel` is set; its state is its title.
constexpr char kPage[] = R"(<!doctype html><title>loading</title>
<textarea id="t"></textarea>
<script>
const t = document.getElementById('t');
const seen = [];
let undos = 0;
window.cancel = false;
function report() {
  document.title = JSON.stringify({seen, value: t.value, start: t.selectionStart,
                                   end: t.selectionEnd, undos});
}
document.addEventListener('keydown', (e) => {
  if (!e.ctrlKey || e.key === 'Control') return;
  seen.push(e.key);
  if (window.cancel) e.preventDefault();
  setTimeout(report, 0);
});
t.addEventListener('input', (e) => { if (e.inputType === 'historyUndo') undos++; report(); });
document.addEventListener('selectionchange', () => setTimeout(report, 0));
t.focus();
document.execCommand('insertText', false, 'one');
t.setSelectionRange(3, 3);
document.execCommand('insertText', false, ' two');
report();
</script>)";

// Every field defaults to an empty or -1 value, so a title that is not yet a report never equals
// any state the test waits for.
struct PageState {
  std::vector<std::string> seen;
  std::string value;
  int start = -1;
  int end = -1;
  int undos = -1;
  friend bool operator==(const PageState&, const PageState&) = default;
};

// A title that does not parse to an object gives the default PageState, and so does the page's
// first title, "loading". A missing key takes the same default.
PageState read_state(const App& app, const WebviewWindow& window) {
  const json::Value state = json::Value::parse(page_title(app, window), nullptr, false);
  if (!state.is_object()) return {};
  return PageState{.seen = state.value("seen", std::vector<std::string>{}),
                   .value = state.value("value", ""),
                   .start = state.value("start", -1),
                   .end = state.value("end", -1),
                   .undos = state.value("undos", -1)};
}

// The menu item labelled `label` among the widgets under `root`. UI thread.
GtkWidget* find_menu_item(GtkWidget* root, const std::string& label) {
  // Separator items are skipped. An item's own label is checked before its submenu, and its
  // submenu before any container children. The search is depth-first and the first match wins.
  if (GTK_IS_MENU_ITEM(root) && !GTK_IS_SEPARATOR_MENU_ITEM(root)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(root));
    if (text != nullptr && label == text) return root;
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
      if (GtkWidget* found = find_menu_item(submenu, label)) return found;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  // The list from gtk_container_get_children belongs to the caller and is freed here. The loop
  // stops at the first match.
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next)
    found = find_menu_item(GTK_WIDGET(it->data), label);
  g_list_free(children);
  return found;
}

// Unwraps a Result while the menu is built, adding a non-fatal failure that carries the error's
// text when there is no value.
template <class T>
T must(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return std::move(*result);
}

// The editing entries, Close Window and one custom item, as the program's menu has them.
Result<void> install_menu(const App& app) {
  // Each call makes a new standard item of the given kind.
  auto standard = [&](PredefinedKind kind) {
    return must(create_standard_menu_item(app, kind, std::nullopt));
  };
  Menu bar = must(create_menu_bar(app));
  auto file = must(create_submenu(app, "File", true, {standard(PredefinedKind::kCloseWindow)}));
  // The custom "find" item holds CmdOrCtrl+F, the key pressed near the end to show the menu taking
  // it ahead of the page.
  auto edit = must(
      create_submenu(app, "Edit", true,
                     {standard(PredefinedKind::kUndo), standard(PredefinedKind::kRedo),
                      standard(PredefinedKind::kCut), standard(PredefinedKind::kCopy),
                      standard(PredefinedKind::kPaste), standard(PredefinedKind::kSelectAll),
                      must(create_menu_item(app, "find", "Find\u2026", true, "CmdOrCtrl+F"))}));
  // The first append that fails is returned unchanged, and the bar is then never installed.
  for (const Submenu& submenu : {file, edit}) {
    if (auto appended = append_menu_entry(app, bar, submenu); !appended) return appended;
  }
  auto installed = set_application_menu(app, std::move(bar));
  if (!installed) return std::unexpected(installed.error());
  return {};
}

TEST(GtkPageKeys, TheFocusedPageGetsTheEditingKeysFirstAndTheMenuActsOnlyWhenItLeavesThem) {
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  std::vector<std::string> menu_ids;
  Builder builder;
  builder.register_custom_protocol(kScheme, [](const App&, const SchemeRequest&,
                                               SchemeResponder responder) {
    responder.respond(
        {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = kPage});
  });
  // menu_ids is read through on_ui while the scenario runs, and read directly only after
  // run_then_exit has returned.
  builder.on_menu_event([&](const App&, const MenuEvent& event) { menu_ids.push_back(event.id); });
  auto app = builder.build(*backend, ApplicationContext{});
  ASSERT_TRUE(app.has_value()) << app.error().text();

  // Set by the scenario's last step and checked after the scenario ends.
  bool closed = false;
  test::run_then_exit(*app, [&](const App&) {
    ASSERT_TRUE(app->dispatch_to_ui_thread([&] { ASSERT_TRUE(install_menu(*app)); }));
    auto attributes = new_window_attributes("main", kPageUrl);
    attributes.title = kWindowTitle;
    auto window = build_webview_window(*app, std::move(attributes));
    ASSERT_TRUE(window.has_value()) << window.error().text();
    const std::string x_window = find_x_window(kWindowTitle);
    ASSERT_FALSE(x_window.empty());
    // "one" plus " two" is seven characters, so the caret sits at 7 with start equal to end, and
    // no undo has happened yet.
    const PageState typed{.seen = {}, .value = "one two", .start = 7, .end = 7, .undos = 0};
    ASSERT_TRUE(eventually([&] { return read_state(*app, *window) == typed; }))
        << page_title(*app, *window);

    // A page that cancels the keys keeps its text and selection: the menu's entries do not act.
    ASSERT_TRUE(window->evaluate_script("window.cancel = true"));
    // While cancel is set, both keys are recorded, but select-all and undo do nothing. Only seen
    // changes, to {"a", "z"}.
    ASSERT_TRUE(press_keys(x_window, "ctrl+a ctrl+z"));
    PageState cancelled = typed;
    cancelled.seen = {"a", "z"};
    EXPECT_TRUE(eventually([&] { return read_state(*app, *window) == cancelled; }))
        << page_title(*app, *window);

    // A page that leaves them: select all, then exactly one undo step, once.
    ASSERT_TRUE(window->evaluate_script("window.cancel = false"));
    // Select all moves start to 0 and leaves end at 7.
    ASSERT_TRUE(press_keys(x_window, "ctrl+a"));
    PageState selected = cancelled;
    selected.seen = {"a", "z", "a"};
    selected.start = 0;
    EXPECT_TRUE(eventually([&] { return read_state(*app, *window) == selected; }))
        << page_title(*app, *window);
    // One undo step removes " two" and leaves "one". An undos count of exactly 1 shows the step
    // was not also applied a second time by the menu.
    ASSERT_TRUE(press_keys(x_window, "ctrl+z"));
    EXPECT_TRUE(eventually([&] {
      const PageState state = read_state(*app, *window);
      return state.value == "one" && state.undos == 1;
    })) << page_title(*app, *window);

    // The Edit menu chosen with the mouse acts whatever the page does with keys.
    ASSERT_TRUE(window->evaluate_script("window.cancel = true"));
    // cancel is true again, yet activating Undo directly still undoes the first step. That leaves
    // value empty and undos at 2.
    ASSERT_TRUE(app->dispatch_to_ui_thread([&] {
      GtkWidget* undo = find_menu_item(GTK_WIDGET(native_of(*window)->window()), "Undo");
      ASSERT_NE(undo, nullptr);
      gtk_menu_item_activate(GTK_MENU_ITEM(undo));
    }));
    EXPECT_TRUE(eventually([&] {
      const PageState state = read_state(*app, *window);
      return state.value.empty() && state.undos == 2;
    })) << page_title(*app, *window);

    // The custom items' keys and Close Window come first, as before: the page cannot keep them.
    ASSERT_TRUE(press_keys(x_window, "ctrl+f"));
    EXPECT_TRUE(eventually([&] {
      // Ctrl+F reaches the custom item even though the page is still cancelling Control keys.
      return on_ui<bool>(*app, [&] { return menu_ids == std::vector<std::string>{"find"}; });
    }));
    ASSERT_TRUE(press_keys(x_window, "ctrl+w"));
    // Ctrl+W goes to Close Window. The result of eventually is kept because this is the scenario's
    // last step.
    closed = eventually([&] { return !find_webview_window(*app, "main").has_value(); });
  });
  EXPECT_TRUE(closed);
  // Neither the key presses nor activating Undo directly added any id besides "find".
  EXPECT_THAT(menu_ids, ::testing::ElementsAre("find"));
}

}  // namespace
}  // namespace vandrel::shell
