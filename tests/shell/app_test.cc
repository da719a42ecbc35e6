/*
 * Checks the shell application end to end against a TestBackend: building from a Builder, the run
 * loop and its events, per-type managed state, posting and dispatching jobs to the UI thread, IPC
 * access checks, custom URI schemes, menu events, and the paths that end the process. Most tests
 * register components, hooks or handlers on a Builder, build with test_context(), and then call
 * run, which blocks until the loop ends. Jobs posted from setup or before run drive the loop from
 * inside, usually ending it with request_exit. Results are read from a shared log, the handler's
 * captures or the backend's own records. Death tests wrap bodies in panic::run_main and
 * exit_process to check exit codes and standard error.
 */
#include "shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/panic/panic.h"
#include "shell/app_core.h"
#include "shell/components.h"
#include "shell/testing/test_backend.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestBackend;

// Records its initialisation and the run events it sees; fails when given an error text.
class RecordingComponent final : public Component {
 public:
  // The log is borrowed: the caller's vector must outlive the component, so each test keeps it on
  // its stack through both build and run.
  RecordingComponent(std::string name, std::string failure, std::vector<std::string>* log)
      : name_(std::move(name)), failure_(std::move(failure)), log_(log) {}
  std::string_view name() const override { return name_; }
  Result<void> initialize(App&) override {
    // The entry is written before the failure check, so a failing component still appears in the
    // log; this is what lets the build test expect "init b" for the component that fails.
    log_->push_back("init " + name_);
    if (!failure_.empty()) return fail(failure_);
    return {};
  }
  void on_run_event(App&, const RunEvent& event) override {
    // The kind is logged as its integer, so the run-loop test's "comp event 0", "1" and "2" line
    // up with its expected order of Ready, ExitRequested and Exit.
    log_->push_back(name_ + " event " + std::to_string(static_cast<int>(event.kind)));
  }

 private:
  std::string name_;
  std::string failure_;
  std::vector<std::string>* log_;
};

// Reduces events to their kinds so ElementsAre can compare sequences of enum values, whatever
// equality RunEvent itself has.
std::vector<RunEventKind> kinds(const std::vector<RunEvent>& events) {
  std::vector<RunEventKind> result;
  for (const auto& event : events) result.push_back(event.kind);
  return result;
}

