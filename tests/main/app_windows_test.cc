/*
 * Tests the desktop window layer. The pure tests cover how a start page URL is built from a target
 * and a failure count and read back, which URLs the main webview may navigate to, how a URL is
 * classed as hosted, start or external, and how window and popup labels are formed. The fixture
 * tests build windows on a test backend and drive simulated navigations, load failures, page loads
 * and web process crashes, then check the navigations each window recorded. A return to the start
 * page after a failed hosted load is not made while the failure is reported, so those tests run
 * the event loop, or dispatch to the UI thread, before reading the record. The last test logs in a
 * child process and reads back the JSON records it wrote.
 */
#include "main/app_windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_sink.h"
#include "base/log/log.h"
#include "built_app.h"
#include "find_in_page_script.h"
#include "log_home.h"
#include "main/application_context.h"
#include "main/desktop_config.h"
#include "shell/start_scheme.h"
#include "shell/testing/test_backend.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;

// Parses a table row's URL and records a failure that names the row's text, so a bad row is easy
// to find.
url::Url parsed(std::string_view text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

// The target becomes the single form-encoded "to" value. Letters, digits and "*-._" stay as they
// are, a space becomes "+", and every other byte is percent-escaped, including "~" and each byte
// of a UTF-8 character. For example, "#e f" becomes "%23e+f".
TEST(StartPageUrlTest, FormEncodesTheTargetIntoTheOnePairTo) {
  struct Case {
    std::string target;
    std::string query;
  };
  const Case cases[] = {
      {"https://app.example/a?b=c&d#e f", "to=https%3A%2F%2Fapp.example%2Fa%3Fb%3Dc%26d%23e+f"},
      {"AZaz09*-._", "to=AZaz09*-._"},
      {"+%~!'", "to=%2B%25%7E%21%27"},
      {"\xc3\xa9", "to=%C3%A9"},
      {"", "to="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const url::Url url = start_page_url(c.target);
    EXPECT_EQ(url.href(), std::string(shell::kStartPageRoot) + "?" + c.query);
    // Because the target's "#" is escaped as %23, none of these start URLs has a fragment of its
    // own, not even the first one.
    EXPECT_FALSE(url.fragment().has_value());
  }
}

// A count of zero leaves the failures pair out. A positive count follows "to" as "&failures=N",
// even when the target is empty.
TEST(StartPageUrlTest, CarriesFailuresOnlyWhenThereAreAny) {
  const std::string root = std::string(shell::kStartPageRoot);
  EXPECT_EQ(start_page_url("https://app.example/a", 0).href(),
            root + "?to=https%3A%2F%2Fapp.example%2Fa");
  EXPECT_EQ(start_page_url("https://app.example/a", 3).href(),
            root + "?to=https%3A%2F%2Fapp.example%2Fa&failures=3");
  EXPECT_EQ(start_page_url("", 12).href(), root + "?to=&failures=12");
}

// Each row gives the parsed result that the start page itself would see.
TEST(StartPageUrlTest, ReadsTargetAndFailuresBackAsThePageDoes) {
  struct Case {
    std::string url;
    bool start_page;
    std::optional<std::string> target;
    uint64_t failures;
  };
  const std::string root = std::string(shell::kStartPageRoot);
  // The first occurrence of a key wins, so "to=x…to=y" reads "x" and the failures value 1 beats 5.
  // A count that is not a plain non-negative integer in range reads as 0; that covers -1, 2.5 and
  // 1000000000. "%33" is percent-decoded to 3. A path under the root such as favicon.ico still
  // counts as a start page, but the bare scheme and host without the root's path do not, and the
  // same query on another scheme does not either.
  const Case cases[] = {
      {start_page_url("https://app.example/a?b=c&d#e f", 7).href(), true,
       "https://app.example/a?b=c&d#e f", 7},
      {start_page_url("https://app.example/").href(), true, "https://app.example/", 0},
      {root, true, std::nullopt, 0},
      {root + "?failures=4", true, std::nullopt, 4},
      {root + "?to=x&failures=1&failures=5&to=y", true, "x", 1},
      {root + "?failures=-1", true, std::nullopt, 0},
      {root + "?failures=2.5", true, std::nullopt, 0},
      {root + "?failures=1000000000", true, std::nullopt, 0},
      {root + "?failures=%33", true, std::nullopt, 3},
      {root + "favicon.ico?failures=2", true, std::nullopt, 2},
      {"vandrel-start://localhost", false, std::nullopt, 0},
      {"https://app.example/?to=x&failures=2", false, std::nullopt, 0},
      {"not a url", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<StartPageRequest> request = read_start_page_url(c.url);
    // ASSERT stops the whole test here, so the target and failures checks never run on a
    // mismatched kind.
    ASSERT_EQ(request.has_value(), c.start_page);
    if (!request) continue;
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->failures, c.failures);
  }
}

// The allowed rows are about:, blob:, http and https on any host (the scheme matched regardless of
// case), and the start scheme. Mail, telephone, file, data, javascript and ftp links are refused,
// and so is a scheme that only begins with the start scheme's name.
TEST(AllowMainNavigationTest, LetsOnlyWebAndStartPagesThrough) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::string start_page = start_page_url("https://app.example/").href();
  const Case cases[] = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"blob:https://app.example/5b1c", true},
      {"http://127.0.0.1:47813/", true},
      {"HTTPS://elsewhere.example/any/path?q#f", true},
      {start_page, true},
      {"vandrel-start://localhost/favicon.ico", true},
      {"mailto:someone@example.test", false},
      {"tel:+4912345", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"ftp://files.example/", false},
      {"vandrel-startx://localhost/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allow_main_navigation(parsed(c.url)), c.allowed);
  }
}

