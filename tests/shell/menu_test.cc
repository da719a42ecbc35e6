/*
 * Exercises the menu API through an App built on the in-memory TestBackend. Each test builds a
 * Fixture, whose constructor runs the Builder with the shared test context and an optional setup
 * hook, and unwraps results with must. The tests cover a number of behaviours: item handles share
 * one state, and a bar owns its submenus and their entries. They also check the default and custom
 * text of predefined entries, input that is refused, and replacing the application menu with its
 * listeners. Threading is covered too: calls from a worker are carried to the UI thread while the
 * loop runs, and all of them fail once it has ended.
 */
#include "shell/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/testing/test_backend.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::ElementsAre;
using testing::TestBackend;

// The backend is declared before app, so it exists when the constructor hands it to the Builder,
// and the App is destroyed before it.
struct Fixture {
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  App app;

  // An empty hook leaves the Builder without a setup step. If the build fails, the expectation
  // records it and app stays default-constructed, so the rest of the test then runs against an
  // empty App.
  explicit Fixture(SetupHook setup = {}) {
    Builder builder;
    if (setup) builder.setup(std::move(setup));
    auto built = builder.build(backend, test::test_context());
    // gtest streams the message only when the expectation fails, so error() is read only from a
    // result that holds an error.
    EXPECT_TRUE(built.has_value()) << built.error().text();
    if (built) app = *built;
  }
};

// Unwraps a Result and records a non-fatal failure with the error text instead of stopping the
// test, so the later expectations in a test still run and report.
template <class T>
T must(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return std::move(*result);
}

// Help as the application builds it: the update item first, then the about box.
struct HelpMenu {
  // Keeps the bar and the update item's handle, so a test can change the item through its handle
  // and then read the change back from the bar.
  Menu bar;
  MenuItem update_item;
};

// The steps run in order: the bar and the update item first, then the about entry, then the Help
// submenu holding both, and last appending it to the bar. The entry order given to create_submenu
// is the order describe_menu prints.
HelpMenu build_help(const App& app) {
  HelpMenu help{
      must(create_menu_bar(app)),
      must(create_menu_item(app, "check-updates", "Check for Updates\u2026", true, std::nullopt))};
  // The record carries the name and version that describe_menu later shows as "(about: vandrel
  // 0.1.4)".
  auto about = must(create_about_menu_item(app, "About vandrel", {"vandrel", "0.1.4"}));
  auto submenu = must(create_submenu(app, "Help", true, {help.update_item, about}));
  EXPECT_TRUE(append_menu_entry(app, help.bar, submenu).has_value());
  return help;
}

// Shows that a copied MenuItem handle refers to the same item state as the original handle.
TEST(Menu, OneItemWithTwoHandlesShowsEveryChangeInItsSubmenu) {
  Fixture fixture;
  const App& app = fixture.app;
  HelpMenu help = build_help(app);
  // This copy is the only handle the changes go through, yet they must appear through
  // help.update_item and in the bar.
  const MenuItem second_handle = help.update_item;
  int notified = 0;
  // Counts notifications; the observer is registered on one handle, while the changes are made
  // through the other.
  help.update_item.observe([&] { ++notified; });

  // describe_menu prints the submenu title flush left and each entry indented by two spaces. An
  // item is followed by "#" and its id, a disabled item by "[disabled]", and an about entry by its
  // record in parentheses.
  EXPECT_THAT(describe_menu(help.bar),
              ElementsAre("Help", "  Check for Updates\u2026 #check-updates",
                          "  About vandrel (about: vandrel 0.1.4)"));
  ASSERT_TRUE(set_menu_item_text(app, second_handle, "Downloading Update\u2026 42%").has_value());
  ASSERT_TRUE(set_menu_item_enabled(app, second_handle, false).has_value());

  EXPECT_EQ(help.update_item.text(), "Downloading Update\u2026 42%");
  EXPECT_FALSE(help.update_item.enabled());
  EXPECT_THAT(describe_menu(help.bar),
              ElementsAre("Help", "  Downloading Update\u2026 42% #check-updates [disabled]",
                          "  About vandrel (about: vandrel 0.1.4)"));
  // Two real changes, the text and then enabled going from true to false, give exactly two
  // notifications.
  EXPECT_EQ(notified, 2);
  // No change, no notice: renderings are not redrawn for nothing.
  ASSERT_TRUE(set_menu_item_enabled(app, second_handle, false).has_value());
  EXPECT_EQ(notified, 2);
}

