/*
 * Runs the program's desktop_main in a death-test child on the in-memory backend, with a temporary
 * home folder. The parent then reads the diagnostics log the child left and checks the sequence of
 * event names. Each test changes the shipped StartupParts (the setup hook, the context body or the
 * component list) or the backend factory to drive one path. The paths are an ordinary quit, the
 * shipped setup with a served start page and an update check, a panic in the context thread, a
 * failing component, a backend that cannot start, a failing setup hook, and a home where the log
 * folder cannot be made. Failures must end with code 101, and where the log can be opened they
 * must leave app_started followed by native_panic.
 */
#include "main/desktop_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "log_home.h"
#include "logging/log_writer.h"
#include "shell/testing/test_backend.h"
#include "shell/updater_service.h"
#include "unreachable_feed.h"
#include "updater/update_state.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Only labels that begin with "external-popup-", dash included and case-sensitive, are refused.
// The bare prefix without the dash, a prefix further into the label, and the empty label are all
// tracked.
TEST(WindowStateLabelFilterTest, RefusesPopupsOnly) {
  struct Case {
    std::string label;
    bool tracked;
  };
  const Case cases[] = {
      {"main", true},
      {"window-1", true},
      {"window-18446744073709551615", true},
      {"external-popup-main-1", false},
      {"external-popup-window-3-12", false},
      {"external-popup-", false},
      {"external-popup", true},
      {"External-popup-main-1", true},
      {"", true},
      {"x-external-popup-main-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(window_state_label_filter(c.label), c.tracked);
  }
}

// Announces its initialisation on standard error, so that the parent sees how far the build got.
class AnnouncingComponent final : public shell::Component {
 public:
  // `position` is the component's index in the shipped list, not in the list with the failing
  // component inserted.
  AnnouncingComponent(std::unique_ptr<shell::Component> inner, int position)
      : inner_(std::move(inner)), position_(position) {}
  std::string_view name() const override { return inner_->name(); }
  Result<void> initialize(shell::App& app) override {
    // Written to standard error at once, so the parent's matcher can see which initialisations ran
    // before the build stopped.
    panic::write_to_standard_error("initialising component " + std::to_string(position_) + "\n");
    return inner_->initialize(app);
  }
  void on_run_event(shell::App& app, const shell::RunEvent& event) override {
    inner_->on_run_event(app, event);
  }
  std::optional<shell::InvokeReply> handle_command(shell::App& app,
                                                   const shell::InvokeRequest& request) override {
    return inner_->handle_command(app, request);
  }

 private:
  std::unique_ptr<shell::Component> inner_;
  int position_;
};

class FailingComponent final : public shell::Component {
 public:
  std::string_view name() const override { return "failing"; }
  // The failing-component test expects this text inside the panic message.
  Result<void> initialize(shell::App&) override { return fail("component refused to start"); }
};

using Adjust = std::function<void(TestBackend&, StartupParts&)>;

// Requests an ordinary exit once the update flow has ended, polling from the loop.
struct QuitAfterTheCheck {
  TestBackend* backend;
  // Shared with the update state, so that every posted copy reads the same flag.
  std::shared_ptr<std::atomic<bool>> flow_running;
  std::chrono::steady_clock::time_point deadline;

  // The functor posts a copy of itself on every pass, so it polls about once a millisecond from
  // the loop. Once the flag is false, SIGTERM gives the ordinary quit with exit code 0. Past the
  // deadline the panic ends the child with 101 instead of letting it hang.
  void operator()() const {
    if (!flow_running->load()) return backend->simulate_signal(SIGTERM);
    if (std::chrono::steady_clock::now() > deadline) panic::panic("the update check did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backend->post(*this);
  }
};

class StartupTest : public test::LogHomeTest {
 protected:
  // What the executable does, on the in-memory backend and with `home` as the user's home.
  [[noreturn]] static void run_desktop(const std::string& home, const Adjust& adjust = {}) {
    // Set in the child before anything opens the log, so that the log lands under the test's
    // temporary home.
    setenv("HOME", home.c_str(), 1);
    auto backend = std::make_shared<TestBackend>();
    // The shipped parts come first, and `adjust` edits them. It receives the backend so that
    // replacement hooks can post work to its loop.
    StartupParts parts = shipped_startup_parts();
    if (adjust) adjust(*backend, parts);
    panic::exit_process(panic::run_main([&]() -> int {
      // The factory hands out the one backend made above on every call.
      desktop_main([backend]() -> Result<std::shared_ptr<shell::Backend>> { return backend; },
                   std::move(parts));
    }));
  }

  // ~/.vandrel/logs/ under the home folder, with the writer's file name.
  std::filesystem::path log_file() const {
    return std::filesystem::path(home_) / ".vandrel" / "logs" / logging::log_file_name();
  }

  // The records of the program's own events, leaving out bridged facade messages.
  std::vector<json::Value> own_records() const {
    std::vector<json::Value> records;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) {
      // Exceptions are off, so a malformed line gives a non-object value. That line is reported as
      // a test failure that shows it, and it is skipped.
      json::Value record = json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(record.is_object()) << line;
      if (record.is_object() && record.value("msg", "") != "native_log") records.push_back(record);
    }
    return records;
  }

  static std::vector<std::string> events(const std::vector<json::Value>& records) {
    std::vector<std::string> names;
    // A record without "msg" gives an empty name instead of being dropped, so positions stay
    // aligned with `records`.
    for (const auto& record : records) names.push_back(record.value("msg", ""));
    return names;
  }
};

TEST_F(StartupTest, OrdinaryQuitWritesAppExited) {
  // The empty pattern matches any standard error, so only the exit code is checked here.
  EXPECT_EXIT(run_desktop(home_,
                          [](TestBackend& backend, StartupParts& parts) {
                            // This replaces the setup hook outright, so the shipped setup never
                            // runs in this test.
                            parts.setup = [&backend](shell::App&) -> Result<void> {
                              backend.post([&backend] {
                                backend.deliver_menu_event("new");
                                backend.simulate_signal(SIGTERM);
                              });
                              return {};
                            };
                          }),
              ::testing::ExitedWithCode(0), "");

  std::vector<json::Value> records = own_records();
  ASSERT_EQ(events(records),
            (std::vector<std::string>{"app_started", "native_menu_action", "app_exited"}));
  // A menu action's record carries the item id as its message.
  EXPECT_EQ(records[1]["message"], "new");
  EXPECT_EQ(records[2]["level"], "INFO");
  EXPECT_EQ(records[2]["message"], "");
  EXPECT_TRUE(records[2]["context"].is_null());
}

TEST_F(StartupTest, ShippedSetupOpensMainOnTheServedStartPage) {
  EXPECT_EXIT(
      run_desktop(
          home_,
          [](TestBackend& backend, StartupParts& parts) {
            // This wraps the shipped setup instead of replacing it. The release feed is swapped
            // for an unreachable one before that setup runs, so no network is needed.
            parts.setup = [&backend, setup = parts.setup](shell::App& app) {
              if (!shell::set_updater_service(app, std::make_shared<test::UnreachableFeed>())) {
                panic::panic("the release feed could not be replaced");
              }
              // The result is kept and returned last, so the posts below are queued whatever the
              // shipped setup reported.
              Result<void> done = setup(app);
              backend.post([&backend] {
                auto main = backend.window_record("main");
                if (!main) panic::panic("no main window");
                // Serves the main window's own URL through the start-page scheme, the way the
                // engine would request it. The status goes to standard error, where the matcher
                // expects 200.
                auto page = backend.deliver_scheme_request(
                    "vandrel-start",
                    shell::SchemeRequest{
                        .uri = main->attributes.url, .method = "GET", .webview_label = "main"});
                if (!page) panic::panic("the start page was not served");
                panic::write_to_standard_error("start page status " + std::to_string(page->status) +
                                               "\n");
                backend.simulate_page_load("main", main->attributes.url);
                backend.deliver_menu_event("reload");
              });
              // The automatic check runs on a worker: quit once it has ended, not before.
              auto flow_running = app.try_state<updater::UpdateState>()->in_progress;
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              // Posted after the page task, so it first runs after the page load and the reload
              // menu action.
              backend.post(QuitAfterTheCheck{&backend, flow_running, deadline});
              return done;
            };
          }),
      ::testing::ExitedWithCode(0), "start page status 200\n");

  std::vector<std::string> names = events(own_records());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "app_started");
  for (const char* event : {"page_load_started", "page_load_finished", "native_menu_action",
                            "desktop_update_check", "app_exited"}) {
    // Each event must appear exactly once. A second load or a second check record fails the count.
    EXPECT_EQ(std::count(names.begin(), names.end(), event), 1) << event;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "native_panic"), 0);
}

