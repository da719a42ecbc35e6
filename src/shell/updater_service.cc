/*
 * Provides the shell's UpdaterService by wrapping the updater library's types in the
 * program-facing interfaces. ShellAppUpdaterBuilder builds a ShellAppUpdater, whose checks yield
 * ShellOfferedUpdate objects that each hold one updater::Update. The free functions at the end go
 * through service_of, which prefers the service stored in the App's state by set_updater_service
 * and otherwise makes a shell service with default options. check_installable and install_update
 * accept only ShellOfferedUpdate objects and recover the inner Update by dynamic_cast.
 */
#include "shell/updater_service.h"

#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "shell/app.h"
#include "shell/restart.h"
#include "shell/updater/updater.h"
#include "shell/updater/updater_settings.h"

#ifndef VANDREL_EXTRA_CA_BUNDLE
#define VANDREL_EXTRA_CA_BUNDLE ""
#endif

namespace vandrel::shell {
namespace {

constexpr char kUpdaterKey[] = "updater";

// The service a test put in place of the shell's own.
struct UpdaterServiceOverride {
  std::shared_ptr<UpdaterService> service;
};

class ShellOfferedUpdate final : public OfferedUpdate {
 public:
  explicit ShellOfferedUpdate(updater::Update update) : update_(std::move(update)) {}

  std::string version() const override { return update_.version; }
  void set_timeout(std::chrono::milliseconds timeout) override { update_.set_timeout(timeout); }
  Result<std::vector<uint8_t>> download_update(const UpdateChunkCallback& on_chunk,
                                               const UpdateFinishCallback& on_finish) override {
    return update_.download_update(on_chunk, on_finish);
  }

  const updater::Update& update() const { return update_; }

 private:
  updater::Update update_;
};

class ShellAppUpdater final : public AppUpdater {
 public:
  explicit ShellAppUpdater(updater::Updater updater) : updater_(std::move(updater)) {}

  Result<std::shared_ptr<OfferedUpdate>> check_for_release() override {
    auto offered = updater_.check_for_release();
    if (!offered) return std::unexpected(offered.error());
    // A 204 answer and a version that is not newer both arrive here as an empty optional and
    // become an empty pointer.
    if (!offered->has_value()) return std::shared_ptr<OfferedUpdate>();
    return std::make_shared<ShellOfferedUpdate>(std::move(**offered));
  }

 private:
  updater::Updater updater_;
};

class ShellAppUpdaterBuilder final : public AppUpdaterBuilder {
 public:
  // A settings error waits for build_updater, the step that may fail.
  explicit ShellAppUpdaterBuilder(Result<updater::UpdaterSettings> settings)
      : settings_(std::move(settings)) {}

  void set_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
  Result<std::unique_ptr<AppUpdater>> build_updater() override {
    if (!settings_) return std::unexpected(settings_.error());
    // The settings are copied, not moved, so build_updater can be called again on this builder
    // with the same settings.
    auto builder = updater::new_updater_builder(*settings_);
    // timeout_ is empty unless set_timeout was called, and then the library builder keeps
    // kDefaultTimeout.
    if (timeout_) builder.set_timeout(*timeout_);
    auto built = builder.build_updater();
    if (!built) return std::unexpected(built.error());
    return std::make_unique<ShellAppUpdater>(std::move(*built));
  }

 private:
  Result<updater::UpdaterSettings> settings_;
  std::optional<std::chrono::milliseconds> timeout_;
};

class ShellUpdaterService final : public UpdaterService {
 public:
  explicit ShellUpdaterService(ShellUpdaterOptions options) : options_(std::move(options)) {}

  std::unique_ptr<AppUpdaterBuilder> new_updater_builder(const App& app) override {
    const json::Value& plugins = app.context().shell_config.plugins;
    // Without an entry no endpoint is configured, which build_updater reports.
    json::Value entry = plugins.is_object() && plugins.contains(kUpdaterKey)
                            ? plugins.at(kUpdaterKey)
                            : json::Value::object();
    // The package version becomes the running version, which each feed answer is compared against.
    // A non-object plugins value or a missing entry gives an empty object, which parses with all
    // defaults.
    auto settings = updater::parse_updater_settings(entry, app.package_info().version,
                                                    options_.extra_ca_bundle);
    // The restart starts the file at this same path, so that it runs what was installed.
    if (settings) settings->install_path = executable_path();
    // The flag is a function-local static, so the cleanup runs once per process across every
    // service instance. This matters because service_of may make a new service on each call.
    static std::once_flag stale_files_removed;
    std::call_once(stale_files_removed,
                   [] { updater::remove_stale_install_files(executable_path()); });
    return std::make_unique<ShellAppUpdaterBuilder>(std::move(settings));
  }

  Result<void> check_installable(OfferedUpdate& update) override {
    // dynamic_cast gives null for an OfferedUpdate of another class, such as a scripted one, which
    // is refused instead of being read as a ShellOfferedUpdate.
    auto* own = dynamic_cast<ShellOfferedUpdate*>(&update);
    if (own == nullptr) return fail("the update was not offered by this updater service");
    return updater::check_installable(own->update());
  }

  Result<void> install_update(OfferedUpdate& update, std::vector<uint8_t> bytes) override {
    auto* own = dynamic_cast<ShellOfferedUpdate*>(&update);
    if (own == nullptr) return fail("the update was not offered by this updater service");
    return updater::install_update(own->update(), std::move(bytes));
  }

 private:
  ShellUpdaterOptions options_;
};

std::shared_ptr<UpdaterService> service_of(const App& app) {
  // Both the stored override and its service must be present; an override holding a null service
  // falls back to the shell service.
  if (auto* replaced = app.try_state<UpdaterServiceOverride>(); replaced && replaced->service)
    return replaced->service;
  // Without an override a new service is made on each call; it holds only its options, so nothing
  // carries over between calls apart from the static once_flag.
  return make_shell_updater_service();
}

}  // namespace

std::string ShellUpdaterOptions::default_extra_ca_bundle() { return VANDREL_EXTRA_CA_BUNDLE; }

std::shared_ptr<UpdaterService> make_shell_updater_service(ShellUpdaterOptions options) {
  return std::make_shared<ShellUpdaterService>(std::move(options));
}

bool set_updater_service(const App& app, std::shared_ptr<UpdaterService> service) {
  return app.manage(UpdaterServiceOverride{std::move(service)});
}

std::unique_ptr<AppUpdaterBuilder> new_updater_builder(const App& app) {
  return service_of(app)->new_updater_builder(app);
}

Result<void> check_installable(const App& app, OfferedUpdate& update) {
  return service_of(app)->check_installable(update);
}

Result<void> install_update(const App& app, OfferedUpdate& update, std::vector<uint8_t> bytes) {
  return service_of(app)->install_update(update, std::move(bytes));
}

}  // namespace vandrel::shell
