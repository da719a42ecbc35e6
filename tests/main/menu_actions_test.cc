#include "main/menu_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/recording_sink.h"
#include "built_app.h"
#include "log_home.h"
#include "main/app_windows.h"
#include "main/application_context.h"
#include "main/desktop_config.h"
#include "main/native_menu.h"
#include "shell/testing/scripted_dialogs.h"
#include "shell/testing/test_backend.h"
#include "shell/updater_service.h"
#include "unreachable_feed.h"
#include "updater/update_state.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;
using Request = TestBackend::WindowRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using MenuActionRecordTest = test::LogHomeTest;

TEST_F(MenuActionRecordTest, EveryActivationIsRecordedWithItsId) {
  const std::string ids[] = {"reload", "zoom-reset", "no-such-item", ""};
  EXPECT_EXIT(log_in_child([&] {
                for (const std::string& id : ids) handle_native_menu_action({}, {.id = id});
              }),
              ::testing::ExitedWithCode(0), "");

  const std::vector<json::Value> found = records();
  ASSERT_EQ(found.size(), std::size(ids));
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(found[i]["msg"], "native_menu_action");
    EXPECT_EQ(found[i]["level"], "INFO");
    EXPECT_EQ(found[i]["message"], ids[i]);
    EXPECT_TRUE(found[i]["context"].is_null());
  }
}

constexpr char kMain[] = "main";
constexpr char kSecond[] = "window-1";
constexpr char kPopup[] = "external-popup-main-1";
const char* const kWindows[] = {kMain, kSecond, kPopup};

constexpr char kZoomIn[] =
    "document.documentElement.style.zoom = Math.min(3, "
    "(parseFloat(document.documentElement.style.zoom) || 1) + 0.1)";
constexpr char kZoomOut[] =
    "document.documentElement.style.zoom = Math.max(0.5, "
    "(parseFloat(document.documentElement.style.zoom) || 1) - 0.1)";
// Find… calls the box's script in its own world, never a global of the page's world.
const shell::WorldScript kFindOpen{std::string(kFindWorld), "window.__vandrelFind.open()"};
constexpr char kWindowGone[] =
    "native_menu_action_failed: test backend: the window refuses requests";

// The facade's errors under the program's own target, forgotten once read.
std::vector<std::string> program_errors() {
  std::vector<std::string> texts;
  for (const auto& logged : ::vandrel::test::RecordingSink::installed().take()) {
    if (logged.target == "vandrel_desktop" && logged.level == log::Level::kError)
      texts.push_back(logged.text);
  }
  return texts;
}

