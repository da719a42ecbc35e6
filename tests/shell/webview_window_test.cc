/*
 * Tests WebviewWindow on the in-memory TestBackend. The areas covered are label uniqueness,
 * attributes passed to the native window, and the navigation, page-load and new-window hooks.
 * Further tests cover requests from worker threads before and after the loop ends, destruction and
 * close events, the crash-reload limit and its hook, window.close() from a page, and focus. Most
 * tests end with request_exit and run, so the loop's exit clean-up destroys the remaining windows.
 * Tests that check logs first drain the installed RecordingSink with take(), so messages logged
 * earlier are not counted. CrashReloads is also tested directly with explicit time points.
 */
#include "shell/webview_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/recording_sink.h"
#include "base/log/log.h"
#include "shell/app.h"
#include "shell/crash_reloads.h"
#include "shell/log_targets.h"
#include "shell/testing/test_backend.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TestBackend;

using Logged = ::vandrel::test::LoggedMessage;

::vandrel::test::RecordingSink& sink() { return ::vandrel::test::RecordingSink::installed(); }

// Takes a Builder so that a test can register custom protocols before the App is built.
struct Fixture {
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  App app;
  explicit Fixture(Builder builder = Builder()) {
    auto built = builder.build(backend, test::test_context());
    EXPECT_TRUE(built.has_value()) << built.error().text();
    if (built) app = *built;
  }
};

// Keeps only the kind of each run event, so ElementsAre can check their order.
std::vector<RunEventKind> kinds(const std::vector<RunEvent>& events) {
  std::vector<RunEventKind> result;
  for (const auto& event : events) result.push_back(event.kind);
  return result;
}

// A label stays taken while its window exists, and a failed build does not claim its label.
TEST(WebviewWindow, ALabelIsTakenUntilItsWindowIsGone) {
  Fixture f;
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("main", "about:blank")));
  auto second = build_webview_window(f.app, new_window_attributes("main", "about:blank"));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().text(), HasSubstr("\"main\" already exists"));
  EXPECT_EQ(list_webview_windows(f.app).size(), 1u);

  // Makes the next window build fail. The same label "broken" then builds successfully right
  // after.
  f.backend->fail_window_builds(1);
  EXPECT_FALSE(build_webview_window(f.app, new_window_attributes("broken", "about:blank")));
  EXPECT_FALSE(find_webview_window(f.app, "broken"));
  EXPECT_TRUE(build_webview_window(f.app, new_window_attributes("broken", "about:blank")));
  f.app.request_exit(0);
  f.app.run({});
}

