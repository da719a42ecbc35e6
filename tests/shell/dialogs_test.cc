/*
 * Checks the message-dialog helpers against a scripted dialog service on the in-memory backend.
 * Fixture builds an App with a setup hook that runs on the UI thread, and installs the scripted
 * service unless asked not to. Before run, each test scripts the service to answer OK, cancel,
 * drop the answer or leave it pending. show_message_dialog_blocking is called from a worker thread
 * that waits while the UI loop shows the dialog. The tests end the loop with request_exit and join
 * every thread they started before they check the result.
 */
#include "shell/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "shell/app.h"
#include "shell/testing/scripted_dialogs.h"
#include "shell/testing/test_backend.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using testing::ScriptedDialogService;
using testing::TestBackend;
using Answer = ScriptedDialogService::Answer;

// Upper bound on each wait for a dialog or a queued job, so a broken test fails instead of
// hanging.
constexpr auto kTimeout = std::chrono::seconds(5);

MessageDialog update_available() {
  return MessageDialog{.title = "Update vandrel",
                       .text = "vandrel 0.2.0 is available.",
                       .kind = MessageDialogKind::kInfo,
                       .ok_cancel = true,
                       .ok_label = "Update and restart",
                       .cancel_label = "Later"};
}

struct Fixture {
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<ScriptedDialogService> dialogs = std::make_shared<ScriptedDialogService>();
  App app;

  // With with_service false the backend gets no dialog service. A failed build is reported but
  // leaves app as constructed, so the test still reaches its own assertions.
  explicit Fixture(SetupHook setup, bool with_service = true) {
    if (with_service) backend->set_dialog_service(dialogs);
    Builder builder;
    builder.setup(std::move(setup));
    auto built = builder.build(backend, test::test_context());
    EXPECT_TRUE(built.has_value()) << built.error().text();
    if (built) app = *built;
  }
};

TEST(MessageDialogBlocking, AnswersTrueOnlyForOkAndNothingWhenTheAnswerIsDropped) {
  struct Case {
    const char* name;
    Answer script;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"OK", Answer::kOk, true},
      {"Cancel or closed", Answer::kCancel, false},
      {"dropped uncalled", Answer::kDrop, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as false, so the dropped case, which expects nullopt, proves the result was really
    // written.
    std::optional<bool> answer = false;
    std::thread worker;
    Fixture fixture([&](App& app) -> Result<void> {
      // The worker copies app rather than using the hook's reference. It blocks until the answer
      // arrives and then ends the loop itself, which is why run returns 0.
      worker = std::thread([&, app] {
        answer = show_message_dialog_blocking(app, update_available());
        app.request_exit(0);
      });
      return {};
    });
    fixture.dialogs->script(c.script);
    // run returns only after the worker's request_exit, so joining right after cannot wait long.
    // The dialog is shown exactly once, whatever the answer.
    EXPECT_EQ(fixture.app.run({}), 0);
    worker.join();
    EXPECT_EQ(answer, c.expected);
    ASSERT_EQ(fixture.dialogs->shown().size(), 1u);
    const MessageDialog shown = fixture.dialogs->shown()[0];
    EXPECT_EQ(shown.title, "Update vandrel");
    EXPECT_EQ(shown.ok_label, "Update and restart");
    EXPECT_EQ(shown.cancel_label, "Later");
  }
}

TEST(MessageDialogBlocking, WaitsForAnAnswerThatComesLater) {
  std::optional<bool> answer;
  std::thread worker;
  std::thread user;
  Fixture fixture([&](App& app) -> Result<void> {
    worker = std::thread([&, app] {
      answer = show_message_dialog_blocking(app, update_available());
      app.request_exit(0);
    });
    return {};
  });
  // Until this thread answers, the worker stays blocked inside the helper.
  user = std::thread([&] {
    ASSERT_TRUE(fixture.dialogs->wait_until_shown(1, kTimeout));
    // Answered from the UI thread, as a real dialog's button would be.
    fixture.app.post_to_event_loop([&] { fixture.dialogs->answer_pending(true); });
  });
  EXPECT_EQ(fixture.app.run({}), 0);
  worker.join();
  user.join();
  EXPECT_EQ(answer, true);
}