// Checks ownership: only the bar keeps the submenu and its entries alive, and an observer does
// not.
TEST(Menu, TheBarKeepsItsSubmenusAndTheirEntriesAlive) {
  Fixture fixture;
  // Weak references watch the states without extending their lives, so the expiry checks below
  // measure only what the handles keep.
  std::weak_ptr<MenuItemState> item_state;
  std::weak_ptr<SubmenuState> submenu_state;
  std::weak_ptr<MenuState> bar_state;
  {
    Menu bar = must(create_menu_bar(fixture.app));
    {
      // The last argument is the accelerator, which describe_menu prints after the id.
      auto item = must(create_menu_item(fixture.app, "reload", "Reload", true, "CmdOrCtrl+R"));
      auto separator =
          must(create_standard_menu_item(fixture.app, PredefinedKind::kSeparator, std::nullopt));
      auto full_screen =
          must(create_standard_menu_item(fixture.app, PredefinedKind::kFullscreen, std::nullopt));
      // A rendering that observes the item must not keep it alive.
      item.observe([] {});
      auto view = must(create_submenu(fixture.app, "View", true, {item, separator, full_screen}));
      ASSERT_TRUE(append_menu_entry(fixture.app, bar, view).has_value());
      // Only weak references leave this scope. The item, separator, full_screen and view handles
      // are dropped at the closing brace.
      item_state = item.state();
      submenu_state = view.state();
    }
    bar_state = bar.state();
    // All local handles are gone here, so the item and submenu states are alive only because the
    // bar holds them.
    EXPECT_FALSE(item_state.expired());
    EXPECT_FALSE(submenu_state.expired());
    // A separator is printed as "---", and a predefined entry as its default text followed by its
    // kind in parentheses.
    EXPECT_THAT(describe_menu(bar), ElementsAre("View", "  Reload #reload CmdOrCtrl+R", "  ---",
                                                "  Toggle Full Screen (fullscreen)"));
  }
  // Once the bar is gone, every state expires. That includes the item, which still has an observer
  // registered.
  EXPECT_TRUE(bar_state.expired());
  EXPECT_TRUE(submenu_state.expired());
  EXPECT_TRUE(item_state.expired());
}

// An explicit text replaces the kind's default text, and std::nullopt falls back to the default.
// For kQuit, "Quit vandrel" is shown as given, while no text gives "Quit".
TEST(Menu, PredefinedEntriesShowTheirOwnTextInPlaceOfTheDefault) {
  Fixture fixture;
  struct Case {
    PredefinedKind kind;
    std::optional<std::string> text;
    std::string shown;
  };
  const Case cases[] = {
      {PredefinedKind::kQuit, "Quit vandrel", "Quit vandrel"},
      {PredefinedKind::kQuit, std::nullopt, "Quit"},
      {PredefinedKind::kCloseWindow, std::nullopt, "Close Window"},
      {PredefinedKind::kSelectAll, std::nullopt, "Select All"},
      {PredefinedKind::kFullscreen, std::nullopt, "Toggle Full Screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto entry = must(create_standard_menu_item(fixture.app, c.kind, c.text));
    EXPECT_EQ(predefined_text(entry), c.shown);
  }
}

// Each case must fail. Wrapping each case in a std::function returning Result<void> lets one loop
// check operations that return different value types.
TEST(Menu, RefusesWhatNoMenuCanShow) {
  Fixture fixture;
  const App& app = fixture.app;
  struct Case {
    const char* name;
    std::function<Result<void>()> operation;
  };
  // Keeps only success or the error, dropping the created value, so every case fits the same
  // return type.
  auto as_void = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"bad accelerator",
       [&] { return as_void(create_menu_item(app, "new", "New Window", true, "CmdOrCtrl+NN")); }},
      {"no id", [&] { return as_void(create_menu_item(app, "", "New", true, std::nullopt)); }},
      {"about without its record",
       [&] {
         // kAbout refused here, since this call carries no about record; create_about_menu_item is
         // the path that takes one.
         return as_void(create_standard_menu_item(app, PredefinedKind::kAbout, std::nullopt));
       }},
      {"empty entry", [&] { return as_void(create_submenu(app, "File", true, {MenuItem()})); }},
      {"empty bar",
       [&] { return append_menu_entry(app, Menu(), must(create_submenu(app, "File", true, {}))); }},
      {"empty application menu", [&] { return as_void(set_application_menu(app, Menu())); }},
  };
  // SCOPED_TRACE names the failing case in gtest's output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.operation().has_value());
  }
}

// Checks that set_application_menu hands back the menu it replaced, and that only listeners still
// registered are called.
TEST(Menu, SetApplicationMenuReturnsThePreviousOneAndTellsTheListeners) {
  Fixture fixture;
  const App& app = fixture.app;
  Menu first = must(create_menu_bar(app));
  Menu second = must(create_menu_bar(app));
  std::vector<std::string> heard;
  // The listener reads application_menu at call time. It therefore records which menu is already
  // current when listeners run, comparing states by identity.
  on_application_menu_changed(app, [&] {
    auto current = application_menu(app);
    heard.push_back(current && current->state() == second.state() ? "second" : "first");
  });
  // Registered and removed at once; the absence of "removed" in heard shows a removed listener is
  // never called.
  const uint64_t removed = on_application_menu_changed(app, [&] { heard.push_back("removed"); });
  remove_application_menu_listener(app, removed);

  EXPECT_FALSE(application_menu(app).has_value());
  // Nothing was set before, so the first call returns an empty optional rather than an error.
  auto previous = must(set_application_menu(app, first));
  EXPECT_FALSE(previous.has_value());
  previous = must(set_application_menu(app, second));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->state(), first.state());
  EXPECT_EQ(application_menu(app)->state(), second.state());
  // One notice per set call, and each one already sees the menu just set.
  EXPECT_THAT(heard, ElementsAre("first", "second"));
}

