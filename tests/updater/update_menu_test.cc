/*
 * Tests the update menu: check_for_updates runs one flow at a time, a panicking flow still ends
 * its in-progress claim, UpdateInProgressGuard hands its claim over on move, and
 * set_update_menu_item waits for the UI thread. FlowHarness drives each test by running a list of
 * steps against a shell::App, with an UpdateScript whose during_check hook runs while a check is
 * under way. It records menu changes, service calls, dialogs and log records for the assertions,
 * and the tests read the shared menu item through the app's UpdateMenu state.
 */
#include "updater/update_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/panic/panic.h"
#include "flow_harness.h"
#include "shell/menu.h"
#include "updater/update_state.h"

namespace vandrel::updater {
namespace {

using ::testing::ElementsAre;
using testing::FlowHarness;
using ::testing::IsEmpty;
using testing::UpdateScript;

// Kept only so the logging environment is registered before any test runs.
[[maybe_unused]] ::testing::Environment* const kLog =
    ::testing::AddGlobalTestEnvironment(new testing::DiagnosticsLogEnvironment);

// Menu changes of one whole flow: text and enabled state are recorded as separate entries, first
// for the Checking state and then for the restored item.
const std::vector<std::string> kOneQuietFlow = {"Checking for Updates\u2026", "[disabled]",
                                                "Check for Updates\u2026", "[enabled]"};

TEST(CheckForUpdates, RunsOneFlowAtATimeAndANewOneOnceItEnded) {
  UpdateScript script;
  // While the first flow waits for the feed, the user and the start-up check both ask again.
  script.during_check = [](const shell::App& app) {
    // Both requests run on the UI thread while the first flow still holds the claim, so both must
    // be dropped without starting a flow.
    ASSERT_TRUE(app.dispatch_to_ui_thread([&] {
      check_for_updates(app, true);
      check_for_updates(app, false);
    }));
  };
  FlowHarness harness(script);
  std::string item_before_second;
  ASSERT_TRUE(harness.run({
      {[](const shell::App& app) { check_for_updates(app, false); }},
      {[&](const shell::App& app) {
        // By the second step the first flow has ended, so the item must be back to its enabled
        // idle state.
        shell::MenuItem item = app.try_state<UpdateMenu>()->item;
        item_before_second = item.text() + (item.enabled() ? " enabled" : " disabled");
        check_for_updates(app, true);
      }},
  }));
  EXPECT_EQ(item_before_second, "Check for Updates\u2026 enabled");
  // Two flows, the second manual: the dropped manual request of the first showed nothing.
  EXPECT_THAT(harness.menu_changes(),
              ElementsAre("Checking for Updates\u2026", "[disabled]", "Check for Updates\u2026",
                          "[enabled]", "Checking for Updates\u2026", "[disabled]",
                          "Check for Updates\u2026", "[enabled]"));
  // Each flow sets a 15000ms builder timeout, builds and checks, so two flows give six calls.
  EXPECT_THAT(harness.service().calls(), ElementsAre("builder timeout 15000ms", "build", "check",
                                                     "builder timeout 15000ms", "build", "check"));
  // Only the second, manual flow shows the up-to-date dialog; the first flow was automatic.
  ASSERT_EQ(harness.dialogs().size(), 1u);
  EXPECT_EQ(harness.dialogs()[0].text, "vandrel 0.1.4 is up to date.");
  // Two check records only, so neither dropped request logged a check.
  EXPECT_THAT(testing::describe_records(harness.records(), "desktop_update"),
              ElementsAre("INFO desktop_update_check  {\"manual\":false}",
                          "INFO desktop_update_check  {\"manual\":true}"));
}

TEST(CheckForUpdates, AFlowThatPanicsStillEndsItsClaim) {
  UpdateScript script;
  // Shared flag so only the first check panics and the second flow runs normally.
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  script.during_check = [panicked](const shell::App&) {
    if (!panicked->exchange(true)) panic::panic("scripted check panicked");
  };
  FlowHarness harness(script);
  ASSERT_TRUE(harness.run({
      {[](const shell::App& app) { check_for_updates(app, false); }},
      {[](const shell::App& app) { check_for_updates(app, true); }},
  }));
  EXPECT_FALSE(harness.in_progress());
  // The unwound flow left its item at Checking; the next flow ran and reset it.
  EXPECT_THAT(harness.menu_changes(), ::testing::ElementsAreArray(kOneQuietFlow));
  // Both flows made all three service calls, because the panic comes from the hook during the
  // check.
  EXPECT_EQ(harness.service().calls().size(), 6u);
  EXPECT_EQ(harness.dialogs().size(), 1u);
  // A panic is logged as a native_panic record, not as an update failure.
  EXPECT_THAT(testing::describe_records(harness.records(), "desktop_update_failed"), IsEmpty());
  auto panics = testing::describe_records(harness.records(), "native_panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_THAT(panics[0], ::testing::HasSubstr("scripted check panicked"));
}

TEST(UpdateInProgressGuard, OnlyTheGuardThatHoldsTheClaimEndsIt) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // Held in an optional so the moved-from guard can be destroyed at a chosen point with reset.
  std::optional<UpdateInProgressGuard> first(std::in_place, flag);
  {
    UpdateInProgressGuard moved = std::move(*first);
    EXPECT_TRUE(flag->load());
  }
  // Destroying the guard that received the claim clears the flag.
  EXPECT_FALSE(flag->load());
  // A later flow won the flag: the moved-from guard must not end that flow's claim.
  flag->store(true);
  first.reset();
  EXPECT_TRUE(flag->load());
}

TEST(SetUpdateMenuItem, WaitsForTheUiThreadAndWarnsOnceWhenTheLoopIsGone) {
  enum class LoopEnds { kNever, kBeforeTheCall, kAfterTheText };
  struct Case {
    const char* name;
    LoopEnds loop_ends;
    std::string text;  // the item after the call
    bool enabled;
    // Expected count of native_log warnings for the case.
    size_t warnings;
  };
  // In the last case the text lands, the loop ends, and the enabled change never applies, so the
  // item keeps enabled true.
  const Case cases[] = {
      {"a running loop applies both", LoopEnds::kNever, "Installing Update\u2026", false, 0},
      {"an ended loop changes nothing", LoopEnds::kBeforeTheCall, "Check for Updates\u2026", true,
       1},
      {"a loop that ends after the text keeps the text", LoopEnds::kAfterTheText,
       "Installing Update\u2026", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case with an empty script, so no update flow runs.
    FlowHarness harness({});
    const shell::App& app = harness.app();
    shell::MenuItem item = app.try_state<UpdateMenu>()->item;
    std::atomic<int> applied = 0;
    // Counts every change applied on the UI thread; in the last case it ends the loop as soon as
    // the new text lands.
    item.observe([&] {
      applied++;
      if (c.loop_ends == LoopEnds::kAfterTheText && item.text() == "Installing Update\u2026")
        harness.backend().request_exit(0);
    });
    // -1 marks that the worker's call has not returned yet.
    std::atomic<int> applied_on_return = -1;
    auto change = [&] {
      set_update_menu_item(app, "Installing Update\u2026", false);
      applied_on_return = applied.load();
    };
    std::thread worker;
    // The loop runs to its end before the worker starts, so the call finds no loop at all.
    if (c.loop_ends == LoopEnds::kBeforeTheCall) {
      app.request_exit(0);
      app.run([](const shell::App&, const shell::RunEvent&) {});
      worker = std::thread(change);
    } else {
      // The main thread runs the loop as the UI thread; the worker ends it after its call so
      // app.run returns.
      worker = std::thread([&] {
        change();
        app.request_exit(0);
      });
      app.run([](const shell::App&, const shell::RunEvent&) {});
    }
    worker.join();
    EXPECT_EQ(item.text(), c.text);
    EXPECT_EQ(item.enabled(), c.enabled);
    // Text and enabled state were both applied before the worker's call returned.
    if (c.loop_ends == LoopEnds::kNever) {
      // Two applied changes, text and enabled, both seen before the call returned.
      EXPECT_EQ(applied_on_return, 2);
    }
    auto warnings = testing::describe_records(harness.records(), "native_log");
    ASSERT_EQ(warnings.size(), c.warnings);
    for (const auto& warning : warnings) {
      EXPECT_THAT(warning,
                  ::testing::StartsWith("WARN native_log updater_menu_failed: the event loop "));
      EXPECT_THAT(warning, ::testing::EndsWith("{\"target\":\"vandrel_desktop::updater\"}"));
    }
  }
}

}  // namespace
}  // namespace vandrel::updater
