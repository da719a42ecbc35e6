/*
 * Tests how application windows answer new-window requests: which become hidden pop-ups, which
 * URLs go to the system opener, which are refused, and how pop-ups close. A fixture builds the
 * shell on an in-memory backend with the opener component and a recording opener, then creates the
 * named application windows. It runs each scenario on a worker thread while the event loop runs on
 * the test thread. Helpers dispatch simulated new-window and navigation requests onto the UI
 * thread, then read back the backend's window records, the opener's list and the recording log
 * sink. Each scenario ends by asking the app to exit, which lets run() join the worker.
 */
#include "external_windows/popup_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_sink.h"
#include "main/app_windows.h"
#include "main/application_context.h"
#include "main/desktop_config.h"
#include "shell/components.h"
#include "shell/testing/recording_opener.h"
#include "shell/testing/test_backend.h"
#include "shell/window_core.h"

namespace vandrel::external_windows {
namespace {

using shell::NewWindowAnswer;
using shell::testing::RecordingOpener;
using shell::testing::TestBackend;
using shell::testing::TestWindowRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper bound for every polling wait and held-opener wait, so a stuck scenario fails after ten
// seconds instead of hanging the run.
constexpr auto kDeadline = std::chrono::seconds(10);

::vandrel::test::RecordingSink& sink() { return ::vandrel::test::RecordingSink::installed(); }

// The failure and refusal texts this module wrote so far, each checked for its level.
std::vector<std::string> failures() {
  std::vector<std::string> texts;
  for (const auto& logged : sink().messages()) {
    // Only messages under this module's log target are returned; messages of other targets are
    // skipped without any level check.
    if (logged.target != kLogTarget) continue;
    // The two refusal texts must be warnings and every other text of the target an error. A wrong
    // level fails the expectation, but the text is still returned, so callers' list checks stay
    // meaningful.
    const bool refusal = logged.text == kPopupRefused || logged.text == kBrowserOpenRefused;
    EXPECT_EQ(logged.level, refusal ? log::Level::kWarn : log::Level::kError) << logged.text;
    texts.push_back(logged.text);
  }
  return texts;
}

// Polls `condition` every 2 ms and returns false once kDeadline has passed. It is used for effects
// that happen after a hook has already returned, such as a pop-up being destroyed by a close task.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The program's application windows on the in-memory backend, with the opener component and a
// recording opener. The loop runs on the test's thread while a scenario drives it from another,
// as the hand-off and close tasks do from the async runtime.
class PopupWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards messages recorded before this test, so failures() reports only what this test
    // caused.
    sink().take();
    // Routes the backend's opener service to the recording opener, so every hand-off shows up in
    // opener_->opened() and can be made to fail or hold.
    backend_->set_opener_service(opener_);
    shell::Builder builder;
    builder.register_shell_plugin(shell::make_opener_component());
    // The application context comes from an empty configuration.
    auto built = builder.build(backend_, desktop::build_application_context({}, *backend_));
    // An assertion failure in SetUp skips the test body, so no scenario runs against a half-built
    // app.
    ASSERT_TRUE(built.has_value()) << built.error().text();
    app_ = *built;
  }

  // Builds the application windows, then runs `scenario` with the loop running.
  void run(const std::vector<std::string>& windows, const std::function<void()>& scenario) {
    // Windows are created before the loop starts, each loading the hosted URL; a failed creation
    // stops run() before the loop.
    for (const auto& label : windows)
      ASSERT_TRUE(desktop::create_app_window(app_, label, desktop::hosted_url()).has_value());
    std::thread worker;
    // The scenario starts on kReady, when the loop can serve dispatched work; other run events are
    // ignored.
    app_.run([&](const shell::App& app, const shell::RunEvent& event) {
      if (event.kind != shell::RunEventKind::kReady) return;
      // The scenario must run off the UI thread, because request() and navigate() block on
      // dispatch_to_ui_thread while the loop executes the work. `app` is captured by value so the
      // worker can ask for exit.
      worker = std::thread([&, app] {
        scenario();
        // Ending the loop makes app_.run return, which is what allows the join below to finish.
        app.request_exit(0);
      });
    });
    // `worker` was assigned inside the ready callback; joining after run returns waits for the
    // scenario's last expectations.
    worker.join();
  }

