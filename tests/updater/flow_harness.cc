/*
 * Implements the update-flow test harness. Scripted fakes for the shell's builder, updater and
 * offered update all record their calls into one ScriptedUpdaterService and follow its
 * UpdateScript. Helpers read the JSON-lines diagnostics log kept under a temporary HOME.
 * FlowHarness builds a real application on the test backend with UpdateState, the updater service
 * and a check-updates menu item, and records each text or enabled change of that item. run drives
 * the steps from a second thread while the event loop runs on the calling thread, waits after each
 * step until its flow has ended, then asks the loop to exit.
 */
#include "flow_harness.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/panic/panic.h"
#include "logging/diagnostics_log.h"
#include "logging/log_writer.h"
#include "shell/menu.h"
#include "updater/update_menu.h"
#include "updater/update_state.h"

namespace vandrel::updater::testing {
namespace {

// Function-local static set by DiagnosticsLogEnvironment::SetUp and read by every log reader; it
// stays empty until then.
std::filesystem::path& log_home() {
  static std::filesystem::path home;
  return home;
}

// The offered update; its download replays the script's chunks and reports each one against the
// scripted total.
class ScriptedUpdate final : public shell::OfferedUpdate {
 public:
  ScriptedUpdate(ScriptedUpdaterService* service, std::string version)
      : service_(service), version_(std::move(version)) {}

  std::string version() const override { return version_; }
  void set_timeout(std::chrono::milliseconds timeout) override {
    service_->record("update timeout " + std::to_string(timeout.count()) + "ms");
  }
  Result<std::vector<uint8_t>> download_update(
      const shell::UpdateChunkCallback& on_chunk,
      const shell::UpdateFinishCallback& on_finish) override {
    service_->record("download");
    std::vector<uint8_t> bytes;
    // Every chunk is reported and appended as filler bytes before any error is returned, so a
    // failing download still moves progress to its end.
    for (size_t chunk : service_->script().chunks) {
      on_chunk(chunk, service_->script().total);
      bytes.insert(bytes.end(), chunk, uint8_t{0x5a});
    }
    // on_finish runs before the scripted download error is checked, so it is called on failing
    // downloads as well.
    on_finish();
    if (service_->script().download_error) return fail(*service_->script().download_error);
    return bytes;
  }

 private:
  ScriptedUpdaterService* service_;
  std::string version_;
};

class ScriptedUpdater final : public shell::AppUpdater {
 public:
  ScriptedUpdater(ScriptedUpdaterService* service, shell::App app)
      : service_(service), app_(std::move(app)) {}

  Result<std::shared_ptr<shell::OfferedUpdate>> check_for_release() override {
    service_->record("check");
    const UpdateScript& script = service_->script();
    // The hook runs before the error and offer checks, on the thread the flow calls
    // check_for_release from.
    if (script.during_check) script.during_check(app_);
    if (script.check_error) return fail(*script.check_error);
    // A null pointer, not an error, means no newer release.
    if (!script.offered) return std::shared_ptr<shell::OfferedUpdate>();
    return std::make_shared<ScriptedUpdate>(service_, *script.offered);
  }

 private:
  ScriptedUpdaterService* service_;
  shell::App app_;
};

class ScriptedBuilder final : public shell::AppUpdaterBuilder {
 public:
  ScriptedBuilder(ScriptedUpdaterService* service, shell::App app)
      : service_(service), app_(std::move(app)) {}

  void set_timeout(std::chrono::milliseconds timeout) override {
    service_->record("builder timeout " + std::to_string(timeout.count()) + "ms");
  }
  // A scripted build error stops the flow here, so its call list ends with build and never reaches
  // check.
  Result<std::unique_ptr<shell::AppUpdater>> build_updater() override {
    service_->record("build");
    if (service_->script().build_error) return fail(*service_->script().build_error);
    return std::make_unique<ScriptedUpdater>(service_, app_);
  }

 private:
  ScriptedUpdaterService* service_;
  shell::App app_;
};

}  // namespace

void DiagnosticsLogEnvironment::SetUp() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name, which is why it gets the
  // string's mutable buffer.
  std::string pattern = ::testing::TempDir() + "vandrel_updater_home_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  log_home() = pattern;
  ::setenv("HOME", pattern.c_str(), 1);
  auto opened = logging::init_diagnostics_log();
  ASSERT_TRUE(opened) << opened.error().text();
}

void DiagnosticsLogEnvironment::TearDown() {
  // Removal errors are ignored, so teardown cannot fail the run.
  std::error_code ignored;
  std::filesystem::remove_all(log_home(), ignored);
}

std::vector<json::Value> read_log_records(bool flush) {
  if (flush) logging::flush_logs();
  // Each line of the file is parsed as one JSON record.
  std::ifstream in(log_home() / ".vandrel" / "logs" / logging::log_file_name());
  std::vector<json::Value> records;
  std::string line;
  while (std::getline(in, line)) records.push_back(json::Value::parse(line));
  return records;
}

std::vector<std::string> describe_records(const std::vector<json::Value>& records,
                                          std::string_view prefix) {
  std::vector<std::string> described;
  // A missing message or context gives an empty field, which is why expected lines hold two
  // spaces, as in "INFO desktop_update_check  {...}".
  for (const auto& record : records) {
    // A record without msg yields "" and matches only an empty prefix.
    const std::string msg = record.value("msg", "");
    if (!msg.starts_with(prefix)) continue;
    described.push_back(record.value("level", "") + " " + msg + " " + record.value("message", "") +
                        " " + json::write_json_compact(record.value("context", json::Value())));
  }
  return described;
}