TEST_F(StartupTest, PanickingContextThreadEndsAt101) {
  const std::string notice =
      "vandrel: the generated application context panicked during its creation\n";
  EXPECT_EXIT(
      run_desktop(home_,
                  [](TestBackend&, StartupParts& parts) {
                    // The context body runs on the thread that creates the context. It reports
                    // that thread's name and stack size, then panics.
                    parts.context_body = [](shell::AssetProvider,
                                            const shell::Backend&) -> shell::ApplicationContext {
                      // Linux keeps thread names to 16 bytes with the terminator, so
                      // "context-creation" reads back as "context-creatio". The panic message
                      // still gives the full name.
                      char name[16] = {};
                      pthread_getname_np(pthread_self(), name, sizeof name);
                      pthread_attr_t attributes;
                      size_t stack = 0;
                      // pthread_getattr_np fills in the attributes of the running thread, and
                      // 8388608 is an 8 MiB stack. The attributes must be destroyed after use.
                      pthread_getattr_np(pthread_self(), &attributes);
                      pthread_attr_getstacksize(&attributes, &stack);
                      pthread_attr_destroy(&attributes);
                      panic::write_to_standard_error("os thread " + std::string(name) + " stack " +
                                                     std::to_string(stack) + "\n");
                      panic::panic("context exploded");
                    };
                  }),
      ::testing::ExitedWithCode(101),
      AllOf(HasSubstr("os thread context-creatio stack 8388608\n"),
            HasSubstr("thread 'context-creation' panicked at "),
            HasSubstr("context exploded\n" + notice)));

  std::vector<json::Value> records = own_records();
  ASSERT_EQ(events(records), (std::vector<std::string>{"app_started", "native_panic"}));
  EXPECT_THAT(records[1].value("message", ""), HasSubstr("context exploded"));
}