TEST(MenuActionTest, EachIdActsOnTheFirstFocusedWindowOnly) {
  static const std::string hosted = hosted_url().href();
  const std::string home = start_page_url(hosted).href();
  struct Case {
    std::string id = "";
    std::optional<std::string> focused = std::nullopt;  // the window with the keyboard focus
    std::string page = hosted;                          // what every window shows
    bool devtools_open = false;                         // in every window, before the action
    std::vector<Request> failing = {};                  // requests that fail in every window
    // The window that changes, and how.
    std::string target = "";
    std::vector<std::string> scripts = {};
    std::vector<shell::WorldScript> world_scripts = {};
    std::vector<std::string> navigations = {};
    int reloads = 0;
    std::vector<std::string> errors = {};
  };
  const std::string deep = hosted + "deep?q=1";
  const Case cases[] = {
      {.id = "find", .focused = kMain, .target = kMain, .world_scripts = {kFindOpen}},
      {.id = "zoom-in", .focused = kSecond, .target = kSecond, .scripts = {kZoomIn}},
      {.id = "zoom-out", .focused = kMain, .target = kMain, .scripts = {kZoomOut}},
      {.id = "zoom-reset",
       .focused = kMain,
       .target = kMain,
       .scripts = {"document.documentElement.style.zoom = 1"}},
      {.id = "back", .focused = kMain, .target = kMain, .scripts = {"history.back()"}},
      {.id = "forward", .focused = kMain, .target = kMain, .scripts = {"history.forward()"}},
      {.id = "home", .focused = kSecond, .target = kSecond, .navigations = {home}},
      // The engine's reload, which also reaches a view whose web process ended and asks again
      // for a page whose load failed.
      {.id = "reload", .focused = kMain, .target = kMain, .reloads = 1},
      {.id = "reload",
       .focused = kMain,
       .page = "about:blank",
       .target = kMain,
       .navigations = {home}},
      // A start page, also one waiting out failed loads, tries its page again at once.
      {.id = "reload",
       .focused = kMain,
       .page = start_page_url(deep, 3).href(),
       .target = kMain,
       .navigations = {start_page_url(deep).href()}},
      {.id = "reload",
       .focused = kSecond,
       .page = "vandrel-start://localhost/?failures=2",
       .target = kSecond,
       .navigations = {home}},
      // A URL that cannot be read or parsed is reloaded all the same, silently.
      {.id = "reload",
       .focused = kMain,
       .page = "about:blank",
       .failing = {Request::kUrl},
       .target = kMain,
       .reloads = 1},
      {.id = "reload", .focused = kMain, .page = "not a url", .target = kMain, .reloads = 1},
      {.id = "devtools", .focused = kMain, .target = kMain},
      {.id = "devtools", .focused = kMain, .devtools_open = true, .target = kMain},
      {.id = "devtools",
       .focused = kMain,
       .devtools_open = true,
       .failing = {Request::kDeveloperToolsState},
       .target = kMain},
      // Ids are whole, exact texts.
      {.id = "no-such-item", .focused = kMain},
      {.id = "Find", .focused = kMain},
      {.id = "zoom-in ", .focused = kMain},
      // Nobody has the focus, or the one that has it cannot say so.
      {.id = "zoom-in", .focused = std::nullopt},
      {.id = "home", .focused = std::nullopt},
      {.id = "devtools", .focused = std::nullopt},
      {.id = "find", .focused = kMain, .failing = {Request::kFocus}},
      // A pop-up with the focus gets the action; its page lacks the find global.
      {.id = "zoom-in", .focused = kPopup, .target = kPopup, .scripts = {kZoomIn}},
      {.id = "find", .focused = kPopup, .target = kPopup, .world_scripts = {kFindOpen}},
      {.id = "home", .focused = kPopup, .target = kPopup, .navigations = {home}},
      // A failing run or navigation is logged once and changes nothing.
      {.id = "zoom-in", .focused = kMain, .failing = {Request::kScript}, .errors = {kWindowGone}},
      {.id = "find", .focused = kMain, .failing = {Request::kScript}, .errors = {kWindowGone}},
      {.id = "home", .focused = kMain, .failing = {Request::kNavigation}, .errors = {kWindowGone}},
      {.id = "reload",
       .focused = kMain,
       .page = "about:blank",
       .failing = {Request::kNavigation},
       .errors = {kWindowGone}},
      {.id = "reload", .focused = kMain, .failing = {Request::kReload}, .errors = {kWindowGone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " focused on " + c.focused.value_or("nothing") + " showing " + c.page);
    auto backend = std::make_shared<TestBackend>();
    auto app = shell::Builder().build(backend, build_application_context({}, *backend));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    ASSERT_TRUE(create_app_window(*app, kMain, hosted_url()).has_value());
    ASSERT_TRUE(create_app_window(*app, kSecond, hosted_url()).has_value());
    shell::WindowAttributes popup = shell::new_window_attributes(kPopup, "about:blank");
    popup.visible = false;
    popup.focused = false;
    ASSERT_TRUE(shell::build_webview_window(*app, std::move(popup)).has_value());
    for (const char* label : kWindows) {
      backend->simulate_page_load(label, c.page);
      if (c.devtools_open) {
        ASSERT_TRUE(shell::find_webview_window(*app, label)->open_developer_tools());
      }
      for (Request request : c.failing) backend->fail_window_request(label, request, true);
    }
    backend->set_focused_window(c.focused);
    program_errors();

    handle_native_menu_action(*app, {.id = c.id});

    EXPECT_EQ(program_errors(), c.errors);
    for (const char* label : kWindows) {
      SCOPED_TRACE(label);
      const auto record = backend->window_record(label);
      ASSERT_TRUE(record.has_value());
      const bool target = c.target == label;
      EXPECT_EQ(record->evaluated_scripts, target ? c.scripts : std::vector<std::string>{});
      EXPECT_EQ(record->evaluated_world_scripts,
                target ? c.world_scripts : std::vector<shell::WorldScript>{});
      EXPECT_EQ(record->navigations, target ? c.navigations : std::vector<std::string>{});
      EXPECT_EQ(record->reloads, target ? c.reloads : 0);
      // Toggled only in the target; opened too when its state cannot be read.
      const bool toggled = target && c.id == "devtools";
      const bool readable = std::find(c.failing.begin(), c.failing.end(),
                                      Request::kDeveloperToolsState) == c.failing.end();
      EXPECT_EQ(record->devtools_open, toggled ? !(c.devtools_open && readable) : c.devtools_open);
    }
    // Ended, so that the windows let go of the hooks that hold the application.
    app->request_exit(0);
    app->run({});
  }
}

// Runs the application's loop on the test thread while `driver` works on another thread; the
// loop ends when the driver has returned.
void run_with_driver(const shell::App& app, const std::function<void()>& driver) {
  std::thread worker([&] {
    driver();
    app.request_exit(0);
  });
  app.run([](const shell::App&, const shell::RunEvent&) {});
  worker.join();
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using NewWindowTest = test::BuiltAppTest;

// Each test runs in a process of its own under CTest, so the window numbers start at 1 here.
TEST_F(NewWindowTest, OpensNumberedWindowsOnTheStartPageAndUsesUpFailedNumbers) {
  const std::string first_page = start_page_url(hosted_url().href()).href();
  std::vector<std::string> errors;
  run_with_driver(app_, [&] {
    auto choose_new_window = [&] {
      ASSERT_TRUE(
          app_.dispatch_to_ui_thread([&] { handle_native_menu_action(app_, {.id = "new"}); }));
    };
    program_errors();
    backend_->fail_window_builds(1);
    choose_new_window();
    ASSERT_TRUE(eventually([&] {
      for (std::string& text : program_errors()) errors.push_back(std::move(text));
      return !errors.empty();
    }));
    choose_new_window();
    choose_new_window();
    ASSERT_TRUE(eventually([&] {
      return backend_->window_record("window-2") && backend_->window_record("window-3");
    }));
  });

  EXPECT_THAT(errors,
              ElementsAre("new_window_failed: test backend: the window could not be built"));
  EXPECT_FALSE(backend_->window_record("window-1").has_value());
  for (const char* label : {"window-2", "window-3"}) {
    SCOPED_TRACE(label);
    const auto record = backend_->window_record(label);
    EXPECT_EQ(record->attributes.url, first_page);
    EXPECT_EQ(record->attributes.title, "vandrel");
  }
  EXPECT_THAT(program_errors(), IsEmpty());
}

TEST(CheckForUpdatesActionTest, StartsAManualCheckWhoseFailureIsShown) {
  auto backend = std::make_shared<TestBackend>();
  auto dialogs = std::make_shared<shell::testing::ScriptedDialogService>();
  backend->set_dialog_service(dialogs);
  shell::Builder builder;
  builder.manage(updater::UpdateState{});
  auto app = builder.build(backend, build_application_context({}, *backend));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  shell::set_updater_service(*app, std::make_shared<test::UnreachableFeed>());
  ASSERT_TRUE(build_native_menu(*app).has_value());

  run_with_driver(*app, [&] {
    ASSERT_TRUE(app->dispatch_to_ui_thread(
        [&] { handle_native_menu_action(*app, {.id = "check-updates"}); }));
    // An automatic check that fails shows nothing: the dialog tells the two apart.
    EXPECT_TRUE(dialogs->wait_until_shown(1, std::chrono::seconds(30)));
  });

  const std::vector<shell::MessageDialog> shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "vandrel updates");
  EXPECT_EQ(shown[0].kind, shell::MessageDialogKind::kError);
  EXPECT_EQ(shown[0].text,
            "Could not check for updates. Check your connection and try again from Check for "
            "Updates\u2026");
}

}  // namespace
}  // namespace vandrel::desktop