TEST(WebviewWindow, CarriesTheAttributesToTheNativeWindow) {
  Fixture f;
  auto attributes = new_window_attributes("main", "https://app.example.test/");
  attributes.title = "vandrel";
  attributes.inner_size = LogicalSize{1440, 960};
  attributes.min_inner_size = LogicalSize{900, 640};
  attributes.devtools = true;
  attributes.drag_drop_handler = false;
  // Plain scripts and world scripts go into separate lists. The plain ones keep their order,
  // first() before second(), even though a world script was added between them.
  add_initialization_script(attributes, "first()");
  add_initialization_script(attributes, WorldScript{"own", "isolated()"});
  add_initialization_script(attributes, "second()");
  // An empty hook still counts as set, so had_page_load_hook is true, while the navigation hook
  // that was never set is reported as absent.
  attributes.page_load_hook = [](const WebviewWindow&, const std::string&, PageLoadEvent) {};
  auto window = build_webview_window(f.app, std::move(attributes));
  ASSERT_TRUE(window.has_value());
  // Hidden, unfocused and left off the taskbar; the record shows each flag reached the native
  // window.
  auto hidden = new_window_attributes("external-popup-main-1", "about:blank");
  hidden.visible = false;
  hidden.focused = false;
  hidden.skip_taskbar = true;
  ASSERT_TRUE(build_webview_window(f.app, std::move(hidden)));

  auto main = f.backend->window_record("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "https://app.example.test/");
  EXPECT_THAT(main->attributes.initialization_scripts, ElementsAre("first()", "second()"));
  EXPECT_THAT(main->attributes.world_initialization_scripts,
              ElementsAre(WorldScript{"own", "isolated()"}));
  EXPECT_TRUE(main->attributes.devtools);
  EXPECT_FALSE(main->attributes.drag_drop_handler);
  EXPECT_TRUE(main->had_page_load_hook);
  EXPECT_FALSE(main->had_navigation_hook);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(window->title(), "vandrel");
  auto popup = f.backend->window_record("external-popup-main-1");
  ASSERT_TRUE(popup);
  EXPECT_FALSE(popup->visible);
  EXPECT_FALSE(popup->focused);
  EXPECT_TRUE(popup->attributes.skip_taskbar);

  // The empty name would be the page's own world.
  auto unnamed = new_window_attributes("unnamed-world", "about:blank");
  // Refused at build time, and the backend never receives a window record for it.
  add_initialization_script(unnamed, WorldScript{"", "theirs()"});
  EXPECT_FALSE(build_webview_window(f.app, std::move(unnamed)));
  EXPECT_FALSE(f.backend->window_record("unnamed-world"));
  f.app.request_exit(0);
  f.app.run({});
}

TEST(WebviewWindow, PutsEveryNavigationToTheHook) {
  Builder builder;
  // Registers the start scheme, so its URL parses and reaches the hook instead of being refused as
  // an unknown scheme.
  builder.register_custom_protocol(test::kStartScheme,
                                   [](const App&, const SchemeRequest&, SchemeResponder) {});
  Fixture f(std::move(builder));
  std::vector<std::pair<std::string, UserGesture>> asked;
  auto attributes = new_window_attributes("main", "about:blank");
  // Records each question and allows only https. The uppercase case is allowed, so the hook sees
  // the scheme as "https".
  attributes.navigation_hook = [&asked](const url::Url& url, const UserGesture& gesture) {
    asked.emplace_back(url.href(), gesture);
    return url.scheme() == "https";
  };
  ASSERT_TRUE(build_webview_window(f.app, std::move(attributes)));
  struct Case {
    const char* url;
    UserGesture gesture;
    bool allowed;
    bool asks_hook;
  };
  // Text that is not a URL is refused without asking the hook. Every other case reaches the hook
  // once, with the gesture passed through unchanged.
  const Case cases[] = {
      {"https://app.example.test/a", std::nullopt, true, true},
      {"HTTPS://APP.example.test/", 7, true, true},
      {"data:text/html,hi", 8, false, true},
      {"vandrel-start://localhost/?to=x", std::nullopt, false, true},
      {"not a url", 9, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    asked.clear();
    EXPECT_EQ(f.backend->simulate_navigation_request("main", c.url, c.gesture), c.allowed);
    ASSERT_EQ(asked.size(), c.asks_hook ? 1u : 0u);
    if (c.asks_hook) {
      EXPECT_EQ(asked[0].second, c.gesture);
    }
  }
  // A request for an unknown label yields std::nullopt rather than an allow or a deny.
  EXPECT_EQ(f.backend->simulate_navigation_request("gone", "https://x.test/"), std::nullopt);
  f.app.request_exit(0);
  f.app.run({});
}

TEST(WebviewWindow, ReportsPageLoadsWithTheWindowAndTheUrl) {
  Fixture f;
  std::vector<std::string> loads;
  auto attributes = new_window_attributes("main", "about:blank");
  // At the start of a load the window still reports its previous URL, about:blank. At the finish
  // it reports the loaded URL.
  attributes.page_load_hook = [&loads](const WebviewWindow& window, const std::string& url,
                                       PageLoadEvent event) {
    loads.push_back(window.label() +
                    (event == PageLoadEvent::kStarted ? " started " : " finished ") + url + " " +
                    window.url().value_or("?"));
  };
  ASSERT_TRUE(build_webview_window(f.app, std::move(attributes)));
  f.backend->simulate_page_load("main", "https://app.example.test/");
  EXPECT_THAT(loads, ElementsAre("main started https://app.example.test/ about:blank",
                                 "main finished https://app.example.test/ "
                                 "https://app.example.test/"));
  f.app.request_exit(0);
  f.app.run({});
}

TEST(WebviewWindow, AnswersNewWindowRequestsThroughTheHook) {
  Fixture f;
  NewWindowFeatures seen;
  auto attributes = new_window_attributes("main", "about:blank");
  App app = f.app;
  // Captures a copy of the App so the hook can build the popup. Requests for anything other than
  // about:blank are denied.
  attributes.new_window_hook = [&seen, app](const url::Url& url,
                                            const NewWindowFeatures& features) {
    seen = features;
    if (url.href() != "about:blank") return NewWindowAnswer::deny();
    auto popup = new_window_attributes("external-popup-main-1", "about:blank");
    popup.opener_label = features.opener_label;
    popup.visible = false;
    auto built = build_webview_window(app, std::move(popup));
    // A failed build falls back to deny instead of answering with no window.
    return built ? NewWindowAnswer::use_window(*built) : NewWindowAnswer::deny();
  };
  ASSERT_TRUE(build_webview_window(f.app, std::move(attributes)));

  NewWindowFeatures features;
  features.size = LogicalSize{500, 600};
  auto answer = f.backend->simulate_new_window_request("main", "about:blank", features);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, NewWindowAnswer::Kind::kUseWindow);
  ASSERT_TRUE(answer->window);
  EXPECT_TRUE(find_webview_window(f.app, "external-popup-main-1"));
  EXPECT_EQ(seen.opener_label, "main");
  ASSERT_TRUE(seen.size);
  EXPECT_EQ(seen.size->width, 500);
  // The features' opener label reaches the built popup as its opener.
  EXPECT_EQ(f.backend->window_record("external-popup-main-1")->attributes.opener_label, "main");

  // A second pop-up under a taken label fails to build: the hook's deny stands.
  answer = f.backend->simulate_new_window_request("main", "about:blank");
  EXPECT_EQ(answer->kind, NewWindowAnswer::Kind::kDeny);
  // Denied by the hook's own rule, since the URL is not about:blank.
  answer = f.backend->simulate_new_window_request("main", "https://x.test/");
  EXPECT_EQ(answer->kind, NewWindowAnswer::Kind::kDeny);
  f.app.request_exit(0);
  f.app.run({});
}

// window.open() and window.open('') reach the platform with an empty URL, which names
// about:blank; the press that led to a request comes with it.
TEST(WebviewWindow, AnEmptyNewWindowUrlAsksForAboutBlank) {
  Fixture f;
  std::vector<std::pair<std::string, UserGesture>> asked;
  auto attributes = new_window_attributes("main", "about:blank");
  attributes.new_window_hook = [&asked](const url::Url& url, const NewWindowFeatures& features) {
    asked.emplace_back(url.href(), features.user_gesture);
    return NewWindowAnswer::deny();
  };
  ASSERT_TRUE(build_webview_window(f.app, std::move(attributes)));
  struct Case {
    std::string url;
    UserGesture gesture;
    std::string asked;
  };
  // An empty URL reaches the hook as about:blank. The gesture, present or absent, arrives as
  // given.
  const Case cases[] = {
      {"", std::nullopt, "about:blank"},
      {"", 3, "about:blank"},
      {"about:blank", std::nullopt, "about:blank"},
      {"https://x.test/", 4, "https://x.test/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    asked.clear();
    NewWindowFeatures features;
    features.user_gesture = c.gesture;
    ASSERT_TRUE(f.backend->simulate_new_window_request("main", c.url, features));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, c.asked);
    EXPECT_EQ(asked[0].second, c.gesture);
  }
  f.app.request_exit(0);
  f.app.run({});
}

// The first post runs once the loop has started. It builds the window on the UI thread and starts
// a worker holding a copy of the window handle. The worker's calls are carried to the UI thread
// while the loop runs, and they fail once it has ended.
TEST(WebviewWindow, CarriesRequestsFromWorkersToTheUiThreadAndFailsOnceTheLoopHasEnded) {
  Fixture f;
  std::thread worker;
  std::vector<std::string> results;
  f.app.post_to_event_loop([&] {
    auto window = build_webview_window(f.app, new_window_attributes("main", "about:blank"));
    ASSERT_TRUE(window.has_value());
    worker = std::thread([&, window = *window] {
      auto note = [&](const char* what, bool ok) {
        results.push_back(std::string(what) + (ok ? " ok" : " failed"));
      };
      note("script", window.evaluate_script("go()").has_value());
      note("world script", window.evaluate_script(WorldScript{"own", "mine()"}).has_value());
      // The empty name would be the page's own world.
      note("unnamed world", window.evaluate_script(WorldScript{"", "theirs()"}).has_value());
      note("navigate", window.navigate(*url::Url::parse("https://app.example.test/b")).has_value());
      note("devtools", window.open_developer_tools().has_value());
      // Counts as ok only if the query succeeded and reported the tools as open.
      note("devtools open", window.are_developer_tools_open().value_or(false));
      note("built from a worker",
           build_webview_window(f.app, new_window_attributes("window-1", "about:blank"))
               .has_value());
      // From here the backend refuses requests for main, so the next script fails.
      f.backend->fail_window_requests("main", true);
      note("refused script", window.evaluate_script("again()").has_value());
      // The worker ends the loop itself, and the join below runs after run has returned.
      f.app.request_exit(0);
    });
  });
  f.app.run({});
  worker.join();
  EXPECT_THAT(results, ElementsAre("script ok", "world script ok", "unnamed world failed",
                                   "navigate ok", "devtools ok", "devtools open ok",
                                   "built from a worker ok", "refused script failed"));
  auto record = f.backend->window_record("main");
  // Only successful calls reach the record. Neither theirs() nor the refused again() appears.
  EXPECT_THAT(record->evaluated_scripts, ElementsAre("go()"));
  EXPECT_THAT(record->evaluated_world_scripts, ElementsAre(WorldScript{"own", "mine()"}));
  EXPECT_THAT(record->navigations, ElementsAre("https://app.example.test/b"));

  // The loop has ended; the exit clean-up destroyed the windows.
  auto window = find_webview_window(f.app, "main");
  EXPECT_FALSE(window);
  std::vector<bool> late;
  // A build from a worker after the loop has ended fails.
  std::thread([&] {
    late.push_back(
        build_webview_window(f.app, new_window_attributes("late", "about:blank")).has_value());
  }).join();
  EXPECT_THAT(late, ElementsAre(false));
  // The exit clean-up destroyed what was left, even a window that refused requests.
  EXPECT_TRUE(f.backend->window_record("window-1")->destroyed);
  EXPECT_TRUE(list_webview_windows(f.app).empty());
}

// The nested posts order the steps. First main and other are built and the listener is registered;
// then main is destroyed; then the checks run.
TEST(WebviewWindow, AGoneWindowRefusesRequestsAndTellsItsListeners) {
  Fixture f;
  std::vector<std::string> seen;
  std::optional<WebviewWindow> main;
  f.app.post_to_event_loop([&] {
    auto built = build_webview_window(f.app, new_window_attributes("main", "about:blank"));
    ASSERT_TRUE(built);
    main = *built;
    ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("other", "about:blank")));
    ASSERT_TRUE(main->on_window_event([&seen](const WindowEvent& event) {
      seen.push_back(event.kind == WindowEventKind::kDestroyed ? "destroyed" : "other");
    }));
    f.app.post_to_event_loop([&] {
      ASSERT_TRUE(main->destroy());
      f.app.post_to_event_loop([&] {
        // Once destroyed, the handle refuses requests, reports no URL and is no longer found. The
        // only listed window left is other.
        EXPECT_FALSE(main->evaluate_script("x()").has_value());
        EXPECT_FALSE(main->url().has_value());
        EXPECT_FALSE(find_webview_window(f.app, "main"));
        EXPECT_EQ(list_webview_windows(f.app).size(), 1u);
        f.app.request_exit(0);
      });
    });
  });
  std::vector<RunEvent> events;
  // The run events show main's destruction as one window event. The exit clean-up of other adds no
  // window event to this list.
  f.app.run([&](const App&, const RunEvent& event) { events.push_back(event); });
  EXPECT_THAT(seen, ElementsAre("destroyed"));
  // Destroying a window while another remains does not end the loop by itself.
  EXPECT_THAT(kinds(events), ElementsAre(RunEventKind::kReady, RunEventKind::kWindowEvent,
                                         RunEventKind::kExitRequested, RunEventKind::kExit));
  // The event at index 1 is main's destruction; index 0 is kReady.
  EXPECT_EQ(events[1].window_label, "main");
  EXPECT_EQ(events[1].detail, "destroyed");
}

