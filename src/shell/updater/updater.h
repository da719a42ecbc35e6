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
#include "shell/updater/minisign.h"
#include "shell/updater/updater_settings.h"

// The application updater service: release feed check, signed download and install. Every
// operation blocks its calling thread; run them off the UI thread.
namespace vandrel::shell::updater {

using ChunkCallback = std::function<void(size_t chunk_len, std::optional<uint64_t> total)>;
using FinishCallback = std::function<void()>;

// The limit until set_timeout is called, so that no transfer can hang for ever.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// The largest package downloaded. The program is some 35 MB and the package is held in memory
// until it is installed, so a larger answer is refused instead of filling the memory.
inline constexpr size_t kMaxPackageBytes = size_t{256} << 20;

// A release that the feed offers and that is newer than the running version.
class Update {
 public:
  std::string version;  // as the feed writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;

  // The limit of the download as a whole; an update starts with its updater's.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Fetches the package into memory, calling `on_chunk` with each chunk's length and the
  // announced total before the chunk is kept and `on_finish` after the last one, then checks its
  // signature. Yields only verified bytes. A package of more than kMaxPackageBytes is refused,
  // and so is, before anything is fetched, one whose signature is not by the update key.
  Result<std::vector<uint8_t>> download_update(const ChunkCallback& on_chunk,
                                               const FinishCallback& on_finish) const;

 private:
  friend class Updater;
  friend Result<void> check_installable(const Update& update);
  friend Result<void> install_update(const Update& update, std::vector<uint8_t> bytes);

  std::shared_ptr<const UpdaterSettings> settings_;
  std::string offered_version_;  // what the signature must state, whatever `version` becomes
  std::string url_;
  std::string signature_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

class Updater {
 public:
  // Asks the feed; none when it answers 204 or offers no newer version.
  Result<std::optional<Update>> check_for_release() const;

 private:
  friend class UpdaterBuilder;
  Updater(std::shared_ptr<const UpdaterSettings> settings, std::chrono::milliseconds timeout)
      : settings_(std::move(settings)), timeout_(timeout) {}

  std::shared_ptr<const UpdaterSettings> settings_;
  std::chrono::milliseconds timeout_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings);

  // The limit of the feed check as a whole; offered updates inherit it.
  UpdaterBuilder& set_timeout(std::chrono::milliseconds timeout);
  // Fails when no endpoint is configured, an endpoint is not an https URL, or the public key
  // does not decode.
  Result<Updater> build_updater() const;

 private:
  std::shared_ptr<const UpdaterSettings> settings_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

UpdaterBuilder new_updater_builder(UpdaterSettings settings);

// Whether install_update could go ahead as far as the program is concerned, told before the
// package is fetched: its path is known, a file is there, its mode lets its owner run it, and
// this process may write its folder.
Result<void> check_installable(const Update& update);

// Replaces the executable at the settings' install_path with `bytes`, which must be an ELF
// executable for this machine: a temporary file beside it with the old file's mode, synced and
// renamed over it, while no other install into that folder runs (it waits a while for one).
// Refuses, writing nothing, what check_installable refuses, and a program that is no longer the
// running image (moved, deleted or replaced since it started) unless it holds exactly `bytes`
// already, as when another shell of the program installed the same package first. Removes the
// temporary files an interrupted install left beside it.
Result<void> install_update(const Update& update, std::vector<uint8_t> bytes);

// Removes the temporary files that installs killed midway left beside the program at
// `install_path`; files of an install still running stay. For the start of the process.
void remove_stale_install_files(const std::string& install_path);

}  // namespace vandrel::shell::updater