  // A page of `owner` asks for a new window.
  NewWindowAnswer request(const std::string& owner, const std::string& url,
                          shell::NewWindowFeatures features = {}) {
    // Filled on the UI thread and read after the dispatch returns; it stays empty when the
    // simulated request yields nothing, which the expectation below reports as the owner being
    // gone.
    std::optional<NewWindowAnswer> answer;
    EXPECT_TRUE(app_.dispatch_to_ui_thread(
        [&] { answer = backend_->simulate_new_window_request(owner, url, features); }));
    EXPECT_TRUE(answer.has_value()) << owner << " is gone";
    // A missing answer is turned into a deny, so callers keep running and report their own
    // mismatches.
    return answer.value_or(NewWindowAnswer::deny());
  }

  // A new pop-up of `owner`; its label.
  std::string popup_of(const std::string& owner) {
    // Asks for about:blank without a gesture, the request that yields a pop-up. The label is empty
    // when no window came back, so later lookups fail visibly rather than dereferencing nothing.
    NewWindowAnswer answer = request(owner, "about:blank");
    EXPECT_EQ(answer.kind, NewWindowAnswer::Kind::kUseWindow);
    return answer.window ? answer.window->label : "";
  }

  // The navigation hook's answer for a navigation of `label` to `url`.
  std::optional<bool> navigate(const std::string& label, const std::string& url,
                               shell::UserGesture gesture = std::nullopt) {
    // Empty when the dispatched hook gives no answer. True means the hook lets the navigation
    // proceed, and false means it cancels it.
    std::optional<bool> allowed;
    EXPECT_TRUE(app_.dispatch_to_ui_thread(
        [&] { allowed = backend_->simulate_navigation_request(label, url, gesture); }));
    return allowed;
  }

  // A press of the user's that no request has come from yet.
  shell::UserGesture new_press() { return ++presses_; }
  // The press before, which a request may have come from already.
  shell::UserGesture same_press() const { return presses_; }

  // Closes a pop-up the way its page does, and waits until it is gone.
  void close(const std::string& popup) {
    // The close marker is a fragment on about:blank. The hook cancels that navigation and the
    // pop-up is destroyed later by a separate task, hence the wait.
    EXPECT_EQ(navigate(popup, "about:blank#vandrel-close-popup"), false);
    EXPECT_TRUE(eventually([&] { return destroyed(popup); })) << popup;
  }

  // An unknown label fails the expectation and yields a default record, so destroyed() on it reads
  // the default's flag.
  TestWindowRecord record(const std::string& label) {
    auto found = backend_->window_record(label);
    EXPECT_TRUE(found.has_value()) << label;
    return found.value_or(TestWindowRecord{});
  }
  bool destroyed(const std::string& label) { return record(label).destroyed; }

  // Shared with the App built in SetUp, so the test drives and inspects the same backend the app
  // uses.
  std::shared_ptr<TestBackend> backend_ = std::make_shared<TestBackend>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  shell::App app_;
  // Counter behind new_press() and same_press(). The first press is numbered 1, and same_press()
  // before any press returns 0.
  uint64_t presses_ = 0;
};

