#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

// Downloads that pages start: which are refused, where the others go, and what the program
// hears of each. A download never replaces, truncates or deletes a file that it did not make.

namespace vandrel::shell {

class App;
class BackendHost;

enum class DownloadOutcome { kSaved, kFailed, kRefused };

// What became of one download.
struct DownloadReport {
  std::string window_label = {};  // the window whose page started it; empty: no window of ours
  std::string url = {};           // the address downloaded, as the engine gave it
  DownloadOutcome outcome = DownloadOutcome::kFailed;
  std::string file_name = {};  // kSaved: the name it was saved under, in `folder`
  std::string folder = {};     // kSaved
  std::string error = {};      // kFailed and kRefused: why

  friend bool operator==(const DownloadReport&, const DownloadReport&) = default;
};

// The program's listener of every download's end; main thread.
using DownloadListener = std::function<void(const App&, const DownloadReport&)>;

// File names stay well below the 255 bytes file systems allow, with room for " (n)".
inline constexpr size_t kMaxDownloadNameBytes = 200;

// The name a download is saved under, from the name the server or page suggested: what follows
// its last "/" or "\", well-formed UTF-8 without control characters, no leading dots or white
// space, no trailing white space, at most kMaxDownloadNameBytes (the extension kept); "download"
// when nothing is left.
std::string download_file_name(std::string_view suggested);

// The n-th name of the series of `name`: n = 0 is `name` itself, then "report (1).pdf",
// "report (2).pdf" (the number before the extension; a name without one ends in it).
std::string numbered_download_name(std::string_view name, unsigned n);

// Where downloads go: `xdg_download_dir`, the user's XDG download folder, when it is an absolute
// path, else `home`/Downloads; created with its parents when missing.
Result<std::filesystem::path> download_folder(const char* xdg_download_dir,
                                              const std::optional<std::filesystem::path>& home);

// A download while it is written: a file in a hidden folder of its own (mode 0700) inside the
// download folder, so that no other file can stand where the engine writes, and a failed or
// cancelled download leaves nothing behind. Destroying it removes that folder and what is in it.
class PartialDownload {
 public:
  static Result<PartialDownload> create(const std::filesystem::path& folder, std::string name);
  PartialDownload(PartialDownload&& other) noexcept;
  PartialDownload& operator=(PartialDownload&& other) noexcept;
  ~PartialDownload();

  // Where the engine writes the download; nothing is there yet.
  const std::filesystem::path& path() const { return path_; }

  // Moves the finished file into the download folder under the first name of its series that
  // no file there has: never over an existing file, even one that appears meanwhile. The name
  // taken.
  Result<std::string> keep();

 private:
  PartialDownload(std::filesystem::path folder, std::filesystem::path directory, std::string name);
  void remove();

  std::filesystem::path folder_;
  std::filesystem::path directory_;  // empty once removed
  std::filesystem::path path_;
  std::string name_;
};

// One download from the engine's start to its end, as both backends carry it out: the
// application's check, the file, and the one report. UI thread.
class DownloadJob {
 public:
  // A page of `window_label` at `page_url` started downloading `url`. Null when the application
  // refuses it, which is then reported; the caller stops the transfer.
  static std::unique_ptr<DownloadJob> start(const std::shared_ptr<BackendHost>& host,
                                            std::string window_label, const std::string& page_url,
                                            std::string url);

  // The file to write, for the name the response suggests, in the download folder; an error
  // ends the job (the caller stops the transfer and calls finished()).
  Result<std::filesystem::path> destination(std::string_view suggested_name,
                                            const char* xdg_download_dir,
                                            const std::optional<std::filesystem::path>& home);
  // The transfer failed or was cancelled; `error` says why.
  void failed(std::string error);
  // The transfer has ended (after failed() when it failed): the file is kept or removed and the
  // application hears of it. Once; later calls do nothing.
  void finished();

 private:
  DownloadJob(std::weak_ptr<BackendHost> host, DownloadReport report);
  void report(DownloadReport report);

  std::weak_ptr<BackendHost> host_;
  DownloadReport report_;
  std::optional<PartialDownload> partial_;
  std::optional<std::string> error_;
  bool reported_ = false;
};

}  // namespace vandrel::shell
