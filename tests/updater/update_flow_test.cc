/*
 * Drives the update flow end to end through FlowHarness. For each scripted path of
 * check_for_updates, the first test compares the menu item's text and enabled changes, the dialogs
 * shown, the desktop_update log records and the order of calls to the scripted service. A death
 * test runs a successful install in a child process, where the backend's restart hook writes out
 * what the log, the service and the menu held at the moment of restart. The last test feeds chunks
 * to report_download_progress and checks which whole percentages reach the menu text.
 */
#include "updater/update_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/panic/panic.h"
#include "config/build_settings.h"
#include "flow_harness.h"
#include "shell/menu.h"
#include "shell/testing/test_backend.h"
#include "updater/update_menu.h"

namespace vandrel::updater {
namespace {

using ::testing::ElementsAreArray;
using Answer = shell::testing::ScriptedDialogService::Answer;
using testing::FlowHarness;
using testing::UpdateScript;

// Registered during static initialization, so the diagnostics log is open under a temporary HOME
// before any test here runs.
[[maybe_unused]] ::testing::Environment* const kLog =
    ::testing::AddGlobalTestEnvironment(new testing::DiagnosticsLogEnvironment);

// The user-facing error texts; each one is also the operation field of the matching failure
// record.
const std::string kCheckText =
    "Could not check for updates. Check your connection and try again from Check for Updates\u2026";
const std::string kDialogText =
    "Could not open the update dialog. Try again from Check for Updates\u2026";
const std::string kDownloadText =
    "The update could not be downloaded or verified. Your installed app has not changed. Try "
    "again from Check for Updates\u2026";
const std::string kInstallText =
    "The update could not be installed. Try again, or download the latest installer from " +
    std::string(config::kReleaseDownloadPage) + ".";

// 0.2.0 is the version every offered case scripts.
const std::string kUpdateAvailableText =
    "vandrel 0.2.0 is available.\n\nSave any work before updating. The app will download the "
    "update and restart.";

// Flattens a dialog into title | text | kind, plus ok/cancel and any button labels, so whole
// dialogs compare as strings; any kind other than error prints as info.
std::string dialog_line(const shell::MessageDialog& dialog) {
  std::string line = dialog.title + " | " + dialog.text + " | ";
  line += dialog.kind == shell::MessageDialogKind::kError ? "error" : "info";
  if (dialog.ok_cancel) line += " | ok/cancel";
  if (dialog.ok_label) line += " | ok=" + *dialog.ok_label;
  if (dialog.cancel_label) line += " | cancel=" + *dialog.cancel_label;
  return line;
}

// Builds the line describe_records gives for a failure: the error text as message, and a context
// object with manual and operation serialized by the same writer.
std::string failure_record(const std::string& inner, const std::string& operation, bool manual) {
  return "ERROR desktop_update_failed " + inner + " " +
         json::write_json_compact(json::Value{{"manual", manual}, {"operation", operation}});
}

// Check records have no message, hence the two spaces before the context.
std::string check_record(bool manual) {
  return std::string("INFO desktop_update_check  {\"manual\":") + (manual ? "true" : "false") + "}";
}

// The menu texts shown during a download; for example 10 gives "Downloading Update… 10%".
std::vector<std::string> percent_texts(std::initializer_list<int> percents) {
  std::vector<std::string> texts;
  for (int percent : percents)
    texts.push_back("Downloading Update\u2026 " + std::to_string(percent) + "%");
  return texts;
}

// Joins any number of string vectors in argument order.
template <class... Parts>
std::vector<std::string> concat(Parts... parts) {
  std::vector<std::string> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

const std::vector<std::string> kToChecking = {"Checking for Updates\u2026", "[disabled]"};
const std::vector<std::string> kToIdle = {"Check for Updates\u2026", "[enabled]"};
const std::vector<std::string> kToAvailable = {"Update Available\u2026"};
const std::vector<std::string> kToDownloading = {"Downloading Update\u2026"};
const std::vector<std::string> kToInstalling = {"Installing Update\u2026"};

// The service calls up to and including the check; the flow sets a 15000 ms builder timeout first.
const std::vector<std::string> kUntilCheck = {"builder timeout 15000ms", "build", "check"};
const std::vector<std::string> kUntilInstallable = {"builder timeout 15000ms", "build", "check",
                                                    "installable"};
// The flow then sets a 300000 ms timeout on the offered update before downloading.
const std::vector<std::string> kUntilDownload =
    concat(kUntilInstallable, std::vector<std::string>{"update timeout 300000ms", "download"});

TEST(RunUpdateFlow, FollowsEachPathThroughMenuDialogsAndLog) {
  struct Case {
    const char* name;
    bool manual;
    UpdateScript script;
    std::vector<Answer> answers;
    std::vector<std::string> menu;
    std::vector<std::string> dialogs;
    std::vector<std::string> records;
    std::vector<std::string> calls;
  };
  const std::string up_to_date = "vandrel updates | vandrel 0.1.4 is up to date. | info";
  const std::string asked = "Update vandrel | " + kUpdateAvailableText +
                            " | info | ok/cancel | ok=Update and restart | cancel=Later";
  auto error_dialog = [](const std::string& text) {
    return "vandrel updates | " + text + " | error";
  };
  // Ten 100-byte chunks against a total of 1000 move progress by 10% each, which is why the
  // download cases expect percent_texts from 10 to 100.
  auto offered = [](UpdateScript script) {
    script.offered = "0.2.0";
    script.chunks = std::vector<size_t>(10, 100);
    script.total = 1000;
    return script;
  };
  // In the installable-error case the question and the download are skipped, and the install error
  // shows even on an automatic check. A dropped answer yields the flow's own "got no answer"
  // error. A panicking installer is logged with the blocking-job text, not the scripted message.
  const Case cases[] = {
      {"automatic, no update: nothing shown",
       false,
       {},
       {},
       concat(kToChecking, kToIdle),
       {},
       {check_record(false)},
       kUntilCheck},
      {"manual, no update: the running version is up to date",
       true,
       {},
       {},
       concat(kToChecking, kToIdle),
       {up_to_date},
       {check_record(true)},
       kUntilCheck},
      {"automatic, the feed fails: logged only",
       false,
       {.check_error = "feed timed out after 15000 ms"},
       {},
       concat(kToChecking, kToIdle),
       {},
       {check_record(false), failure_record("feed timed out after 15000 ms", kCheckText, false)},
       kUntilCheck},
      {"manual, no endpoint: the check error is shown",
       true,
       {.build_error = "no endpoint configured"},
       {},
       concat(kToChecking, kToIdle),
       {error_dialog(kCheckText)},
       {check_record(true), failure_record("no endpoint configured", kCheckText, true)},
       {"builder timeout 15000ms", "build"}},
      {"automatic, offered, Later: ends without an error",
       false,
       offered({}),
       {Answer::kCancel},
       concat(kToChecking, kToAvailable, kToIdle),
       {asked},
       {check_record(false)},
       kUntilInstallable},
      {"automatic, the program's folder is not writable: the install error at once, unasked",
       false,
       offered({.installable_error = "cannot write the folder /opt/vandrel"}),
       {},
       concat(kToChecking, kToIdle),
       {error_dialog(kInstallText)},
       {check_record(false),
        failure_record("cannot write the folder /opt/vandrel", kInstallText, false)},
       kUntilInstallable},
      {"the update dialog gets no answer",
       true,
       offered({}),
       {Answer::kDrop},
       concat(kToChecking, kToAvailable, kToIdle),
       {asked, error_dialog(kDialogText)},
       {check_record(true), failure_record("the update dialog got no answer", kDialogText, true)},
       kUntilInstallable},
      {"automatic, a bad signature: the download error is shown",
       false,
       offered({.download_error = "signature does not match"}),
       {Answer::kOk},
       concat(kToChecking, kToAvailable, kToDownloading,
              percent_texts({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), kToIdle),
       {asked, error_dialog(kDownloadText)},
       {check_record(false), failure_record("signature does not match", kDownloadText, false)},
       kUntilDownload},
      {"the installer cannot start: the release page is named",
       true,
       offered({.install_error = "cannot start the installer"}),
       {Answer::kOk},
       concat(kToChecking, kToAvailable, kToDownloading,
              percent_texts({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), kToInstalling, kToIdle),
       {asked, error_dialog(kInstallText)},
       {check_record(true), failure_record("cannot start the installer", kInstallText, true)},
       concat(kUntilDownload, std::vector<std::string>{"install 1000 bytes"})},
      {"the install job panics",
       true,
       offered({.install_panics = true}),
       {Answer::kOk},
       concat(kToChecking, kToAvailable, kToDownloading,
              percent_texts({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), kToInstalling, kToIdle),
       {asked, error_dialog(kInstallText)},
       {check_record(true),
        failure_record("blocking job panicked or was cancelled", kInstallText, true)},
       concat(kUntilDownload, std::vector<std::string>{"install 1000 bytes"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowHarness harness(c.script, c.answers);
    // Only failing cases expect a second, failure record, so the record count decides whether run
    // also waits for one.
    const bool fails = c.records.size() > 1;
    // run returns false when a flow did not end within the ten-second default of eventually.
    ASSERT_TRUE(
        harness.run({{[&](const shell::App& app) { check_for_updates(app, c.manual); }, fails}}));
    EXPECT_THAT(harness.menu_changes(), ElementsAreArray(c.menu));
    std::vector<std::string> dialogs;
    for (const auto& dialog : harness.dialogs()) dialogs.push_back(dialog_line(dialog));
    EXPECT_THAT(dialogs, ElementsAreArray(c.dialogs));
    EXPECT_THAT(testing::describe_records(harness.records(), "desktop_update"),
                ElementsAreArray(c.records));
    EXPECT_THAT(harness.service().calls(), ElementsAreArray(c.calls));
    // Every path, failing or not, must clear the in-progress flag.
    EXPECT_FALSE(harness.in_progress());
  }
}

class UpdateInstalledDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for the death test instead of forking this
  // already threaded process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Accepts an offered update and installs it; returns only when no restart came.
void install_until_restart() {
  // Two chunks of 400 and 600 bytes, so the installer receives 1000 bytes.
  UpdateScript script;
  script.offered = "0.2.0";
  script.chunks = {400, 600};
  script.total = 1000;
  FlowHarness harness(script, {Answer::kOk});
  // The restart replaces the process: the child reports what the log held at that moment.
  harness.backend().set_restart_hook([&harness] {
    // Reads the log without flushing, so the report shows only what the flow itself flushed before
    // restarting.
    std::string report = "restarted;";
    for (const auto& line : testing::describe_records(harness.records(false), "desktop_update"))
      report += line + ";";
    // The last service call and the menu text at restart, expected as "install 1000 bytes" and
    // "Installing Update…".
    report += harness.service().calls().back() + ";";
    report += harness.app().try_state<UpdateMenu>()->item.text() + "\n";
    // Written to standard error, which EXPECT_EXIT matches against its pattern.
    panic::write_to_standard_error(report);
  });
  // An automatic check answered with Ok; the restart hook fires during this run.
  harness.run({{[](const shell::App& app) { check_for_updates(app, false); }}});
}

TEST_F(UpdateInstalledDeathTest, WritesTheRecordFlushesAndRestarts) {
  // The braces are escaped because the expected text is a regular expression; the child must also
  // exit with code 0.
  EXPECT_EXIT(install_until_restart(), ::testing::ExitedWithCode(0),
              "restarted;INFO desktop_update_check  \\{\"manual\":false\\};"
              "INFO desktop_update_installed  \\{\"version\":\"0.2.0\"\\};"
              "install 1000 bytes;Installing Update\u2026\n");
}

TEST(ReportDownloadProgress, ShowsWholePercentagesInStepsOfFive) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<uint64_t> chunks;
    std::optional<uint64_t> total;
    std::vector<int> shown;
  };
  // One hundred 10-byte chunks move 1% at a time, and only every fifth percent appears.
  std::vector<uint64_t> tens(100, 10);
  // Thirty-three 30-byte chunks then one of 10. The bar shows 6, 12 … 96, each at least five above
  // the last; 99% and the final 100% are fewer than five above 96, so neither shows.
  std::vector<uint64_t> thirties(33, 30);
  thirties.push_back(10);
  const Case cases[] = {
      {"1000 bytes in 10-byte chunks", tens, 1000, {5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                                                    55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
      {"1000 bytes in 30-byte chunks: 96% then done never shows 100",
       thirties,
       1000,
       {6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 96}},
      {"no total announced", tens, std::nullopt, {}},
      {"a total of 0", tens, 0, {}},
      {"more bytes than announced stop at 100", {50, 60, 10, 10}, 100, {50, 100}},
      {"96% then the rest", {96, 4}, 100, {96}},
      // Wrapping instead would make 100 times the count 84.
      {"a product beyond 64 bits saturates", {kMax / 100 + 1}, 200, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so its menu changes start empty.
    FlowHarness harness({});
    // As the flow leaves it before the download; on the UI thread changes apply at once.
    set_update_menu_item(harness.app(), "Downloading Update\u2026", false);
    // One progress value carried across all the chunks of a case.
    DownloadProgress progress;
    for (uint64_t chunk : c.chunks)
      report_download_progress(harness.app(), progress, chunk, c.total);
    std::vector<std::string> expected;
    for (int percent : c.shown)
      expected.push_back("Downloading Update\u2026 " + std::to_string(percent) + "%");
    // The first two changes are the text and the disabled state set before the loop.
    std::vector<std::string> changes = harness.menu_changes();
    changes.erase(changes.begin(), changes.begin() + 2);  // the state set above
    EXPECT_THAT(changes, ElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace vandrel::updater