// Walks every request kind from one owner and checks three things per URL: the answer, the change
// in window count and what reached the opener.
TEST_F(PopupWindowsTest, AnswersEachNewWindowRequestByItsUrl) {
  enum class Outcome { kPopup, kHandler, kNothing };
  struct Case {
    std::string url;
    Outcome outcome;
    std::string handed_over;  // for kHandler
  };
  const Case cases[] = {
      {"about:blank", Outcome::kPopup, ""},
      {"ABOUT:blank", Outcome::kPopup, ""},
      // window.open() and window.open('') ask for about:blank with an empty URL.
      {"", Outcome::kPopup, ""},
      {"about:blank#x", Outcome::kNothing, ""},
      {"about:blank?x", Outcome::kNothing, ""},
      {"about:srcdoc", Outcome::kNothing, ""},
      {"https://sign-in.example.test/start?next=%2F#top", Outcome::kHandler,
       "https://sign-in.example.test/start?next=%2F#top"},
      {"HTTPS://Sign-In.Example.test/Path", Outcome::kHandler, "https://sign-in.example.test/Path"},
      {"http://127.0.0.1:47813/help", Outcome::kHandler, "http://127.0.0.1:47813/help"},
      {"mailto:support@example.test?subject=Hi", Outcome::kHandler,
       "mailto:support@example.test?subject=Hi"},
      {"tel:+4912345", Outcome::kNothing, ""},
      {"file:///etc/passwd", Outcome::kNothing, ""},
      {"ftp://files.example.test/", Outcome::kNothing, ""},
      {"data:text/html,<p>x</p>", Outcome::kNothing, ""},
      {"blob:https://app.example.test/5b1c", Outcome::kNothing, ""},
      {"javascript:alert(1)", Outcome::kNothing, ""},
  };
  run({"main"}, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      const size_t windows_before = shell::list_webview_windows(app_).size();
      const size_t opened_before = opener_->opened().size();
      shell::NewWindowFeatures features;
      // A fresh press per request keeps the per-press hand-off allowance from refusing any of the
      // four handler cases.
      features.user_gesture = new_press();
      NewWindowAnswer answer = request("main", c.url, features);
      if (c.outcome == Outcome::kPopup) {
        ASSERT_EQ(answer.kind, NewWindowAnswer::Kind::kUseWindow);
        // Pop-up labels are the owner's label after "external-popup-" followed by a dash and a
        // number.
        EXPECT_TRUE(answer.window->label.starts_with("external-popup-main-"));
        EXPECT_EQ(shell::list_webview_windows(app_).size(), windows_before + 1);
      } else {
        EXPECT_EQ(answer.kind, NewWindowAnswer::Kind::kDeny);
        EXPECT_EQ(shell::list_webview_windows(app_).size(), windows_before);
      }
      std::vector<std::string> opened = opener_->opened();
      if (c.outcome == Outcome::kHandler) {
        ASSERT_EQ(opened.size(), opened_before + 1);
        EXPECT_EQ(opened.back(), c.handed_over);
      } else {
        EXPECT_EQ(opened.size(), opened_before);
      }
    }
    // No case, allowed or denied, logs a refusal or a failure.
    EXPECT_THAT(failures(), IsEmpty());
  });
}