// Polls `condition` until it holds or five seconds have passed.
template <class F>
bool eventually(F condition) {
  // The steady clock keeps wall-clock changes from stretching or cutting the five-second budget.
  // Returning false instead of looping forever lets EXPECT_TRUE report a timeout rather than hang
  // the suite.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Registration order is initialisation order, and the first error ends the build with that
// component's own text. In "first fails", b would fail too, so seeing only "init a" and a's text
// shows b's initialize was never called.
TEST(BuildApplication, InitialisesComponentsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> components;  // name, failure text
    std::vector<std::string> initialised;
    std::string error;  // empty: the build succeeds
  };
  const Case cases[] = {
      {"all succeed", {{"a", ""}, {"b", ""}, {"c", ""}}, {"init a", "init b", "init c"}, ""},
      {"middle fails",
       {{"a", ""}, {"b", "b is broken"}, {"c", ""}},
       {"init a", "init b"},
       "b is broken"},
      {"first fails", {{"a", "a is broken"}, {"b", "b is broken"}}, {"init a"}, "a is broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    Builder builder;
    // Every component of a case writes to the same log, so the log records the order in which they
    // were initialised.
    for (const auto& [name, failure] : c.components)
      builder.register_shell_plugin(std::make_unique<RecordingComponent>(name, failure, &log));
    auto app = builder.build(std::make_shared<TestBackend>(), test::test_context());
    // The log is checked before the result so that a failed build still proves the later
    // components were skipped.
    EXPECT_EQ(log, c.initialised);
    if (c.error.empty()) {
      EXPECT_TRUE(app.has_value());
    } else {
      // ASSERT rather than EXPECT, because reading error() from a successful result is not
      // meaningful.
      ASSERT_FALSE(app.has_value());
      EXPECT_EQ(app.error().text(), c.error);
    }
  }
}

// Every case must fail the build, and the message is matched only by a distinctive part. The cases
// are a scheme the web view already owns, a scheme with upper-case letters, one scheme registered
// twice, and a permission the build does not know, whose name has to appear in the text.
TEST(BuildApplication, RefusesBadSchemesAndUnknownPermissions) {
  struct Case {
    const char* name;
    std::vector<std::string> schemes;
    std::string extra_permission;  // added to the configured capability
    std::string error_part;
  };
  const Case cases[] = {
      {"built-in scheme", {"https"}, "", "built into the web view"},
      {"upper-case scheme", {"Vandrel"}, "", "invalid custom URI scheme"},
      {"scheme twice", {"vandrel-start", "vandrel-start"}, "", "registered twice"},
      {"unknown permission", {}, "notification:allow-everything", "notification:allow-everything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder builder;
    // The handler does nothing because no request is ever delivered; only its registration
    // matters.
    for (const auto& scheme : c.schemes)
      builder.register_custom_protocol(scheme,
                                       [](const App&, const SchemeRequest&, SchemeResponder) {});
    auto context = test::test_context();
    // Indexing capabilities[0] requires test_context to configure at least one capability.
    if (!c.extra_permission.empty())
      context.shell_config.capabilities[0].add_permission(c.extra_permission);
    auto app = builder.build(std::make_shared<TestBackend>(), std::move(context));
    ASSERT_FALSE(app.has_value());
    EXPECT_THAT(app.error().text(), HasSubstr(c.error_part));
  }
}

struct Counter {
  int value = 0;
};

// The first value stored for a type wins. In the builder chain, Counter{1} is kept and Counter{2}
// is dropped. Afterwards manage returns false for a type already held and leaves the value alone,
// and returns true for a new type.
TEST(ManagedState, KeepsOneValuePerType) {
  Builder builder;
  builder.manage(Counter{1}).manage(Counter{2});
  auto app = builder.build(std::make_shared<TestBackend>(), test::test_context());
  ASSERT_TRUE(app.has_value());

  ASSERT_NE(app->try_state<Counter>(), nullptr);
  EXPECT_EQ(app->try_state<Counter>()->value, 1);
  EXPECT_FALSE(app->manage(Counter{3}));
  EXPECT_EQ(app->try_state<Counter>()->value, 1);

  EXPECT_EQ(app->try_state<std::string>(), nullptr);
  EXPECT_TRUE(app->manage(std::string("second type")));
  // A copy of the handle on another thread sees the same value.
  std::string seen;
  // The lambda captures a copy of the App handle by value, and the copy reads the string stored
  // through the original. The join comes before seen is read, so nothing races.
  std::thread([copy = *app, &seen] { seen = *copy.try_state<std::string>(); }).join();
  EXPECT_EQ(seen, "second type");
}

// Each case ends the loop differently, from a job that runs after Ready, and each must produce
// exactly Ready, ExitRequested and Exit. request_exit(7) carries 7 both to run's return value and
// to the Exit event, while SIGTERM and SIGINT give 0, even when the signal comes from another
// thread.
TEST(RunLoop, ReportsReadyOnceAndExitOnceForEveryOrdinaryExit) {
  struct Case {
    const char* name;
    std::function<void(const App&, TestBackend&)> trigger;  // runs in a job after Ready
    int expected_code;
  };
  const Case cases[] = {
      {"request_exit with a code", [](const App& app, TestBackend&) { app.request_exit(7); }, 7},
      {"SIGTERM", [](const App&, TestBackend& b) { b.simulate_signal(SIGTERM); }, 0},
      {"SIGINT from another thread",
       [](const App&, TestBackend& b) { std::thread([&b] { b.simulate_signal(SIGINT); }).join(); },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<TestBackend>();
    std::vector<std::string> log;
    Builder builder;
    builder.register_shell_plugin(std::make_unique<RecordingComponent>("comp", "", &log));
    // The hook captures the backend's shared_ptr so the posted job can reach it; c stays valid
    // because run completes within the same loop iteration.
    builder.setup([&log, &c, backend](App& app) -> Result<void> {
      log.push_back("setup");
      // Posting from setup defers the trigger until the loop is running, which puts it after
      // Ready. The App is captured as a copy of the handle.
      app.post_to_event_loop([&c, app, backend] { c.trigger(app, *backend); });
      return {};
    });
    auto app = builder.build(backend, test::test_context());
    ASSERT_TRUE(app.has_value());

    std::vector<RunEvent> seen;
    // run blocks this thread until the loop ends and returns the exit code reported in the Exit
    // event.
    int code = app->run([&](const App&, const RunEvent& event) {
      seen.push_back(event);
      log.push_back("handler " + std::to_string(static_cast<int>(event.kind)));
    });

    EXPECT_EQ(code, c.expected_code);
    const auto expected_kinds =
        ElementsAre(RunEventKind::kReady, RunEventKind::kExitRequested, RunEventKind::kExit);
    EXPECT_THAT(kinds(seen), expected_kinds);
    // The backend keeps its own record of run events, and it must match what the handler saw.
    EXPECT_THAT(kinds(backend->run_events()), expected_kinds);
    // The size is asserted before seen[2] is read, so a short sequence fails the test instead of
    // indexing past the end.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].exit_code, c.expected_code);
    // The setup hook before Ready; each event to the components before the program.
    EXPECT_THAT(log, ElementsAre("init comp", "setup", "comp event 0", "handler 0", "comp event 1",
                                 "handler 1", "comp event 2", "handler 2"));
  }
}

// Jobs posted before the loop exists are queued rather than refused, and they run after Ready in
// posting order. A job posted from another thread still runs on the thread that calls run. Once
// the loop has ended, posting returns false.
TEST(RunLoop, RunsJobsInPostingOrderOnTheUiThreadAfterReady) {
  auto backend = std::make_shared<TestBackend>();
  auto app = Builder().build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  std::vector<std::string> log;
  // The UI thread is the test's own thread, because this is the thread that calls run below.
  const auto ui_thread = std::this_thread::get_id();
  // Posted before the loop exists: they wait for it, and Ready still comes first.
  EXPECT_TRUE(app->post_to_event_loop([&] { log.push_back("first"); }));
  // The worker is joined before run, so both jobs are queued before the loop starts and "first"
  // was certainly posted before "second".
  std::thread([&] {
    app->post_to_event_loop([&] {
      log.push_back(std::this_thread::get_id() == ui_thread ? "second on ui" : "second elsewhere");
      // The exit request comes from the last job, so the loop ends only after both jobs have
      // logged.
      app->request_exit(0);
    });
  }).join();
  app->run([&](const App&, const RunEvent& event) {
    if (event.kind == RunEventKind::kReady) log.push_back("ready");
  });
  EXPECT_THAT(log, ElementsAre("ready", "first", "second on ui"));
  EXPECT_FALSE(app->post_to_event_loop([] {}));
}

// A setup hook that returns an error must end the process with code 101 and the hook's text,
// without delivering an Exit event. The threadsafe style makes gtest run the death statement in a
// freshly started copy of the test binary.
TEST(SetupHookDeathTest, AFailingHookEndsTheProcessWith101AndNoExitEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // The body returns 2 if the build fails and 0 if run returns normally, so exit code 101 shows
    // the build succeeded and the failure came from the hook during run.
    return panic::run_main([] {
      int calls = 0;
      Builder builder;
      builder.setup([&calls](App&) -> Result<void> {
        ++calls;
        return fail("the menu could not be built");
      });
      auto app = builder.build(std::make_shared<TestBackend>(), test::test_context());
      if (!app) return 2;
      app->run([](const App&, const RunEvent& event) {
        // The text goes straight to standard error so the matcher can prove that it never appears.
        if (event.kind == RunEventKind::kExit) panic::write_to_standard_error("exit event seen\n");
      });
      return 0;
    });
  };
  // body() runs inside the child process, and exit_process turns its return value into that
  // process's exit code.
  EXPECT_EXIT(panic::exit_process(body()), ::testing::ExitedWithCode(101),
              AllOf(HasSubstr("Failed to setup app: error encountered during setup hook: "
                              "the menu could not be built"),
                    Not(HasSubstr("exit event seen"))));
}

// ready_after_setup becomes true only if the hook has run exactly once by the time Ready arrives.
// A request_exit made during setup is honoured, and Ready is still delivered before the loop ends.
TEST(SetupHook, RunsOnceBeforeReady) {
  int calls = 0;
  bool ready_after_setup = false;
  Builder builder;
  builder.setup([&calls](App& app) -> Result<void> {
    ++calls;
    app.request_exit(0);
    return {};
  });
  auto app = builder.build(std::make_shared<TestBackend>(), test::test_context());
  ASSERT_TRUE(app.has_value());
  app->run([&](const App&, const RunEvent& event) {
    if (event.kind == RunEventKind::kReady) ready_after_setup = calls == 1;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ready_after_setup);
}

// A worker started from inside a running job dispatches to the UI thread, and
// dispatch_to_ui_thread must not return until the job has run there. ran_before_return captures
// ran_on_ui at the moment the call returns, which shows the call blocked.
TEST(DispatchToUiThread, WaitsForTheJobFromAWorker) {
  auto backend = std::make_shared<TestBackend>();
  auto app = Builder().build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  const auto ui_thread = std::this_thread::get_id();
  std::thread worker;
  // Starting from a failure means that a dispatch which never assigns a result cannot pass by
  // accident.
  Result<void> dispatched = fail("not yet");
  bool ran_on_ui = false;
  bool ran_before_return = false;
  // The worker is started inside a job, so the loop is already running when it dispatches.
  app->post_to_event_loop([&] {
    worker = std::thread([&] {
      dispatched =
          app->dispatch_to_ui_thread([&] { ran_on_ui = std::this_thread::get_id() == ui_thread; });
      ran_before_return = ran_on_ui;
      app->request_exit(0);
    });
  });
  app->run({});
  // The worker is joined only after run returns, because the worker's request_exit is what ends
  // the loop.
  worker.join();
  EXPECT_TRUE(dispatched.has_value());
  EXPECT_TRUE(ran_on_ui);
  EXPECT_TRUE(ran_before_return);
}

// On the UI thread, dispatch runs the job inline: before run, and also inside a job. "inside"
// being logged before "after inside" shows that the call ran synchronously rather than queueing
// behind the job that made it.
TEST(DispatchToUiThread, RunsAtOnceOnTheUiThread) {
  auto app = Builder().build(std::make_shared<TestBackend>(), test::test_context());
  ASSERT_TRUE(app.has_value());
  std::vector<std::string> log;
  // Outside the loop and inside a job alike: no queue, no waiting.
  EXPECT_TRUE(app->dispatch_to_ui_thread([&] { log.push_back("before run"); }).has_value());
  app->post_to_event_loop([&] {
    EXPECT_TRUE(app->dispatch_to_ui_thread([&] { log.push_back("inside"); }).has_value());
    log.push_back("after inside");
    app->request_exit(0);
  });
  app->run({});
  EXPECT_THAT(log, ElementsAre("before run", "inside", "after inside"));
}

// Two failures are told apart by their text. A job already queued when the loop ends is dropped
// and never runs, and its waiter gets "ended before the job ran". A dispatch made after the end
// fails at once with "has ended".
TEST(DispatchToUiThread, FailsCleanlyWhenTheLoopEndsFirstOrHasEnded) {
  auto backend = std::make_shared<TestBackend>();
  auto app = Builder().build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  std::thread worker;
  Result<void> queued_then_dropped;
  bool dropped_job_ran = false;
  app->post_to_event_loop([&] {
    worker = std::thread(
        [&] { queued_then_dropped = app->dispatch_to_ui_thread([&] { dropped_job_ran = true; }); });
    // The worker's job waits behind this one; ending the loop now drops it.
    EXPECT_TRUE(eventually([&] { return backend->pending_jobs() == 1; }));
    // The exit is requested from inside the running job, so the worker's job is still waiting
    // behind it when the loop stops.
    backend->request_exit(0);
  });
  app->run({});
  worker.join();
  ASSERT_FALSE(queued_then_dropped.has_value());
  EXPECT_EQ(queued_then_dropped.error().text(), "the event loop ended before the job ran");
  EXPECT_FALSE(dropped_job_ran);

  Result<void> after_end;
  // The dispatch comes from another thread, because on the UI thread it would run inline and
  // succeed.
  std::thread([&] { after_end = app->dispatch_to_ui_thread([] {}); }).join();
  ASSERT_FALSE(after_end.has_value());
  EXPECT_EQ(after_end.error().text(), "the event loop has ended");
}

// One app with three windows serves every case in turn. "main" is covered by the diagnostics
// capability, "other" exists but is outside it, and the pop-up is opened by main. A pop-up, an
// unknown window or a document of another origin gets kNoPageIpc. A known window that is not
// granted a command is refused, and a granted command that no handler serves is reported as not
// found.
TEST(Ipc, ChecksAccessBeforeTheHandlerAndRefusesWhatNobodyServes) {
  struct Case {
    const char* name;
    std::string command;
    std::string window;
    std::string page_url;
    InvokeReply expected;
  };
  const Case cases[] = {
      {"granted and handled", "record_diagnostic", "main", "https://app.example.test/inbox",
       json::Value(nullptr)},
      {"handler's own error", "record_diagnostic", "main", "https://app.example.test/?big=1",
       std::unexpected(std::string("Diagnostic exceeds size limit"))},
      {"pop-up window: no IPC at all", "record_diagnostic", "external-popup-main-1",
       "https://app.example.test/", std::unexpected(std::string(kNoPageIpc))},
      {"no such window", "record_diagnostic", "window-7", "https://app.example.test/",
       std::unexpected(std::string(kNoPageIpc))},
      {"window outside the capability", "record_diagnostic", "other", "https://app.example.test/",
       std::unexpected(std::string("access refused: command record_diagnostic is not allowed in "
                                   "window \"other\" on this page"))},
      {"document of another origin: no IPC at all", "record_diagnostic", "main",
       "https://elsewhere.test/", std::unexpected(std::string(kNoPageIpc))},
      {"granted, served by nobody", "plugin:notification|notify", "main",
       "https://app.example.test/",
       std::unexpected(std::string("command plugin:notification|notify not found"))},
      {"granted to no page", "plugin:opener|open_url", "main", "https://app.example.test/",
       std::unexpected(std::string("access refused: command plugin:opener|open_url is not allowed "
                                   "in window \"main\" on this page"))},
  };
  auto backend = std::make_shared<TestBackend>();
  std::vector<std::string> handled;
  Builder builder;
  builder.invoke_handler(
      [&handled](const App&, const InvokeRequest& request) -> std::optional<InvokeReply> {
        // Returning nullopt means the handler does not serve this command; the "granted, served by
        // nobody" case shows that this becomes "command ... not found".
        if (request.command != "record_diagnostic") return std::nullopt;
        handled.push_back(request.window_label + " " + request.page_url);
        // The handler's own error text reaches the caller unchanged, as the "handler's own error"
        // case expects.
        if (request.page_url.find("big=1") != std::string::npos)
          return std::unexpected(std::string("Diagnostic exceeds size limit"));
        return json::Value(nullptr);
      });
  auto app = builder.build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  app->add_capability(test::desktop_diagnostics());
  // about:blank is only the initial address; the access checks use the page URL passed with each
  // IPC call.
  ASSERT_TRUE(build_webview_window(*app, new_window_attributes("main", "about:blank")));
  ASSERT_TRUE(build_webview_window(*app, new_window_attributes("other", "about:blank")));
  auto popup = new_window_attributes("external-popup-main-1", "about:blank");
  // Setting opener_label makes this a pop-up of main, and calls from it are answered like calls
  // from an unknown window.
  popup.opener_label = "main";
  ASSERT_TRUE(build_webview_window(*app, std::move(popup)));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        backend->deliver_ipc(c.command, json::Value::object(), c.window, c.window, c.page_url),
        c.expected);
  }
  // Refused calls never reached the handler.
  EXPECT_THAT(handled, ElementsAre("main https://app.example.test/inbox",
                                   "main https://app.example.test/?big=1"));
}

// Named arguments must form a JSON object, and each other kind is named in the error: number,
// sequence, string or null. An exception thrown by the handler becomes an error for that call
// only, wrapped with the command name and the exception's text, and the next call is still served.
TEST(Ipc, RefusesNonObjectArgumentsAndKeepsAThrowingHandlerToItsOwnCall) {
  struct Case {
    const char* name;
    json::Value arguments;
    InvokeReply expected;
  };
  const std::string prefix = "invalid argument \"arguments\" of command record_diagnostic: ";
  const Case cases[] = {
      {"a number", json::Value(5),
       std::unexpected(prefix + "invalid type: number, expected a map of named arguments")},
      {"an array", json::Value::array({1, 2}),
       std::unexpected(prefix + "invalid type: sequence, expected a map of named arguments")},
      {"a string", json::Value("x"),
       std::unexpected(prefix + "invalid type: string, expected a map of named arguments")},
      {"null", json::Value(nullptr),
       std::unexpected(prefix + "invalid type: null, expected a map of named arguments")},
      {"a handler that throws", json::Value{{"throw", true}},
       std::unexpected(std::string("command record_diagnostic failed: handler broke"))},
      {"the next call", json::Value::object(), json::Value("served")},
  };
  auto backend = std::make_shared<TestBackend>();
  int handled = 0;
  Builder builder;
  builder.invoke_handler(
      [&handled](const App&, const InvokeRequest& request) -> std::optional<InvokeReply> {
        ++handled;
        // Only the "a handler that throws" case carries the key "throw".
        if (request.arguments.contains("throw")) throw std::runtime_error("handler broke");
        return json::Value("served");
      });
  auto app = builder.build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  app->add_capability(test::desktop_diagnostics());
  ASSERT_TRUE(build_webview_window(*app, new_window_attributes("main", "about:blank")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend->deliver_ipc("record_diagnostic", c.arguments, "main", "main",
                                   "https://app.example.test/"),
              c.expected);
  }
  // Two calls reach the handler, the throwing one and the next one; the four calls whose arguments
  // are not objects are refused before it.
  EXPECT_EQ(handled, 2);
}

// What a call carries is read only once the access check has let it through, so a refused call
// costs no parse however large or malformed it is.
TEST(Ipc, ReadsTheArgumentsOnlyOnceTheCallIsAdmitted) {
  auto backend = std::make_shared<TestBackend>();
  std::vector<json::Value> handled;
  Builder builder;
  builder.invoke_handler(
      [&handled](const App&, const InvokeRequest& request) -> std::optional<InvokeReply> {
        handled.push_back(request.arguments);
        return json::Value(nullptr);
      });
  auto app = builder.build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  app->add_capability(test::desktop_diagnostics());
  // The cases point at this parsed URL, so it must outlive the loop below.
  const url::Url hosted = test::parsed("https://app.example.test/");
  const std::string refused =
      "access refused: command plugin:opener|open_url is not allowed in window \"main\" on "
      "this page";
  struct Case {
    const char* name;
    const char* command;
    std::string arguments;
    const url::Url* page;
    InvokeReply expected;
  };
  // A refused command carrying 100000 unclosed brackets gets the access refusal, not a parse
  // error. A null page is refused even for a granted command, and a granted command with broken
  // JSON gets the IPC-message error. Lone surrogates, as the engine writes them, still count as
  // JSON.
  const Case cases[] = {
      {"refused, with a text that is no JSON", "plugin:opener|open_url",
       "{\"url\": " + std::string(100000, '['), &hosted, std::unexpected(refused)},
      {"from a document that is no URL", "record_diagnostic", "{", nullptr,
       std::unexpected(std::string("access refused: command record_diagnostic is not allowed in "
                                   "window \"main\" on this page"))},
      {"admitted, with a text that is no JSON", "record_diagnostic", "{\"record\":", &hosted,
       std::unexpected(std::string("invalid IPC message: the arguments are not JSON"))},
      {"admitted, with lone surrogates as the engine writes them", "record_diagnostic",
       R"({"a":"\ud800x\udfff","b":"\ud83d\ude00","c":"\\ud800"})", &hosted, json::Value(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // page_url holds the same text in every case, and only page varies. The second case therefore
    // shows that the refusal follows the parsed page, not the text.
    PageCall call{.command = c.command,
                  .arguments = c.arguments,
                  .window_label = "main",
                  .webview_label = "main",
                  .page_url = "https://app.example.test/",
                  .page = c.page};
    EXPECT_EQ(app->core()->invoke(call), c.expected);
  }
  // Only the surrogate case reaches the handler.
  ASSERT_EQ(handled.size(), 1u);
  // In the expected value, both lone surrogates in "a" turn into the same replacement bytes around
  // the x, the valid pair in "b" joins into one character, and the escaped backslash in "c" stays
  // literal text.
  EXPECT_EQ(handled[0],
            json::Value(
                {{"a", "\xEF\xBF\xBDx\xEF\xBF\xBD"}, {"b", "\xF0\x9F\x98\x80"}, {"c", "\\ud800"}}));
}

// The command toggles the developer tools of the calling window. Only main allows them, so two
// calls open and then close main's tools, while window-1 gets an error naming it and its tools
// stay closed.
TEST(Ipc, TogglesTheCallingWindowsDeveloperTools) {
  auto backend = std::make_shared<TestBackend>();
  auto app = Builder().build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  app->add_capability(test::desktop_diagnostics());
  auto attributes = new_window_attributes("main", "about:blank");
  attributes.devtools = true;
  ASSERT_TRUE(build_webview_window(*app, std::move(attributes)));
  ASSERT_TRUE(build_webview_window(*app, new_window_attributes("window-1", "about:blank")));
  auto toggle = [&](const std::string& window) {
    return backend->deliver_ipc(std::string(kToggleDevtoolsCommand), json::Value::object(), window,
                                window, "https://app.example.test/");
  };
  EXPECT_EQ(toggle("main"), json::Value(nullptr));
  EXPECT_TRUE(backend->window_record("main")->devtools_open);
  EXPECT_EQ(toggle("main"), json::Value(nullptr));
  EXPECT_FALSE(backend->window_record("main")->devtools_open);
  EXPECT_EQ(toggle("window-1"), InvokeReply(std::unexpected(std::string(
                                    "the developer tools of \"window-1\" are disabled"))));
  EXPECT_FALSE(backend->window_record("window-1")->devtools_open);
}

// A scheme handler's first respond is captured and the second one is ignored. A handler that never
// responds gives no response, and so does a scheme nobody registered. The backend lists registered
// schemes in registration order.
TEST(CustomScheme, HandsRequestsToTheHandlerAndCapturesItsResponse) {
  auto backend = std::make_shared<TestBackend>();
  Builder builder;
  builder.register_custom_protocol(test::kStartScheme, [](const App&, const SchemeRequest& request,
                                                          SchemeResponder responder) {
    // The body echoes the method, URI and webview label to show that each request field reaches
    // the handler.
    responder.respond(SchemeResponse{
        .status = 200,
        .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
        .body = request.method + " " + request.uri + " from " + request.webview_label});
    // Only the first answer counts.
    responder.respond(SchemeResponse{.status = 500, .headers = {}, .body = "second"});
  });
  builder.register_custom_protocol("vandrel-silent",
                                   [](const App&, const SchemeRequest&, SchemeResponder) {});
  auto app = builder.build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  EXPECT_THAT(backend->registered_schemes(), ElementsAre(test::kStartScheme, "vandrel-silent"));

  auto response = backend->deliver_scheme_request(
      test::kStartScheme,
      {.uri = "vandrel-start://localhost/?to=x", .method = "GET", .webview_label = "main"});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_THAT(
      response->headers,
      ElementsAre(std::pair<std::string, std::string>("Content-Type", "text/html; charset=utf-8"),
                  std::pair<std::string, std::string>("Cache-Control", "no-store")));
  EXPECT_EQ(response->body, "GET vandrel-start://localhost/?to=x from main");

  // The responder is dropped without any answer, so the backend reports no response at all.
  EXPECT_FALSE(backend->deliver_scheme_request("vandrel-silent", {}).has_value());
  EXPECT_FALSE(backend->deliver_scheme_request("unregistered", {}).has_value());
  // Pages of the shell's own schemes are local pages.
  EXPECT_TRUE(app->access_control().is_local_page(test::parsed("vandrel-start://localhost/")));
  EXPECT_FALSE(app->access_control().is_local_page(test::parsed("unregistered://localhost/")));
}

// The menu listener sees an event before the run-event handler does, and the handler receives the
// item id in detail.
TEST(MenuEvents, ReachTheListenerThenTheRunEventHandler) {
  auto backend = std::make_shared<TestBackend>();
  std::vector<std::string> log;
  Builder builder;
  builder.on_menu_event(
      [&log](const App&, const MenuEvent& event) { log.push_back("listener " + event.id); });
  builder.setup([backend](App& app) -> Result<void> {
    app.post_to_event_loop([backend, app] {
      // Delivering from inside a job makes the event arrive while the loop is running.
      backend->deliver_menu_event("check-updates");
      app.request_exit(0);
    });
    return {};
  });
  auto app = builder.build(backend, test::test_context());
  ASSERT_TRUE(app.has_value());
  app->run([&log](const App&, const RunEvent& event) {
    if (event.kind == RunEventKind::kMenuEvent) log.push_back("handler " + event.detail);
  });
  EXPECT_THAT(log, ElementsAre("listener check-updates", "handler check-updates"));
}

// An unknown permission returns an error from build, but adding a capability with one at run time
// panics, ending the process with code 101 and the permission's name in the message.
TEST(RuntimeCapabilityDeathTest, AnUnknownPermissionStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = Builder().build(std::make_shared<TestBackend>(), test::test_context());
  ASSERT_TRUE(app.has_value());
  Capability capability = test::desktop_diagnostics();
  capability.add_permission("allow-everything");
  EXPECT_EXIT(panic::exit_process(panic::run_main([&] {
                app->add_capability(capability);
                return 0;
              })),
              ::testing::ExitedWithCode(101), HasSubstr("allow-everything"));
}

// restart_application reports the Exit event, and the backend then logs its restart line. Exit
// code 0 instead of the body's 3 shows that the process ended through the restart rather than
// through body's return.
TEST(RestartDeathTest, ReportsExitThenReplacesTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    auto backend = std::make_shared<TestBackend>();
    auto app = Builder().build(backend, test::test_context());
    if (!app) return 2;
    // The job holds its own copy of the App handle.
    app->post_to_event_loop([copy = *app] { copy.restart_application(); });
    app->run([](const App&, const RunEvent& event) {
      if (event.kind == RunEventKind::kExit) panic::write_to_standard_error("exit event seen\n");
    });
    return 3;
  };
  EXPECT_EXIT(panic::exit_process(body()), ::testing::ExitedWithCode(0),
              HasSubstr("exit event seen\ntest backend: restart"));
}

}  // namespace
}  // namespace vandrel::shell