// A worker thread changes a menu item while the loop runs. The change must reach the observer on
// the UI thread before the worker's call returns.
TEST(Menu, AWorkerChangesAnItemOnTheUiThreadAndWaitsForIt) {
  // The test thread runs app.run, so it is the UI thread the observer must run on.
  const auto ui_thread = std::this_thread::get_id();
  std::thread worker;
  MenuItem item;
  std::vector<std::string> seen_by_observer;
  bool observer_on_ui_thread = true;
  std::string seen_by_worker;
  // The setup hook creates the item and starts the worker. The worker copies the App handle, so
  // its calls name the same application.
  Fixture fixture([&](App& app) -> Result<void> {
    item =
        must(create_menu_item(app, "check-updates", "Check for Updates\u2026", true, std::nullopt));
    item.observe([&] {
      // Stays true only if every observer call ran on the UI thread; a single call from another
      // thread turns it false for good.
      observer_on_ui_thread = observer_on_ui_thread && std::this_thread::get_id() == ui_thread;
      seen_by_observer.push_back(item.text());
    });
    worker = std::thread([&, app] {
      auto changed = set_menu_item_text(app, item, "Checking for Updates\u2026");
      EXPECT_TRUE(changed.has_value());
      // The observer ran before the call came back.
      seen_by_worker = seen_by_observer.empty() ? "" : seen_by_observer.back();
      // Creating a submenu from the worker also succeeds while the loop is running.
      auto created = create_submenu(app, "Help", true, {item});
      EXPECT_TRUE(created.has_value());
      // Ends the loop from the worker, so run returns 0 and the join below does not wait forever.
      app.request_exit(0);
    });
    return {};
  });
  EXPECT_EQ(fixture.app.run({}), 0);
  worker.join();
  EXPECT_EQ(seen_by_worker, "Checking for Updates\u2026");
  EXPECT_THAT(seen_by_observer, ElementsAre("Checking for Updates\u2026"));
  EXPECT_TRUE(observer_on_ui_thread);
}

// Once run has returned, every menu operation started from another thread fails, and none of them
// leaves any trace.
TEST(Menu, EveryOperationFromAWorkerFailsOnceTheLoopHasEnded) {
  // The exit is requested before the loop starts, so run returns at once.
  Fixture fixture([](App& app) -> Result<void> {
    app.request_exit(0);
    return {};
  });
  const App& app = fixture.app;
  // These objects are created on the test thread before run, while creation still succeeds; the
  // failing operations below act on them.
  Menu bar = must(create_menu_bar(app));
  MenuItem item = must(create_menu_item(app, "new", "New Window", true, "CmdOrCtrl+N"));
  Submenu file = must(create_submenu(app, "File", true, {item}));
  ASSERT_EQ(app.run({}), 0);

  struct Case {
    const char* name;
    std::function<bool()> succeeds;
  };
  const Case cases[] = {
      {"create_menu_bar", [&] { return create_menu_bar(app).has_value(); }},
      {"create_menu_item",
       [&] {
         return create_menu_item(app, "find", "Find\u2026", true, "CmdOrCtrl+F").has_value();
       }},
      {"create_standard_menu_item",
       [&] { return create_standard_menu_item(app, PredefinedKind::kCopy, {}).has_value(); }},
      {"create_about_menu_item",
       [&] {
         return create_about_menu_item(app, {}, {"vandrel", "0.1.4"}).has_value();
       }},
      {"create_submenu", [&] { return create_submenu(app, "Edit", true, {}).has_value(); }},
      {"append_menu_entry", [&] { return append_menu_entry(app, bar, file).has_value(); }},
      {"set_application_menu", [&] { return set_application_menu(app, bar).has_value(); }},
      {"set_menu_item_text", [&] { return set_menu_item_text(app, item, "New").has_value(); }},
      {"set_menu_item_enabled",
       [&] { return set_menu_item_enabled(app, item, false).has_value(); }},
  };
  // Each operation runs on a new thread that is joined at once, so it is called from off the UI
  // thread after the loop has ended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at true, so the expectation passes only when the operation itself reported failure.
    bool succeeded = true;
    std::thread([&] { succeeded = c.succeeds(); }).join();
    EXPECT_FALSE(succeeded);
  }
  // The failed set_menu_item_text, set_menu_item_enabled and append_menu_entry calls changed
  // nothing. The item keeps its text and stays enabled, and the bar holds no submenu.
  EXPECT_EQ(item.text(), "New Window");
  EXPECT_TRUE(item.enabled());
  EXPECT_TRUE(bar.state()->submenus.empty());
}

}  // namespace
}  // namespace vandrel::shell