TEST_F(PopupWindowsTest, BuildsAHiddenPopupWithItsOwnScriptAndTheRequestsFeatures) {
  run({"main"}, [&] {
    shell::NewWindowFeatures features;
    features.position = shell::LogicalPosition{40, 50};
    features.size = shell::LogicalSize{500, 600};
    NewWindowAnswer first = request("main", "about:blank", features);
    ASSERT_EQ(first.kind, NewWindowAnswer::Kind::kUseWindow);
    const std::string label = first.window->label;
    // The number after the owner prefix is parsed so the next label can be predicted below.
    const uint64_t number = std::stoull(label.substr(std::string("external-popup-main-").size()));

    const TestWindowRecord popup = record(label);
    const shell::WindowAttributes& attributes = popup.attributes;
    EXPECT_EQ(attributes.url, "about:blank");
    EXPECT_EQ(attributes.title, "Open in browser");
    // The pop-up is created hidden, unfocused and off the taskbar; both the requested attributes
    // and the backend's live state are checked.
    EXPECT_FALSE(attributes.visible);
    EXPECT_FALSE(attributes.focused);
    EXPECT_TRUE(attributes.skip_taskbar);
    // The pop-up records its owner window, which is what ties it to that window's limits and its
    // closing.
    EXPECT_EQ(attributes.opener_label, "main");
    ASSERT_TRUE(attributes.position.has_value());
    EXPECT_EQ(attributes.position->x, 40);
    EXPECT_EQ(attributes.position->y, 50);
    ASSERT_TRUE(attributes.inner_size.has_value());
    EXPECT_EQ(attributes.inner_size->width, 500);
    EXPECT_EQ(attributes.inner_size->height, 600);
    EXPECT_FALSE(attributes.min_inner_size.has_value());
    EXPECT_FALSE(attributes.devtools);
    // The close script is its only initialization script, the page-side counterpart of the close
    // marker.
    EXPECT_THAT(attributes.initialization_scripts, ElementsAre(std::string(popup_close_script())));
    // The navigation and new-window hooks are installed on the pop-up, and no page-load hook is.
    EXPECT_TRUE(popup.had_navigation_hook);
    EXPECT_TRUE(popup.had_new_window_hook);
    EXPECT_FALSE(popup.had_page_load_hook);
    EXPECT_FALSE(popup.visible);
    EXPECT_FALSE(popup.focused);

    // Without features the window keeps the platform's defaults; numbers go on across owners.
    const std::string second = popup_of("main");
    // The second pop-up takes the next number after the first.
    EXPECT_EQ(second, desktop::AppWindowLabel::popup("main", number + 1));
    EXPECT_FALSE(record(second).attributes.position.has_value());
    EXPECT_FALSE(record(second).attributes.inner_size.has_value());
  });
}

TEST_F(PopupWindowsTest, AFailedBuildUsesUpItsNumberAndIsRefused) {
  run({"main"}, [&] {
    const std::string first = popup_of("main");
    const uint64_t number = std::stoull(first.substr(std::string("external-popup-main-").size()));
    // Only the next window build fails, so the request below is the one that hits it.
    backend_->fail_window_builds(1);
    const size_t windows = shell::list_webview_windows(app_).size();
    // A failed build is answered with a deny, adds no window and logs one reservation failure.
    EXPECT_EQ(request("main", "about:blank").kind, NewWindowAnswer::Kind::kDeny);
    EXPECT_EQ(shell::list_webview_windows(app_).size(), windows);
    EXPECT_THAT(failures(), ElementsAre("external_popup_reservation_failed"));
    // The failed build used up number + 1, so the next pop-up gets number + 2.
    EXPECT_EQ(popup_of("main"), desktop::AppWindowLabel::popup("main", number + 2));
  });
}

TEST_F(PopupWindowsTest, AHandlerThatFailsForARequestIsLoggedOnceAndOpensNothing) {
  run({"main"}, [&] {
    // Every open attempt now fails.
    opener_->set_failing(true);
    const size_t windows = shell::list_webview_windows(app_).size();
    EXPECT_EQ(request("main", "https://sign-in.example.test/").kind, NewWindowAnswer::Kind::kDeny);
    EXPECT_EQ(shell::list_webview_windows(app_).size(), windows);
    // The open was attempted exactly once with the unchanged URL, and the failure was logged once,
    // at error level by failures()'s check.
    EXPECT_THAT(opener_->opened(), ElementsAre("https://sign-in.example.test/"));
    EXPECT_THAT(failures(), ElementsAre("external_browser_open_failed"));
  });
}