TEST_F(StartupTest, FailingComponentStopsTheBuild) {
  EXPECT_EXIT(
      run_desktop(home_,
                  [](TestBackend&, StartupParts& parts) {
                    // Inserts FailingComponent before the third shipped component and wraps every
                    // shipped one so it announces its index. Components 0 and 1 start, and
                    // "component 2" is never printed. With two or fewer shipped components nothing
                    // would be inserted.
                    std::vector<ComponentFactory> components;
                    for (size_t i = 0; i < parts.components.size(); ++i) {
                      if (i == 2) {
                        components.push_back([] { return std::make_unique<FailingComponent>(); });
                      }
                      // Each wrapper keeps its own copy of the shipped factory and its index.
                      components.push_back([make = parts.components[i], i] {
                        return std::make_unique<AnnouncingComponent>(make(), static_cast<int>(i));
                      });
                    }
                    parts.components = std::move(components);
                  }),
      ::testing::ExitedWithCode(101),
      AllOf(HasSubstr("initialising component 0\ninitialising component 1\n"),
            Not(HasSubstr("initialising component 2")),
            HasSubstr("could not initialize vandrel: component refused to start")));

  std::vector<json::Value> records = own_records();
  ASSERT_EQ(events(records), (std::vector<std::string>{"app_started", "native_panic"}));
  EXPECT_THAT(records[1].value("message", ""),
              HasSubstr("could not initialize vandrel: component refused to start"));
}

TEST_F(StartupTest, APlatformThatCannotStartIsRecordedInTheLog) {
  auto start_without_display = [](const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    panic::exit_process(panic::run_main([]() -> int {
      // Called with only the backend factory, which logs a warning under the Gdk target and then
      // fails before any application exists.
      desktop_main([]() -> Result<std::shared_ptr<shell::Backend>> {
        // What GTK's own start says through the GLib bridge.
        log::warn("Gdk", "the display refused the connection");
        return fail("GTK could not be initialised: no display");
      });
    }));
  };
  EXPECT_EXIT(start_without_display(home_), ::testing::ExitedWithCode(101),
              HasSubstr("could not initialize vandrel: GTK could not be initialised: no display"));

  std::vector<json::Value> records = own_records();
  ASSERT_EQ(events(records), (std::vector<std::string>{"app_started", "native_panic"}));
  EXPECT_THAT(records[1].value("message", ""),
              HasSubstr("could not initialize vandrel: GTK could not be initialised: no display"));
  // The bridged warning is a native_log record that own_records drops, so the raw file is searched
  // instead. The match depends on "message" being written before "msg".
  std::ifstream in(log_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text,
              HasSubstr(R"("message":"the display refused the connection","msg":"native_log")"));
}

TEST_F(StartupTest, FailingSetupHookIsFatal) {
  EXPECT_EXIT(
      run_desktop(home_,
                  [](TestBackend&, StartupParts& parts) {
                    parts.setup = [](shell::App&) -> Result<void> {
                      // desktop_main wraps this text twice, as the expected message shows.
                      return fail("no main window");
                    };
                  }),
      ::testing::ExitedWithCode(101),
      HasSubstr("Failed to setup app: error encountered during setup hook: no main window"));

  std::vector<json::Value> records = own_records();
  ASSERT_EQ(events(records), (std::vector<std::string>{"app_started", "native_panic"}));
  std::string message = records[1].value("message", "");
  EXPECT_THAT(message, AllOf(HasSubstr("Failed to setup app: "),
                             HasSubstr("error encountered during setup hook: "),
                             HasSubstr("no main window")));
}

TEST_F(StartupTest, UnwritableHomeIsReportedOnStandardErrorOnly) {
  // A file where the home folder should be: no folder can be made inside it, even as root.
  const std::string home = home_ + "/plain-file";
  std::ofstream(home) << "not a folder\n";
  EXPECT_EXIT(run_desktop(home), ::testing::ExitedWithCode(101),
              HasSubstr("Could not open ~/.vandrel/logs for desktop diagnostics: "));

  // The temporary home must hold only the plain file, so no log folder or file was made anywhere
  // in it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace vandrel::desktop