// The table is written against the build's hosted URL, so that it holds in the shipped and the
// test build alike.
TEST(PageSurfaceTest, NamesHostedStartAndExternalPages) {
  const url::Url hosted = hosted_url();
  // A case counts as hosted only when it has the hosted origin. The same host on port 1, or on the
  // other scheme, is external.
  const std::string origin = hosted.origin().ascii_serialization();
  const std::string host = *hosted.host();
  // This picks whichever of http and https the hosted URL does not use, so the row built from it
  // differs from the hosted origin in scheme alone.
  const std::string other_scheme = hosted.scheme() == "https" ? "http" : "https";
  struct Case {
    std::string url;
    std::string surface;
  };
  const Case cases[] = {
      {hosted.href(), "hosted"},
      {origin + "/deep/path?with=query#and-fragment", "hosted"},
      {origin + "/", "hosted"},
      {std::string(hosted.scheme()) + "://" + host + ":1/", "external"},
      {other_scheme + "://" + host + "/", "external"},
      {start_page_url(hosted.href()).href(), "start"},
      {std::string(shell::kStartPageRoot), "start"},
      {"vandrel-start://localhost", "external"},
      {"about:blank", "external"},
      {"https://elsewhere.example/", "external"},
      {"not a url", "external"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(page_surface_name(page_surface(c.url)), c.surface);
  }
}

// A popup label is its owner's label, a dash and a number, under a fixed prefix. The prefix must
// end where the owner's label ends, so that "window-1" does not claim the popups of "window-10".
TEST(AppWindowLabelTest, PopupPrefixesKeepOwnersApart) {
  struct Case {
    std::string owner;
    std::string popup_label;
    bool owned;
  };
  const Case cases[] = {
      {"main", "external-popup-main-1", true},
      {"window-1", "external-popup-window-1-3", true},
      {"window-1", "external-popup-window-10-1", false},
      {"window-12", "external-popup-window-12-7", true},
      {"window-12", "external-popup-window-1-2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.popup_label);
    EXPECT_EQ(c.popup_label.starts_with(AppWindowLabel::popup_prefix(c.owner)), c.owned);
  }
  // The popup label is built as "external-popup-", then the owner, then "-" and the number.
  EXPECT_EQ(AppWindowLabel::popup("window-12", 4), "external-popup-window-12-4");
}

using AppWindowTest = test::BuiltAppTest;

// This test creates a window on the test backend and checks the attributes the backend recorded
// for it.
TEST_F(AppWindowTest, OpensTheStartPageWithTheConfiguredGeometry) {
  const url::Url hosted = hosted_url();
  Result<shell::WebviewWindow> window = create_app_window(app_, "main", hosted);
  ASSERT_TRUE(window.has_value()) << window.error().text();
  EXPECT_EQ(window->label(), "main");

  const std::optional<shell::testing::TestWindowRecord> record = backend_->window_record("main");
  ASSERT_TRUE(record.has_value());
  const shell::WindowAttributes& attributes = record->attributes;
  // The window first opens the start page that forwards to the hosted URL, with no failures,
  // rather than the hosted URL itself.
  EXPECT_EQ(attributes.url, start_page_url(hosted.href()).href());
  EXPECT_EQ(attributes.title, "vandrel");
  ASSERT_TRUE(attributes.inner_size.has_value());
  EXPECT_EQ(attributes.inner_size->width, 1440);
  EXPECT_EQ(attributes.inner_size->height, 960);
  ASSERT_TRUE(attributes.min_inner_size.has_value());
  EXPECT_EQ(attributes.min_inner_size->width, 900);
  EXPECT_EQ(attributes.min_inner_size->height, 640);
  EXPECT_TRUE(attributes.devtools);
  EXPECT_FALSE(attributes.drag_drop_handler);
  EXPECT_TRUE(attributes.visible);
  EXPECT_FALSE(attributes.position.has_value());
  // The diagnostics installer in the page's world; the find-in-page script in the find world,
  // where the page cannot reach it.
  EXPECT_EQ(attributes.initialization_scripts,
            std::vector<std::string>{diagnostics_installer_script(hosted)});
  EXPECT_EQ(attributes.world_initialization_scripts,
            (std::vector<shell::WorldScript>{
                {std::string(kFindWorld), std::string(assets::find_in_page_js)}}));
  // The navigation, page load and new window hooks must all be installed; the navigation checks
  // below go through the first of them.
  EXPECT_TRUE(record->had_navigation_hook);
  EXPECT_TRUE(record->had_page_load_hook);
  EXPECT_TRUE(record->had_new_window_hook);

  // The navigation hook answers as allow_main_navigation does: another web site passes and a mail
  // link is refused.
  EXPECT_EQ(backend_->simulate_navigation_request("main", "https://elsewhere.example/"), true);
  EXPECT_EQ(backend_->simulate_navigation_request("main", "mailto:someone@example.test"), false);
}

// The installer is one function expression that is called at once with a config object. Its
// origins list holds the hosted origin, with the default port and the path dropped, followed by
// the start page origin.
TEST(DiagnosticsInstallerScript, CallsTheInstallerWithTheHostedAndStartPageOrigins) {
  struct Case {
    const char* hosted;
    const char* call;
  };
  const Case cases[] = {
      {"https://app.example.test/",
       R"(({"origins":["https://app.example.test","vandrel-start://localhost"]});)"},
      {"https://app.example.test:443/deep/path?q=1#f",
       R"(({"origins":["https://app.example.test","vandrel-start://localhost"]});)"},
      {"http://127.0.0.1:47813/",
       R"(({"origins":["http://127.0.0.1:47813","vandrel-start://localhost"]});)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosted);
    const std::string script = diagnostics_installer_script(*url::Url::parse(c.hosted));
    EXPECT_TRUE(script.starts_with("(function installDiagnostics(config) {\n"));
    // The installer text ends with "}", a line end and ")(", then the call's argument.
    const std::string tail = std::string("}\n)") + c.call;
    // On failure this prints the end of the script, ten characters wider than the expected tail,
    // so the mismatch can be seen.
    EXPECT_TRUE(script.ends_with(tail)) << script.substr(script.size() - tail.size() - 10);
  }
}

// Each test runs in a process of its own under CTest; this is the only one that takes numbers.
TEST_F(AppWindowTest, WindowNumbersAreUsedUpByFailedBuilds) {
  // Only the next window build fails. Its number is still spent, so the retry gets "window-2".
  backend_->fail_window_builds(1);
  const std::string first = AppWindowLabel::window(next_window_number());
  EXPECT_EQ(first, "window-1");
  EXPECT_FALSE(create_app_window(app_, first, hosted_url()).has_value());

  const std::string second = AppWindowLabel::window(next_window_number());
  EXPECT_EQ(second, "window-2");
  EXPECT_TRUE(create_app_window(app_, second, hosted_url()).has_value());
  EXPECT_TRUE(backend_->window_record("window-2").has_value());

  // Popup numbers come from a counter apart from window numbers, starting at 1, and the window
  // counter goes on at 3. Both counters are per process, which is why this test runs in a process
  // of its own.
  EXPECT_EQ(next_popup_number(), 1u);
  EXPECT_EQ(next_popup_number(), 2u);
  EXPECT_EQ(next_window_number(), 3u);
}

TEST_F(AppWindowTest, ALabelInUseFailsTheBuild) {
  // A second build under a label already in use fails.
  ASSERT_TRUE(create_app_window(app_, "main", hosted_url()).has_value());
  Result<shell::WebviewWindow> again = create_app_window(app_, "main", hosted_url());
  EXPECT_FALSE(again.has_value());
}

TEST_F(AppWindowTest, AFailedHostedLoadGoesBackToTheStartPageForTheSameUrl) {
  ::vandrel::test::RecordingSink& sink = ::vandrel::test::RecordingSink::installed();
  sink.take();
  const url::Url hosted = hosted_url();
  ASSERT_TRUE(create_app_window(app_, "main", hosted).has_value());
  const std::string origin = hosted.origin().ascii_serialization();
  struct Case {
    std::string url;
    bool taken;
  };
  // The hosted failure comes last: a load begun after it would drop the return.
  const Case cases[] = {
      {start_page_url(hosted.href()).href(), false},
      {"https://elsewhere.example/", false},
      {"about:blank", false},
      {origin + "/files?id=3#top", true},
  };
  constexpr char kError[] = "Error receiving data: Connection reset by peer";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(backend_->simulate_page_load_failure("main", c.url, kError), c.taken);
  }
  // Every failure is logged as what it is; only the hosted one leads back to the start page,
  // which carries it as the window's first failure.
  const ::vandrel::test::LoggedMessage failed{log::Level::kWarn, "vandrel_desktop",
                                              std::string("page_load_failed: ") + kError};
  EXPECT_EQ(sink.take(), std::vector<::vandrel::test::LoggedMessage>(std::size(cases), failed));
  // The return is not made while the failure is being reported, so nothing has navigated yet.
  EXPECT_TRUE(backend_->window_record("main")->navigations.empty()) << "not while reporting";
  // The exit is posted after the return that the failure queued, so running the loop carries out
  // that return before it stops.
  app_.post_to_event_loop([this] { app_.request_exit(0); });
  app_.run({});
  // The failed URL, query and fragment included, becomes the target of a start page with one
  // failure.
  EXPECT_EQ(backend_->window_record("main")->navigations,
            std::vector<std::string>{start_page_url(origin + "/files?id=3#top", 1).href()});
}

// The window's failed loads go on from the start page that it last opened, and begin again
// from none once a hosted page has loaded or the window opens a start page without any.
TEST_F(AppWindowTest, TheStartPageAWindowReturnsToCarriesItsFailedLoadsOn) {
  ::vandrel::test::RecordingSink::installed().take();
  const url::Url hosted = hosted_url();
  const std::string page = hosted.origin().ascii_serialization() + "/files";
  ASSERT_TRUE(create_app_window(app_, "main", hosted).has_value());
  struct Step {
    std::string loads;     // a page that loads first, if any
    uint64_t returned_to;  // the failures of the start page the hosted failure returns to
  };
  // Traced through the steps: the home start page with no count gives 1; start pages carrying 1
  // and then 2 give 2 and 3; loading nothing keeps the last start page's 3 and gives 4; a loaded
  // hosted page resets the count to 1; home resets it as well; and an unreadable count counts as
  // none.
  const Step steps[] = {
      {start_page_url(hosted.href()).href(), 1},
      {start_page_url(page, 1).href(), 2},
      {start_page_url(page, 2).href(), 3},
      // No start page in between: the user's own navigation failed again.
      {"", 4},
      {page, 1},
      {start_page_url(page, 1).href(), 2},
      // Home.
      {start_page_url(hosted.href()).href(), 1},
      // A start page whose count is no count starts from none.
      {std::string(shell::kStartPageRoot) + "?to=x&failures=x", 1},
  };
  std::thread driver([&] {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.loads);
      ASSERT_TRUE(app_.dispatch_to_ui_thread([&] {
        // The load and the failure run in one UI job, so no other job can come between them.
        if (!step.loads.empty()) backend_->simulate_page_load("main", step.loads);
        EXPECT_EQ(backend_->simulate_page_load_failure("main", page, "reset"), true);
      }));
      // The return has run by the time this job does.
      ASSERT_TRUE(app_.dispatch_to_ui_thread([] {}));
      EXPECT_EQ(backend_->window_record("main")->navigations.back(),
                start_page_url(page, step.returned_to).href());
    }
    // Exit is requested from the driver thread once every step is done, which ends app_.run on the
    // main thread.
    app_.request_exit(0);
  });
  app_.run({});
  driver.join();
  // Each step adds exactly one navigation, the return itself.
  EXPECT_EQ(backend_->window_record("main")->navigations.size(), std::size(steps));
}

// Past its crash reloads the window shows the start page, offline with its failures carried on,
// but never a start page again before one has loaded since: one that ends its web process too
// stays as it is.
TEST_F(AppWindowTest, AWindowWhoseReloadsStoppedReturnsToTheStartPageOffline) {
  const url::Url hosted = hosted_url();
  const std::string page = hosted.origin().ascii_serialization() + "/files";
  const std::string home = hosted.href();
  ASSERT_TRUE(create_app_window(app_, "main", hosted).has_value());
  // The window must have the hook that reports when crash reloads have stopped.
  EXPECT_TRUE(backend_->window_record("main")->had_reloads_stopped_hook);
  struct Step {
    std::vector<std::string> loads;  // pages that load before the crash
    std::optional<std::string> shown;
  };
  // Traced through the steps: the forwarding home start page had no failures, so it shows (home,
  // 1). With nothing loaded since that navigation, the next crash shows nothing. Once the (page,
  // 1) start page has loaded, the crash shows (page, 2). A hosted page loaded after a start page
  // restarts at 1 for that page. An external page keeps the earlier start page's count of 1,
  // giving 2, but the target falls back to the hosted home.
  const Step steps[] = {
      // The first crash past the limit, on the start page that was forwarding.
      {{start_page_url(home).href()}, start_page_url(home, 1).href()},
      // That page has not loaded yet when the next crash comes.
      {{}, std::nullopt},
      // It has; the start page's own target stays.
      {{start_page_url(page, 1).href()}, start_page_url(page, 2).href()},
      // A hosted page loaded meanwhile: the count begins again, for that page.
      {{start_page_url(page, 2).href(), page + "?next"}, start_page_url(page + "?next", 1).href()},
      // Another site: the hosted home.
      {{start_page_url(page, 1).href(), "https://elsewhere.example/"},
       start_page_url(home, 2).href()},
  };
  // These three crashes are all reloaded, as the final count of three shows. Every crash in the
  // steps comes after them.
  for (int crash = 0; crash < 3; ++crash) backend_->simulate_web_process_crash("main");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.loads.empty() ? "nothing loaded" : step.loads.back());
    for (const std::string& url : step.loads) backend_->simulate_page_load("main", url);
    // The navigation count is taken before the crash, which shows whether the crash added a start
    // page.
    const size_t before = backend_->window_record("main")->navigations.size();
    backend_->simulate_web_process_crash("main");
    const std::vector<std::string> navigations = backend_->window_record("main")->navigations;
    if (!step.shown) {
      EXPECT_EQ(navigations.size(), before);
      continue;
    }
    ASSERT_EQ(navigations.size(), before + 1);
    EXPECT_EQ(navigations.back(), *step.shown);
  }
  EXPECT_EQ(backend_->window_record("main")->reloads, 3);
}