TEST_F(PopupWindowsTest, APopupAllowsOnlyBlankClosesOnItsMarkerAndHandsOffWebAndMail) {
  enum class Outcome { kAllowed, kCancelled, kClosed, kHandedOff };
  struct Case {
    std::string url;
    Outcome outcome;
  };
  // In a pop-up, only exact about:blank proceeds. The close marker closes it only as a fragment,
  // not as a query. Web and mail URLs are handed off and the pop-up destroyed, and everything else
  // is cancelled with the pop-up left open.
  const Case cases[] = {
      {"about:blank", Outcome::kAllowed},
      {"about:blank#vandrel-close-popup", Outcome::kClosed},
      {"about:blank#other", Outcome::kCancelled},
      {"about:blank?vandrel-close-popup", Outcome::kCancelled},
      {"about:srcdoc", Outcome::kCancelled},
      {"data:text/html,<p>x</p>", Outcome::kCancelled},
      {"blob:http://127.0.0.1:47813/5b1c", Outcome::kCancelled},
      {"file:///etc/passwd", Outcome::kCancelled},
      {"tel:+4912345", Outcome::kCancelled},
      {"https://sign-in.example.test/authorize?client=vandrel", Outcome::kHandedOff},
      {"http://sign-in.example.test/", Outcome::kHandedOff},
      {"mailto:support@example.test", Outcome::kHandedOff},
  };
  run({"main"}, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      const std::string popup = popup_of("main");
      const size_t opened_before = opener_->opened().size();
      // The hook allows only the kAllowed case, and a fresh press each time keeps the hand-off
      // allowance out of the way.
      EXPECT_EQ(navigate(popup, c.url, new_press()), c.outcome == Outcome::kAllowed);
      switch (c.outcome) {
        case Outcome::kAllowed:
        case Outcome::kCancelled:
          EXPECT_FALSE(destroyed(popup));
          EXPECT_EQ(opener_->opened().size(), opened_before);
          // Pop-ups left open are closed, since eight of the cases keep theirs and a window may
          // have only four waiting.
          close(popup);
          break;
        case Outcome::kClosed:
          EXPECT_TRUE(eventually([&] { return destroyed(popup); }));
          EXPECT_EQ(opener_->opened().size(), opened_before);
          break;
        case Outcome::kHandedOff:
          EXPECT_TRUE(eventually([&] { return destroyed(popup); }));
          ASSERT_EQ(opener_->opened().size(), opened_before + 1);
          // The URL reaches the opener unchanged.
          EXPECT_EQ(opener_->opened().back(), c.url);
          break;
      }
    }
    EXPECT_THAT(failures(), IsEmpty());
  });
}