std::unique_ptr<shell::AppUpdaterBuilder> ScriptedUpdaterService::new_updater_builder(
    const shell::App& app) {
  // Each builder holds a raw pointer to this service, so the service must outlive it; the harness
  // owns the service through a shared_ptr.
  return std::make_unique<ScriptedBuilder>(this, app);
}

Result<void> ScriptedUpdaterService::check_installable(shell::OfferedUpdate&) {
  record("installable");
  if (script_.installable_error) return fail(*script_.installable_error);
  return {};
}

Result<void> ScriptedUpdaterService::install_update(shell::OfferedUpdate&,
                                                    std::vector<uint8_t> bytes) {
  record("install " + std::to_string(bytes.size()) + " bytes");
  // The call is recorded before the panic, so the call list still ends with "install <n> bytes".
  if (script_.install_panics) panic::panic("scripted installer panicked");
  if (script_.install_error) return fail(*script_.install_error);
  return {};
}

std::vector<std::string> ScriptedUpdaterService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Locked because the fakes may record on another thread than the one reading calls().
void ScriptedUpdaterService::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

shell::ApplicationContext flow_test_context() {
  shell::ApplicationContext context;
  context.shell_config.product_name = "vandrel";
  context.shell_config.version = "0.1.4";
  context.package_identity.name = "vandrel";
  // The application is built with package version 0.1.4, the version the up-to-date dialog names.
  context.package_identity.version = *version::parse_version("0.1.4");
  return context;
}

// Polls about every millisecond. It returns false only after a failed check that finds the
// deadline passed, so a condition that holds on the first check succeeds even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

FlowHarness::FlowHarness(UpdateScript script,
                         std::vector<shell::testing::ScriptedDialogService::Answer> answers)
    : backend_(std::make_shared<shell::testing::TestBackend>()),
      dialogs_(std::make_shared<shell::testing::ScriptedDialogService>()),
      service_(std::make_shared<ScriptedUpdaterService>(std::move(script))) {
  // Each scripted answer is queued in list order.
  for (auto answer : answers) dialogs_->script(answer);
  backend_->set_dialog_service(dialogs_);
  shell::Builder builder;
  // UpdateState is registered before build; in_progress() reads its flag later.
  builder.manage(UpdateState{});
  auto built = builder.build(backend_, flow_test_context());
  // A failed build leaves the harness half built; ADD_FAILURE marks the test failed without
  // throwing out of the constructor.
  if (!built) {
    ADD_FAILURE() << built.error().text();
    return;
  }
  app_ = *built;
  // Attaches the scripted service to the app, so the flow's builder, check and install calls reach
  // the fakes.
  shell::set_updater_service(app_, service_);

  auto item = shell::create_menu_item(app_, "check-updates", std::string(kCheckForUpdatesText),
                                      true, std::nullopt);
  if (!item) {
    ADD_FAILURE() << item.error().text();
    return;
  }
  app_.manage(UpdateMenu{*item});
  // A weak reference: the item keeps its observers.
  std::weak_ptr<shell::MenuItemState> weak = item->state();
  // The observer keeps its own copies of the last text and enabled value and appends only real
  // changes. A notification that changes both adds two entries, text first. It locks the weak
  // reference, so it does nothing once the item is gone.
  item->observe([this, weak, text = item->text(), enabled = item->enabled()]() mutable {
    shell::MenuItem changed(weak.lock());
    if (!changed) return;
    std::lock_guard lock(mutex_);
    if (changed.text() != text) menu_changes_.push_back(text = changed.text());
    if (changed.enabled() != enabled)
      menu_changes_.push_back((enabled = changed.enabled()) ? "[enabled]" : "[disabled]");
  });
  // The log file is shared by the whole test process; counting what is already there lets
  // records() show only what this harness's flows wrote.
  records_before_ = read_log_records().size();
}

bool FlowHarness::run(std::vector<Step> steps) {
  // Written on the driver thread and read only after join.
  std::atomic<bool> all_ended = true;
  std::thread driver([&] {
    for (auto& step : steps) {
      // The failure count is taken before the step, so a failing step waits for a new
      // desktop_update_failed record rather than an older one.
      const size_t failures_before = describe_records(records(), "desktop_update_failed").size();
      std::atomic<bool> started = false;
      // The step runs on the event loop. started keeps the wait below from taking "not in
      // progress" for an ended flow before the step has even run.
      app_.post_to_event_loop([&] {
        step.start(app_);
        started = true;
      });
      // A step has ended once it ran, no flow is in progress and, for a failing step, its failure
      // record is in the log.
      const bool ended = eventually([&] {
        if (!started || in_progress()) return false;
        return !step.fails ||
               describe_records(records(), "desktop_update_failed").size() > failures_before;
      });
      // After a timeout the remaining steps are skipped, but the loop is still told to exit.
      if (!ended) {
        all_ended = false;
        break;
      }
    }
    // Posted behind whatever the flow posted last, such as its error dialog.
    app_.request_exit(0);
  });
  // Blocks on this thread until the exit request is handled; only then is the driver joined.
  app_.run([](const shell::App&, const shell::RunEvent&) {});
  driver.join();
  return all_ended;
}

std::vector<std::string> FlowHarness::menu_changes() const {
  std::lock_guard lock(mutex_);
  return menu_changes_;
}

std::vector<json::Value> FlowHarness::records(bool flush) const {
  auto all = read_log_records(flush);
  // Drops the records_before_ records that were present when the harness was made.
  return std::vector<json::Value>(all.begin() + static_cast<std::ptrdiff_t>(records_before_),
                                  all.end());
}

// Reads the in_progress flag of the UpdateState registered in the constructor.
bool FlowHarness::in_progress() const { return app_.try_state<UpdateState>()->in_progress->load(); }

}  // namespace vandrel::updater::testing