// A load that finishes after the failure but before the queued return runs makes the window drop
// that return.
TEST_F(AppWindowTest, AReturnToTheStartPageThatALaterLoadOvertookIsDropped) {
  ::vandrel::test::RecordingSink::installed().take();
  const url::Url hosted = hosted_url();
  ASSERT_TRUE(create_app_window(app_, "main", hosted).has_value());
  const std::string origin = hosted.origin().ascii_serialization();
  ASSERT_EQ(backend_->simulate_page_load_failure("main", origin + "/files", "reset"), true);
  // Within the wait, the user follows a link of the page still shown.
  backend_->simulate_page_load("main", origin + "/other");
  // Running the loop gives the queued return its chance to run; the empty navigation list shows it
  // was dropped.
  app_.post_to_event_loop([this] { app_.request_exit(0); });
  app_.run({});
  EXPECT_TRUE(backend_->window_record("main")->navigations.empty());
}

using PageLoadRecordTest = test::LogHomeTest;

// Each page load writes a started record and then a finished record. Both are at info level with
// an empty message and a context holding the surface and the window label.
TEST_F(PageLoadRecordTest, EachLoadGivesStartedAndFinishedWithWindowAndSurface) {
  const url::Url hosted = hosted_url();
  struct Case {
    std::string window;
    std::string url;
    std::string surface;
  };
  const Case cases[] = {
      {"main", start_page_url(hosted.href()).href(), "start"},
      {"main", hosted.origin().ascii_serialization() + "/files?id=3", "hosted"},
      {"window-4", "about:blank", "external"},
  };
  // The logging runs in a child process, whose records are read afterwards. Exit codes 3 and 4
  // mark a failed app build or a failed window creation, so the zero exit code also confirms
  // setup.
  EXPECT_EXIT(log_in_child([&] {
                auto backend = std::make_shared<TestBackend>();
                auto app = shell::Builder().build(backend, build_application_context({}, *backend));
                if (!app) panic::exit_process(3);
                for (const Case& c : cases) {
                  // A window is created only the first time its label appears, since a second
                  // build under a label in use fails.
                  if (!backend->window_record(c.window)) {
                    if (!create_app_window(*app, c.window, hosted)) panic::exit_process(4);
                  }
                  backend->simulate_page_load(c.window, c.url);
                }
              }),
              ::testing::ExitedWithCode(0), "");

  const std::vector<json::Value> found = records();
  // There are exactly two records per load, in load order, with no other records in between.
  ASSERT_EQ(found.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    const json::Value context = {{"surface", cases[i].surface}, {"window", cases[i].window}};
    EXPECT_EQ(found[2 * i]["msg"], "page_load_started");
    EXPECT_EQ(found[2 * i + 1]["msg"], "page_load_finished");
    for (const json::Value& record : {found[2 * i], found[2 * i + 1]}) {
      EXPECT_EQ(record["level"], "INFO");
      EXPECT_EQ(record["message"], "");
      EXPECT_EQ(record["context"], context);
    }
  }
}

}  // namespace
}  // namespace vandrel::desktop