// Without a press in between, a page hands the system browser at most three URLs, whether it
// asks for new windows or sends its pop-ups on; a press that no hand-off has come from yet
// lets one more through and begins the count again. A run of refusals is logged once.
TEST_F(PopupWindowsTest, HandsOffAtMostThreeUrlsAfterEachNewPress) {
  // Each step hands off one distinct URL, either by a new-window request or by a pop-up's
  // navigation, with no press, a new press or the previous press.
  enum class Via { kRequest, kPopup };
  enum class Press { kNone, kNew, kSame };
  struct Step {
    std::string owner;
    Via via;
    Press press;
    bool handed_off;
  };
  // Steps 1–3 use main's three; 4 and 5 are refused as one run and one log. Step 6 uses window-1's
  // own count. Step 7's new press goes through and restarts the count, so 8–10 on that same press
  // fill three again. Step 11 is refused, a second run and a second log, and step 12's new press
  // goes through.
  const Step steps[] = {
      {"main", Via::kRequest, Press::kNone, true},
      {"main", Via::kRequest, Press::kNone, true},
      {"main", Via::kPopup, Press::kNone, true},
      {"main", Via::kRequest, Press::kNone, false},
      {"main", Via::kPopup, Press::kNone, false},
      // Another window's page has an allowance of its own.
      {"window-1", Via::kRequest, Press::kNone, true},
      {"main", Via::kPopup, Press::kNew, true},
      // Everything one press leads to shares its number: a loop in one click handler.
      {"main", Via::kRequest, Press::kSame, true},
      {"main", Via::kPopup, Press::kSame, true},
      {"main", Via::kRequest, Press::kSame, true},
      {"main", Via::kRequest, Press::kSame, false},
      {"main", Via::kRequest, Press::kNew, true},
  };
  run({"main", "window-1"}, [&] {
    int step_number = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE("step " + std::to_string(++step_number));
      // kNone sends no gesture, and kSame repeats the last press number without advancing it.
      const shell::UserGesture gesture = step.press == Press::kNone  ? std::nullopt
                                         : step.press == Press::kNew ? new_press()
                                                                     : same_press();
      const size_t opened_before = opener_->opened().size();
      // The step number in the URL makes each handed-off URL distinct, so opened.back() identifies
      // this step's hand-off.
      const std::string url = "https://sign-in.example.test/" + std::to_string(step_number);
      if (step.via == Via::kRequest) {
        shell::NewWindowFeatures features;
        features.user_gesture = gesture;
        // A request for a web URL is always denied as a window, whether it was handed off or
        // refused.
        EXPECT_EQ(request(step.owner, url, features).kind, NewWindowAnswer::Kind::kDeny);
      } else {
        const std::string popup = popup_of(step.owner);
        // The pop-up's navigation to a web URL is always cancelled; only its fate differs.
        EXPECT_EQ(navigate(popup, url, gesture), false);
        if (step.handed_off) {
          // A handed-off pop-up is destroyed, while a refused one stays open and must be closed so
          // later steps can make pop-ups.
          EXPECT_TRUE(eventually([&] { return destroyed(popup); }));
        } else {
          EXPECT_FALSE(destroyed(popup));
          close(popup);
        }
      }
      const std::vector<std::string> opened = opener_->opened();
      ASSERT_EQ(opened.size(), opened_before + (step.handed_off ? 1 : 0));
      if (step.handed_off) {
        EXPECT_EQ(opened.back(), url);
      }
    }
    // Two runs of refusals, steps 4–5 and step 11, give exactly two warnings.
    EXPECT_THAT(failures(),
                ElementsAre("external_browser_open_refused", "external_browser_open_refused"));
  });
}

// At most four pop-ups of one window wait at once; the rest are refused, take no number, and a
// run of refusals is logged once.
TEST_F(PopupWindowsTest, AWindowHasAtMostFourPopupsWaiting) {
  run({"main", "window-1"}, [&] {
    std::vector<std::string> waiting;
    // Four pop-ups of main are kept open, the most one window may have waiting.
    for (int i = 0; i < 4; ++i) waiting.push_back(popup_of("main"));
    const uint64_t last =
        std::stoull(waiting.back().substr(std::string("external-popup-main-").size()));
    const size_t windows = shell::list_webview_windows(app_).size();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Three more requests are all denied, add no window and log a single refusal for the run.
      EXPECT_EQ(request("main", "about:blank").kind, NewWindowAnswer::Kind::kDeny);
    }
    EXPECT_EQ(shell::list_webview_windows(app_).size(), windows);
    EXPECT_THAT(failures(), ElementsAre("external_popup_refused"));
    // Another window's pop-ups are counted apart.
    EXPECT_EQ(popup_of("window-1"), desktop::AppWindowLabel::popup("window-1", last + 1));

    // Closing one waiting pop-up frees a slot. The next pop-up gets last + 2, after window-1's
    // last + 1, because the refused requests took no number.
    close(waiting.front());
    EXPECT_EQ(popup_of("main"), desktop::AppWindowLabel::popup("main", last + 2));
    // Main is at four again, so this refusal starts a new run and is logged again.
    EXPECT_EQ(request("main", "about:blank").kind, NewWindowAnswer::Kind::kDeny);
    EXPECT_THAT(failures(), ElementsAre("external_popup_refused", "external_popup_refused"));
  });
}