// Closing the last window by the user ends the loop with exit code 0, through the same events as a
// requested exit.
TEST(WebviewWindow, ClosingTheLastWindowIsAnOrdinaryExit) {
  Fixture f;
  std::vector<std::string> seen;
  f.app.post_to_event_loop([&] {
    auto main = build_webview_window(f.app, new_window_attributes("main", "about:blank"));
    ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("window-1", "about:blank")));
    // main's listener sees its close request and then its destruction.
    main->on_window_event([&seen](const WindowEvent& event) {
      seen.push_back(event.kind == WindowEventKind::kCloseRequested ? "close requested"
                     : event.kind == WindowEventKind::kDestroyed    ? "destroyed"
                                                                    : "other");
    });
    f.app.post_to_event_loop([&] {
      f.backend->simulate_user_close("window-1");
      f.backend->simulate_user_close("main");
    });
  });
  std::vector<RunEvent> events;
  EXPECT_EQ(f.app.run([&](const App&, const RunEvent& event) { events.push_back(event); }), 0);
  EXPECT_THAT(seen, ElementsAre("close requested", "destroyed"));
  std::vector<std::string> details;
  for (const auto& event : events) details.push_back(event.window_label + ":" + event.detail);
  // Events at the two ends carry no window label. kReady comes first, then each window's
  // close-requested and destroyed in closing order, then kExitRequested and kExit.
  EXPECT_THAT(details, ElementsAre(":", "window-1:close-requested", "window-1:destroyed",
                                   "main:close-requested", "main:destroyed", ":", ":"));
  EXPECT_EQ(events[5].kind, RunEventKind::kExitRequested);
  EXPECT_EQ(events[6].kind, RunEventKind::kExit);
  EXPECT_EQ(events[6].exit_code, 0);
}

