#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace vandrel::shell {

class App;

using UpdateChunkCallback = std::function<void(size_t chunk_len, std::optional<uint64_t> total)>;
using UpdateFinishCallback = std::function<void()>;

// The application updater service as the program sees it. Every operation blocks its calling
// thread (network, signature check, installer): run them off the UI thread.

// A release the feed offers that is newer than the running version.
class OfferedUpdate {
 public:
  virtual ~OfferedUpdate() = default;
  // As the service reports the release's version.
  virtual std::string version() const = 0;
  // The limit of the download as a whole; an update starts with its updater's.
  virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
  // Calls `on_chunk` with each chunk's length and the announced total (none when the server
  // announces none) before it keeps the chunk, `on_finish` after the last one, then verifies
  // the signature: yields only verified package bytes.
  virtual Result<std::vector<uint8_t>> download_update(const UpdateChunkCallback& on_chunk,
                                                       const UpdateFinishCallback& on_finish) = 0;
};

class AppUpdater {
 public:
  virtual ~AppUpdater() = default;
  // Asks the release feed: nullptr when no newer release is offered.
  virtual Result<std::shared_ptr<OfferedUpdate>> check_for_release() = 0;
};

class AppUpdaterBuilder {
 public:
  virtual ~AppUpdaterBuilder() = default;
  // The limit of the feed check as a whole; offered updates inherit it.
  virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
  // Fails, for example, when no endpoint is configured.
  virtual Result<std::unique_ptr<AppUpdater>> build_updater() = 0;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // A builder configured from the service's own settings.
  virtual std::unique_ptr<AppUpdaterBuilder> new_updater_builder(const App& app) = 0;
  // Whether install_update could install `update` as far as the installed program is concerned,
  // known before the download: an error names what stands in the way. `update` comes from this
  // service.
  virtual Result<void> check_installable(OfferedUpdate& update) = 0;
  // Runs the package's installer; an error when it cannot. `update` comes from this service.
  virtual Result<void> install_update(OfferedUpdate& update, std::vector<uint8_t> bytes) = 0;
};

// What the shell's own service is built with beyond the application's settings.
struct ShellUpdaterOptions {
  // A CA bundle trusted in addition to the system's: the build's VANDREL_EXTRA_CA_BUNDLE,
  // empty in shipped builds.
  std::string extra_ca_bundle = default_extra_ca_bundle();

  static std::string default_extra_ca_bundle();
};

// The shell's updater service: the settings of the context's "updater" component entry, the
// package version as the running version, the release feed over HTTPS with minisign
// signatures. On Linux the install replaces the executable at the path taken at start-up
// (executable_path of shell/restart.h), only while that file is still the running program, and
// returns; the Windows install mode of the settings is not used. The process's first builder
// (the automatic check that start-up begins) removes what killed installs left beside the
// program.
std::shared_ptr<UpdaterService> make_shell_updater_service(ShellUpdaterOptions options = {});

// Replaces the service that the functions below use (tests give a scripted one). Set once,
// before the first update check; false when one was already set. Main thread.
bool set_updater_service(const App& app, std::shared_ptr<UpdaterService> service);

// new_updater_builder through the application's service. Any thread.
std::unique_ptr<AppUpdaterBuilder> new_updater_builder(const App& app);

// check_installable through the application's service. Any thread but the UI thread.
Result<void> check_installable(const App& app, OfferedUpdate& update);

// install_update through the application's service. Any thread but the UI thread.
Result<void> install_update(const App& app, OfferedUpdate& update, std::vector<uint8_t> bytes);

}  // namespace vandrel::shell