TEST_F(PopupWindowsTest, OnlyOneHandOffRunsAndASucceededOneStartsNoOther) {
  run({"main"}, [&] {
    const std::string popup = popup_of("main");
    // Held opens stay pending until released, so the first hand-off is still running during the
    // next navigations.
    opener_->hold(true);
    EXPECT_EQ(navigate(popup, "https://sign-in.example.test/first"), false);
    // Waits until the first open has reached the opener before sending more.
    ASSERT_TRUE(opener_->wait_until_opened(1, kDeadline));
    // Navigations while a hand-off runs are cancelled and start no second open.
    EXPECT_EQ(navigate(popup, "https://sign-in.example.test/second"), false);
    EXPECT_EQ(navigate(popup, "mailto:support@example.test"), false);
    EXPECT_EQ(opener_->opened().size(), 1u);

    opener_->hold(false);
    // Releasing lets the first open succeed. The pop-up is then destroyed, and the cancelled
    // navigations never reach the opener.
    opener_->release_held();
    EXPECT_TRUE(eventually([&] { return destroyed(popup); }));
    EXPECT_THAT(opener_->opened(), ElementsAre("https://sign-in.example.test/first"));
    EXPECT_THAT(failures(), IsEmpty());
  });
}

TEST_F(PopupWindowsTest, AFailedHandOffShowsTheTextInFrontAndTheNextNavigationTriesAgain) {
  run({"main"}, [&] {
    const std::string popup = popup_of("main");
    opener_->set_failing(true);
    // The hand-off fails. The pop-up is then shown and focused with the failure text, and polling
    // waits for the focus.
    EXPECT_EQ(navigate(popup, "https://sign-in.example.test/"), false);
    ASSERT_TRUE(eventually([&] { return record(popup).focused; }));
    TestWindowRecord shown = record(popup);
    EXPECT_TRUE(shown.visible);
    EXPECT_FALSE(shown.destroyed);
    // The text is set by evaluating this one script in the pop-up's page.
    EXPECT_THAT(shown.evaluated_scripts,
                ElementsAre("document.body.textContent = \"The default browser could not be "
                            "opened. Close this window and try opening the sign-in page "
                            "again.\";"));
    EXPECT_THAT(failures(), ElementsAre("external_browser_open_failed"));

    opener_->set_failing(false);
    // The pop-up, still open after the failure, accepts another hand-off. Its success closes it
    // and logs nothing new.
    EXPECT_EQ(navigate(popup, "https://sign-in.example.test/again"), false);
    EXPECT_TRUE(eventually([&] { return destroyed(popup); }));
    EXPECT_THAT(opener_->opened(),
                ElementsAre("https://sign-in.example.test/", "https://sign-in.example.test/again"));
    EXPECT_THAT(failures(), ElementsAre("external_browser_open_failed"));
  });
}

TEST_F(PopupWindowsTest, APopupThatRefusesTheFailureDisplayIsLoggedOnceAndStaysHidden) {
  run({"main"}, [&] {
    const std::string popup = popup_of("main");
    opener_->set_failing(true);
    // Requests to this pop-up fail, so showing the failure text fails as well.
    backend_->fail_window_requests(popup, true);
    EXPECT_EQ(navigate(popup, "https://sign-in.example.test/"), false);
    // Both the open failure and the display failure are logged, once each, asynchronously.
    EXPECT_TRUE(eventually([&] { return failures().size() == 2; }));
    EXPECT_THAT(failures(), ElementsAre("external_browser_open_failed",
                                        "external_browser_error_display_failed"));
    backend_->fail_window_requests(popup, false);
    // The pop-up stays hidden and no script was run in it.
    EXPECT_FALSE(record(popup).visible);
    EXPECT_THAT(record(popup).evaluated_scripts, IsEmpty());
  });
}