TEST(WebviewWindow, ReloadsAViewWhoseWebProcessCrashed) {
  // Drains messages logged before this test, so take() below returns only this test's messages.
  sink().take();
  Fixture f;
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("main", "about:blank")));
  f.backend->simulate_web_process_crash("main");
  // One crash gives exactly one reload, logged as a warning on the runtime target.
  EXPECT_EQ(f.backend->window_record("main")->reloads, 1);
  EXPECT_THAT(sink().take(), ElementsAre(Logged{log::Level::kWarn, std::string(kRuntimeTarget),
                                                "webview reloaded"}));
  f.app.request_exit(0);
  f.app.run({});
}

TEST(WebviewWindow, StopsReloadingAViewThatKeepsCrashingUntilItIsNavigatedOrReloaded) {
  sink().take();
  Fixture f;
  auto main = build_webview_window(f.app, new_window_attributes("main", "about:blank"));
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("window-1", "about:blank")));
  const Logged reloaded{log::Level::kWarn, std::string(kRuntimeTarget), "webview reloaded"};
  const Logged stopped{
      log::Level::kWarn, std::string(kRuntimeTarget),
      "webview not reloaded: its web process ended too often; Home or Reload loads it again"};
  // Six crashes: the first three each reload, the fourth logs stopped, and the fifth and sixth
  // neither reload nor log.
  for (int crash = 0; crash < 6; ++crash) f.backend->simulate_web_process_crash("main");
  EXPECT_EQ(f.backend->window_record("main")->reloads, 3);
  EXPECT_THAT(sink().take(), ElementsAre(reloaded, reloaded, reloaded, stopped));
  // The limit is the view's own.
  f.backend->simulate_web_process_crash("window-1");
  EXPECT_EQ(f.backend->window_record("window-1")->reloads, 1);
  EXPECT_THAT(sink().take(), ElementsAre(reloaded));
  // The user's Home or Reload gives the view its reloads back.
  struct Case {
    const char* name;
    std::function<Result<void>()> action;
    // reload() is itself counted in reloads, while navigate() adds none.
    int own_reloads;  // of the action itself
  };
  const Case cases[] = {
      {"navigate", [&] { return main->navigate(*url::Url::parse("https://example.com/")); }, 0},
      {"reload", [&] { return main->reload(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts main past the limit again. Before the first case it is already stopped; before the
    // second it has had one crash since the navigation plus three here.
    for (int crash = 0; crash < 4; ++crash) f.backend->simulate_web_process_crash("main");
    sink().take();
    const int before = f.backend->window_record("main")->reloads;
    ASSERT_TRUE(c.action());
    f.backend->simulate_web_process_crash("main");
    // Each action resets the limit, so the next crash reloads. With reload, the count grows by 2
    // in total.
    EXPECT_EQ(f.backend->window_record("main")->reloads, before + c.own_reloads + 1);
    EXPECT_THAT(sink().take(), ElementsAre(reloaded));
    for (int crash = 0; crash < 3; ++crash) f.backend->simulate_web_process_crash("main");
    // Counting from the reset: crashes two and three reload and crash four stops, matching three
    // reloads in total.
    EXPECT_THAT(sink().take(), ElementsAre(reloaded, reloaded, stopped));
  }
  f.app.request_exit(0);
  f.app.run({});
}

// Past the limit the program names what the view shows instead; that page is loaded without
// giving the view its reloads back, so a page that ends its web process again costs no reload.
TEST(WebviewWindow, ShowsWhatTheReloadsStoppedHookNamesOnEachCrashPastTheLimit) {
  sink().take();
  Fixture f;
  std::vector<std::string> asked;
  std::optional<std::string> answer = "https://example.com/instead";
  auto attributes = new_window_attributes("main", "about:blank");
  attributes.reloads_stopped_hook = [&](const WebviewWindow& window, const std::string& url) {
    EXPECT_EQ(window.label(), "main");
    asked.push_back(url);
    return answer;
  };
  // The page load sets the URL that the hook is asked about.
  ASSERT_TRUE(build_webview_window(f.app, std::move(attributes)));
  f.backend->simulate_page_load("main", "https://example.com/crashing");
  for (int crash = 0; crash < 3; ++crash) f.backend->simulate_web_process_crash("main");
  // Within the limit the hook is not consulted.
  EXPECT_THAT(asked, IsEmpty());
  f.backend->simulate_web_process_crash("main");
  // The fourth crash asks the hook with the crashed page's URL, and the view navigates to the
  // answer.
  EXPECT_THAT(asked, ElementsAre("https://example.com/crashing"));
  EXPECT_THAT(f.backend->window_record("main")->navigations,
              ElementsAre("https://example.com/instead"));
  answer = std::nullopt;
  // Past the limit the hook is asked on every crash. With no answer nothing is loaded, and reloads
  // stays at 3.
  f.backend->simulate_web_process_crash("main");
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(f.backend->window_record("main")->navigations.size(), 1u);
  EXPECT_EQ(f.backend->window_record("main")->reloads, 3);
  f.app.request_exit(0);
  f.app.run({});
}

TEST(WebviewWindow, APagesWindowCloseClosesOnlyAPopup) {
  sink().take();
  Fixture f;
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("main", "about:blank")));
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("window-1", "about:blank")));
  auto popup = new_window_attributes("external-popup-main-1", "about:blank");
  popup.opener_label = "main";
  ASSERT_TRUE(build_webview_window(f.app, std::move(popup)));
  // main asks twice, and window-1 and the popup once each. Only the popup, which has an opener,
  // closes.
  for (const char* label : {"main", "main", "window-1", "external-popup-main-1"})
    f.backend->simulate_page_close(label);
  EXPECT_TRUE(find_webview_window(f.app, "main"));
  EXPECT_TRUE(find_webview_window(f.app, "window-1"));
  EXPECT_FALSE(find_webview_window(f.app, "external-popup-main-1"));
  // Once for each application window, however often its page asks.
  const Logged refused{log::Level::kWarn, std::string(kRuntimeTarget),
                       "window.close() from the page refused: an application window closes only "
                       "when the user or the program closes it"};
  // main's second request logs nothing more, so two warnings come from three refused requests.
  EXPECT_THAT(sink().take(), ElementsAre(refused, refused));
  EXPECT_FALSE(f.backend->loop_ended());
  f.app.request_exit(0);
  f.app.run({});
}

