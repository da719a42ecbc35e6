#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/testing/scripted_dialogs.h"
#include "shell/testing/test_backend.h"
#include "shell/updater_service.h"

// The update flow in a real application on the in-memory backend, with a scripted updater
// service and scripted dialog answers, writing into a real diagnostics log.
namespace vandrel::updater::testing {

// Opens the real diagnostics log once per test process, under a fresh HOME.
class DiagnosticsLogEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Every record in the log so far, after a flush unless `flush` is false.
std::vector<json::Value> read_log_records(bool flush = true);

// "LEVEL msg message context" of each record whose msg starts with `prefix`.
std::vector<std::string> describe_records(const std::vector<json::Value>& records,
                                          std::string_view prefix);

// What the scripted service does; every field left alone is the happy path.
struct UpdateScript {
  std::optional<std::string> build_error = {};
  std::optional<std::string> check_error = {};
  std::optional<std::string> offered = {};  // version text; empty: no newer release
  std::vector<size_t> chunks = {};          // the package, chunk by chunk
  std::optional<uint64_t> total = {};       // as the server announces it
  std::optional<std::string> download_error = {};
  std::optional<std::string> installable_error = {};  // check_installable's answer
  std::optional<std::string> install_error = {};
  bool install_panics = false;
  // Runs inside each check_for_release, on the flow's worker.
  std::function<void(const shell::App&)> during_check = {};
};

class ScriptedUpdaterService final : public shell::UpdaterService {
 public:
  explicit ScriptedUpdaterService(UpdateScript script) : script_(std::move(script)) {}

  std::unique_ptr<shell::AppUpdaterBuilder> new_updater_builder(const shell::App& app) override;
  Result<void> check_installable(shell::OfferedUpdate& update) override;
  Result<void> install_update(shell::OfferedUpdate& update, std::vector<uint8_t> bytes) override;

  // "builder timeout 15000ms", "build", "check", "installable", "update timeout 300000ms",
  // "download", "install <n> bytes", in the order the flow asked.
  std::vector<std::string> calls() const;
  void record(std::string call);
  const UpdateScript& script() const { return script_; }

 private:
  const UpdateScript script_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// One application with UpdateState and UpdateMenu, its loop on the test thread.
class FlowHarness {
 public:
  explicit FlowHarness(UpdateScript script,
                       std::vector<shell::testing::ScriptedDialogService::Answer> answers = {});

  struct Step {
    std::function<void(const shell::App&)> start;  // runs on the UI thread
    bool fails = false;  // the flow ends with a "desktop_update_failed" record
  };
  // Runs the steps one after another, each once the flow of the step before has ended, then
  // ends the loop; false when a flow did not end within 10 seconds.
  bool run(std::vector<Step> steps);

  const shell::App& app() const { return app_; }
  shell::testing::TestBackend& backend() { return *backend_; }
  ScriptedUpdaterService& service() { return *service_; }
  std::vector<shell::MessageDialog> dialogs() const { return dialogs_->shown(); }
  // The item's changes: each new text, and "[enabled]" or "[disabled]" when that changed.
  std::vector<std::string> menu_changes() const;
  // The records written since the harness was made.
  std::vector<json::Value> records(bool flush = true) const;
  bool in_progress() const;

 private:
  std::shared_ptr<shell::testing::TestBackend> backend_;
  std::shared_ptr<shell::testing::ScriptedDialogService> dialogs_;
  std::shared_ptr<ScriptedUpdaterService> service_;
  shell::App app_;
  size_t records_before_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> menu_changes_;
};

// The application context the harness builds with: package version 0.1.4.
shell::ApplicationContext flow_test_context();

// Polls `condition` until it holds or `timeout` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vandrel::updater::testing