TEST(MessageDialogBlocking, GivesNoAnswerWhenTheLoopEnds) {
  struct Case {
    const char* name;
    bool with_service;
    // On the UI thread, once the worker is waiting; may start a thread for the test to join.
    std::function<std::thread(Fixture&)> end_loop;
  };
  const Case cases[] = {
      // The loop ends before it runs the job that would show the dialog.
      {"job dropped", true,
       [](Fixture& f) {
         const auto deadline = std::chrono::steady_clock::now() + kTimeout;
         // Waits until the worker has queued the job that would show the dialog, then ends the
         // loop through the backend so that job never runs.
         while (f.backend->pending_jobs() == 0 && std::chrono::steady_clock::now() < deadline)
           std::this_thread::yield();
         f.backend->request_exit(0);
         return std::thread();
       }},
      // The dialog stays open: nobody ever answers or drops it.
      {"dialog left open", true,
       [](Fixture& f) {
         return std::thread([&f] {
           EXPECT_TRUE(f.dialogs->wait_until_shown(1, kTimeout));
           f.app.request_exit(0);
         });
       }},
      {"no dialog service", false,
       [](Fixture& f) {
         f.app.request_exit(0);
         return std::thread();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so only a nullopt actually written passes.
    std::optional<bool> answer = true;
    std::thread worker;
    std::thread ender;
    // Set after construction, and the setup hook reaches the fixture only through it.
    Fixture* self = nullptr;
    Fixture fixture(
        [&](App& app) -> Result<void> {
          // Shows an empty dialog that the pending script never answers, so only the end of the
          // loop can release the worker.
          worker = std::thread([&, app] { answer = show_message_dialog_blocking(app, {}); });
          ender = c.end_loop(*self);
          return {};
        },
        c.with_service);
    self = &fixture;
    fixture.dialogs->script(Answer::kPending);
    EXPECT_EQ(fixture.app.run({}), 0);
    worker.join();
    if (ender.joinable()) ender.join();
    EXPECT_EQ(answer, std::nullopt);
    // Clears the answer the open dialog left pending before the fixture goes away.
    fixture.dialogs->drop_pending();
  }
}

TEST(MessageDialogBlocking, GivesNoAnswerOnTheUiThreadOrAfterTheLoop) {
  std::optional<bool> on_ui_thread = true;
  Fixture fixture([&](App& app) -> Result<void> {
    // Called on the UI thread itself, the blocking helper gives nullopt and shows nothing, even
    // with OK scripted.
    on_ui_thread = show_message_dialog_blocking(app, update_available());
    app.request_exit(0);
    return {};
  });
  fixture.dialogs->script(Answer::kOk);
  EXPECT_EQ(fixture.app.run({}), 0);
  EXPECT_EQ(on_ui_thread, std::nullopt);

  std::optional<bool> after_loop = true;
  std::thread([&] {
    after_loop = show_message_dialog_blocking(fixture.app, update_available());
  }).join();
  EXPECT_EQ(after_loop, std::nullopt);
  EXPECT_TRUE(fixture.dialogs->shown().empty());
}

TEST(MessageDialog, IsPostedAndNotShownAtOnce) {
  size_t shown_in_setup = 1;
  Fixture* self = nullptr;
  Fixture fixture([&](App& app) -> Result<void> {
    show_message_dialog(app, MessageDialog{.title = "vandrel updates",
                                           .text = "vandrel 0.1.4 is up to date.",
                                           .kind = MessageDialogKind::kInfo,
                                           .ok_cancel = false,
                                           .ok_label = std::nullopt,
                                           .cancel_label = std::nullopt});
    // show_message_dialog only posts the dialog, so nothing has been shown yet inside setup.
    shown_in_setup = self->dialogs->shown().size();
    // Posted after the dialog job, so the loop shows the dialog before it ends.
    app.post_to_event_loop([app] { app.request_exit(0); });
    return {};
  });
  self = &fixture;
  fixture.dialogs->script(Answer::kOk);
  EXPECT_EQ(fixture.app.run({}), 0);
  EXPECT_EQ(shown_in_setup, 0u);
  ASSERT_EQ(fixture.dialogs->shown().size(), 1u);
  EXPECT_EQ(fixture.dialogs->shown()[0].text, "vandrel 0.1.4 is up to date.");
  // After the loop: nothing to post to, and nothing happens.
  show_message_dialog(fixture.app, MessageDialog{});
  EXPECT_EQ(fixture.dialogs->shown().size(), 1u);
  // get_dialog_service gives back the service the fixture set on the backend.
  EXPECT_EQ(get_dialog_service(fixture.app), fixture.dialogs.get());
}

}  // namespace
}  // namespace vandrel::shell