TEST(CrashReloads, AllowsThreeReloadsInAnyMinute) {
  using namespace std::chrono_literals;
  using Answer = CrashReloads::Answer;
  // A default time point; each crash is passed as an offset from it, so the test does not depend
  // on the clock.
  const CrashReloads::Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> crashes;  // after t0
    std::vector<Answer> answers;
  };
  // In "the fourth" case, 59999ms is still within a minute of the crash at 0ms, so it stops; later
  // crashes answer kNone. In the third case the crash at 81s is the fourth since the one at 60s,
  // so only that one stops.
  const Case cases[] = {
      {"three at once", {0ms, 0ms, 0ms}, {Answer::kReload, Answer::kReload, Answer::kReload}},
      {"the fourth within the minute stops them for good",
       {0ms, 10s, 20s, 59999ms, 200s, 400s},
       {Answer::kReload, Answer::kReload, Answer::kReload, Answer::kStop, Answer::kNone,
        Answer::kNone}},
      {"a crash a minute after the first is the first of a new minute",
       {0ms, 10s, 20s, 60s, 70s, 80s, 81s},
       {Answer::kReload, Answer::kReload, Answer::kReload, Answer::kReload, Answer::kReload,
        Answer::kReload, Answer::kStop}},
      {"rare crashes never stop",
       {0ms, 30s, 60s, 90s, 120s, 150s},
       {Answer::kReload, Answer::kReload, Answer::kReload, Answer::kReload, Answer::kReload,
        Answer::kReload}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReloads limit;
    std::vector<Answer> answers;
    for (auto after : c.crashes) answers.push_back(limit.crashed(t0 + after));
    EXPECT_EQ(answers, c.answers);
  }
  CrashReloads limit;
  // Four crashes at once reach kStop. reset() then makes the next crash reload again.
  for (int i = 0; i < 4; ++i) limit.crashed(t0);
  limit.reset();
  EXPECT_EQ(limit.crashed(t0 + 1s), Answer::kReload);
}

TEST(WebviewWindow, ReportsTheFocusedWindow) {
  Fixture f;
  auto main = build_webview_window(f.app, new_window_attributes("main", "about:blank"));
  auto other = build_webview_window(f.app, new_window_attributes("window-1", "about:blank"));
  f.backend->set_focused_window("window-1");
  EXPECT_EQ(main->is_focused(), false);
  EXPECT_EQ(other->is_focused(), true);
  // With no focused window, no window reports focus.
  f.backend->set_focused_window(std::nullopt);
  EXPECT_EQ(other->is_focused(), false);
  f.app.request_exit(0);
  f.app.run({});
}

}  // namespace
}  // namespace vandrel::shell