TEST_F(PopupWindowsTest, AHandOffThatOutlivesItsPopupEndsQuietly) {
  run({"main"}, [&] {
    const std::string popup = popup_of("main");
    opener_->set_failing(true);
    // The open will fail but is held, so the pop-up can be closed while it is pending.
    opener_->hold(true);
    EXPECT_EQ(navigate(popup, "https://sign-in.example.test/"), false);
    ASSERT_TRUE(opener_->wait_until_opened(1, kDeadline));
    EXPECT_EQ(navigate(popup, "about:blank#vandrel-close-popup"), false);
    ASSERT_TRUE(eventually([&] { return destroyed(popup); }));
    // The released failure is logged, but no failure text is sent to the destroyed pop-up.
    opener_->release_held();
    EXPECT_TRUE(eventually([&] { return failures().size() == 1; }));
    EXPECT_THAT(failures(), ElementsAre("external_browser_open_failed"));
    EXPECT_THAT(record(popup).evaluated_scripts, IsEmpty());
  });
}

TEST_F(PopupWindowsTest, NothingOpensFromAPopup) {
  run({"main"}, [&] {
    const std::string popup = popup_of("main");
    const size_t windows = shell::list_webview_windows(app_).size();
    // A pop-up's own new-window requests are all denied, even about:blank and web or mail URLs,
    // with nothing opened and nothing logged.
    for (const std::string url : {"about:blank", "https://sign-in.example.test/", "mailto:a@b.c"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(request(popup, url).kind, NewWindowAnswer::Kind::kDeny);
    }
    EXPECT_EQ(shell::list_webview_windows(app_).size(), windows);
    EXPECT_THAT(opener_->opened(), IsEmpty());
    EXPECT_THAT(failures(), IsEmpty());
  });
}

TEST_F(PopupWindowsTest, ADestroyedWindowClosesItsOwnPopupsOnly) {
  // window-10's label starts with window-1's, so a prefix match without the dash would also close
  // window-10's pop-ups.
  run({"main", "window-1", "window-10"}, [&] {
    const std::string main_popup = popup_of("main");
    const std::string first = popup_of("window-1");
    const std::string second = popup_of("window-1");
    const std::string other = popup_of("window-10");
    // Created last, so its close is queued behind the closes caused by the owner's closing.
    const std::string sentinel = popup_of("main");
    ASSERT_TRUE(first.starts_with("external-popup-window-1-"));
    ASSERT_TRUE(other.starts_with("external-popup-window-10-"));

    // The user closes window-1, and both of its pop-ups must be destroyed.
    ASSERT_TRUE(app_.dispatch_to_ui_thread([&] { backend_->simulate_user_close("window-1"); }));
    EXPECT_TRUE(eventually([&] { return destroyed(first) && destroyed(second); }));
    // A close started after the owner's closes has run its course, and the loop has carried
    // out every destroy request made until then: a wrongly matched pop-up would be gone too.
    EXPECT_EQ(navigate(sentinel, "about:blank#vandrel-close-popup"), false);
    EXPECT_TRUE(eventually([&] { return destroyed(sentinel); }));
    // An empty dispatch returns only after the loop has run the work queued before it.
    ASSERT_TRUE(app_.dispatch_to_ui_thread([] {}));
    EXPECT_FALSE(destroyed(main_popup));
    EXPECT_FALSE(destroyed(other));
    // Neither window-10 nor its pop-up, nor main's other pop-up, was touched.
    EXPECT_FALSE(destroyed("window-10"));

    // Closing window-10 then destroys its pop-up but still leaves main's.
    ASSERT_TRUE(app_.dispatch_to_ui_thread([&] { backend_->simulate_user_close("window-10"); }));
    EXPECT_TRUE(eventually([&] { return destroyed(other); }));
    EXPECT_FALSE(destroyed(main_popup));
    EXPECT_THAT(failures(), IsEmpty());
  });
}

}  // namespace
}  // namespace vandrel::external_windows
