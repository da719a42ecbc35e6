/*
 * Turns a page's suggested name into a safe file name, picks the download folder and carries one
 * download from its start to a single report. DownloadJob::start asks the host whether the
 * download may happen and reports a refusal at once. destination then makes a private temporary
 * folder inside the download folder through PartialDownload, and the file is written there.
 * finished moves the file to the first free name of the series "name", "name (1)", ... without
 * replacing anything, then reports the outcome to the host if it still exists. PartialDownload
 * deletes its temporary folder when destroyed, when move-assigned over and after a successful
 * keep.
 */
#include "shell/downloads.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8/utf8.h"
#include "shell/backend.h"

namespace vandrel::shell {
namespace {

constexpr std::string_view kFallbackName = "download";
constexpr std::string_view kDownloadsFolder = "Downloads";
// mkdtemp replaces the trailing six X's; the leading dot keeps the working folder out of ordinary
// listings of the download folder.
constexpr std::string_view kPartialFolderTemplate = ".vandrel-download-XXXXXX";
// An extension longer than this is no extension worth keeping whole when a name is cut.
constexpr size_t kMaxKeptExtension = 16;
// How far the series goes before a download gives up on finding a free name.
constexpr unsigned kMaxSeries = 9999;
constexpr std::string_view kNoFreeName = "every name of the series is taken";

bool is_white_space(char c) { return c == ' ' || c == '\t'; }

std::string os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// The extension of a name that has one: from its last ".", which may not be its first byte.
size_t extension_start(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at index 0 counts as no extension: ".bashrc" has none, while "a.tar.gz" gives ".gz", so
  // numbering yields "a.tar (1).gz".
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// `text` cut to at most `limit` bytes at a character boundary.
std::string_view cut_utf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = 0;
  while (end < text.size()) {
    // At least one byte per step, so the loop always advances even when sequence_length reports 0.
    const size_t length = std::max<size_t>(utf8::sequence_length(text, end), 1);
    // The cut stops before a character that would cross the limit: a limit of 4 on "ab€", whose €
    // takes 3 bytes, gives "ab".
    if (end + length > limit) break;
    end += length;
  }
  return text.substr(0, end);
}

// Copies the finished file to `target`, which is created for it and must not exist: for file
// systems that can neither rename without replacing nor link (FAT, some network ones).
Result<void> copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& target,
                            int& error) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = errno;
    return fail(os_error("cannot read", from, error));
  }
  // O_EXCL makes the open fail with EEXIST when the target exists, which keep's loop takes as "try
  // the next number".
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    error = errno;
    close(in);
    return fail(os_error("cannot create", target, error));
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  while (ok) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    // Interrupted reads are retried; 0 is the end of the file and a negative count is a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = write(out, buffer.data() + written, static_cast<size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        break;
      }
      written += put;
    }
  }
  error = ok ? 0 : errno;
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(in);
  if (!ok) {
    // The file is the one this call created: nobody else's.
    unlink(target.c_str());
    return fail(os_error("cannot write", target, error));
  }
  return {};
}

// Puts `from` at `target` only when nothing is there; EEXIST in `error` when something is.
Result<void> place_without_replacing(const std::filesystem::path& from,
                                     const std::filesystem::path& target, int& error) {
  // RENAME_NOREPLACE fails with EEXIST rather than replace an existing target; that error and
  // every other one outside the three below are returned as they are.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  error = errno;
  // These three codes mean the kernel or file system does not support the flag, so placing falls
  // back to a hard link.
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
    return fail(os_error("cannot move the download to", target, error));
  // Without the rename flag, a link fails as well on an existing name.
  if (link(from.c_str(), target.c_str()) == 0) {
    // The link leaves the file under both names; dropping the source name leaves it only at the
    // target.
    unlink(from.c_str());
    return {};
  }
  error = errno;
  // Only EEXIST stops here; any other link failure falls through to copying, which also refuses an
  // existing target.
  if (error == EEXIST) return fail(os_error("cannot link the download to", target, error));
  return copy_exclusive(from, target, error);
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  // Invalid UTF-8 is replaced first, so the cut below meets only whole sequences.
  const std::string valid = utf8::replace_invalid(suggested);
  std::string_view name = valid;
  // Only the last path component is kept, after either kind of slash: "../x/run.sh" and
  // "..\\x\\run.sh" both become "run.sh".
  if (const size_t separator = name.find_last_of("/\\"); separator != std::string_view::npos)
    name.remove_prefix(separator + 1);
  std::string clean;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL are dropped wherever they appear.
    if (byte < 0x20 || byte == 0x7f) continue;
    // Leading dots would hide the file; leading white space would hide the name.
    if (clean.empty() && (c == '.' || is_white_space(c))) continue;
    clean.push_back(c);
  }
  while (!clean.empty() && is_white_space(clean.back())) clean.pop_back();
  // A name over the limit keeps its extension when that is at most 16 bytes and cuts the stem to
  // fit: a 300-byte stem plus ".pdf" becomes the stem cut to kMaxDownloadNameBytes - 4 bytes, then
  // ".pdf".
  if (clean.size() > kMaxDownloadNameBytes) {
    const std::string_view whole = clean;
    std::string_view extension = whole.substr(extension_start(whole));
    if (extension.size() > kMaxKeptExtension) extension = {};
    std::string cut(cut_utf8(whole.substr(0, whole.size() - extension.size()),
                             kMaxDownloadNameBytes - extension.size()));
    clean = cut + std::string(extension);
  }
  // Names that clean to nothing, such as "..." or "a/", become "download".
  if (clean.empty()) return std::string(kFallbackName);
  return clean;
}

std::string numbered_download_name(std::string_view name, unsigned n) {
  // 0 keeps the name; "report.pdf" with 2 gives "report (2).pdf", and "notes" with 1 gives "notes
  // (1)".
  if (n == 0) return std::string(name);
  const size_t dot = extension_start(name);
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" +
         std::string(name.substr(dot));
}

Result<std::filesystem::path> download_folder(const char* xdg_download_dir,
                                              const std::optional<std::filesystem::path>& home) {
  std::filesystem::path folder;
  // The XDG folder is used only when it is an absolute path; an unset, empty or relative value
  // falls back to home/Downloads.
  if (xdg_download_dir != nullptr && xdg_download_dir[0] == '/') {
    folder = xdg_download_dir;
  } else if (home) {
    folder = *home / kDownloadsFolder;
  } else {
    return fail("no download folder: neither an XDG download folder nor a home folder");
  }
  std::error_code error;
  // create_directories also succeeds when the folder already exists; is_directory then refuses a
  // path that is something else.
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail("cannot create the download folder " + folder.string() + ": " + error.message());
  if (!std::filesystem::is_directory(folder, error))
    return fail("the download folder " + folder.string() + " is no folder");
  return folder;
}

PartialDownload::PartialDownload(std::filesystem::path folder, std::filesystem::path directory,
                                 std::string name)
    : folder_(std::move(folder)), directory_(std::move(directory)), name_(std::move(name)) {
  path_ = directory_ / name_;
}

Result<PartialDownload> PartialDownload::create(const std::filesystem::path& folder,
                                                std::string name) {
  // mkdtemp rewrites this buffer in place, so afterwards it holds the folder's actual name.
  std::string pattern = (folder / kPartialFolderTemplate).string();
  // mkdtemp makes the folder with mode 0700 under a name nobody had.
  if (mkdtemp(pattern.data()) == nullptr)
    return fail(os_error("cannot make a folder for the download in", folder, errno));
  return PartialDownload(folder, pattern, std::move(name));
}

PartialDownload::PartialDownload(PartialDownload&& other) noexcept
    : folder_(std::move(other.folder_)),
      directory_(std::exchange(other.directory_, {})),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

PartialDownload& PartialDownload::operator=(PartialDownload&& other) noexcept {
  if (this != &other) {
    // The folder this object held is deleted before it takes over the other's.
    remove();
    folder_ = std::move(other.folder_);
    directory_ = std::exchange(other.directory_, {});
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
  }
  return *this;
}

PartialDownload::~PartialDownload() { remove(); }

void PartialDownload::remove() {
  if (directory_.empty()) return;
  // The folder is this download's own; nothing of anybody else's is inside.
  std::error_code ignored;
  // Clearing directory_ makes a second call do nothing; removal errors are ignored.
  std::filesystem::remove_all(std::exchange(directory_, {}), ignored);
}

Result<std::string> PartialDownload::keep() {
  // After remove or a move, no folder and therefore no file is left.
  if (directory_.empty()) return fail("the download's file is gone");
  struct stat info {};
  // lstat does not follow links, so only a regular file, not a symbolic link, is placed.
  if (lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail("the download's file was not written");
  // Tries the numbers 0 to 9999, 10000 names in all; only EEXIST moves on to the next one.
  for (unsigned n = 0; n <= kMaxSeries; ++n) {
    std::string candidate = numbered_download_name(name_, n);
    int error = 0;
    auto placed = place_without_replacing(path_, folder_ / candidate, error);
    if (placed) {
      // Deletes the working folder, together with the source that the copy fallback leaves behind.
      remove();
      return candidate;
    }
    if (error != EEXIST) return std::unexpected(placed.error());
  }
  return fail(std::string(kNoFreeName) + " of " + name_ + " in " + folder_.string());
}

DownloadJob::DownloadJob(std::weak_ptr<BackendHost> host, DownloadReport report)
    : host_(std::move(host)), report_(std::move(report)) {}

std::unique_ptr<DownloadJob> DownloadJob::start(const std::shared_ptr<BackendHost>& host,
                                                std::string window_label,
                                                const std::string& page_url, std::string url) {
  DownloadReport report{.window_label = std::move(window_label), .url = std::move(url)};
  // A vanished host counts as a refusal; otherwise download_requested gives a refusal reason or
  // nothing.
  std::optional<std::string> refusal = host
                                           ? host->download_requested(report.window_label, page_url)
                                           : std::optional<std::string>("the application is gone");
  if (refusal) {
    report.outcome = DownloadOutcome::kRefused;
    report.error = std::move(*refusal);
    // A refused download is reported at once and yields no job.
    if (host) host->download_ended(report);
    return nullptr;
  }
  return std::unique_ptr<DownloadJob>(new DownloadJob(host, std::move(report)));
}

Result<std::filesystem::path> DownloadJob::destination(
    std::string_view suggested_name, const char* xdg_download_dir,
    const std::optional<std::filesystem::path>& home) {
  auto fail_with = [this](const Error& error) -> Result<std::filesystem::path> {
    failed(error.text());
    return std::unexpected(error);
  };
  // A second call fails and records that failure, which finished later reports.
  if (partial_) return fail_with(Error("the download has a destination already"));
  auto folder = download_folder(xdg_download_dir, home);
  if (!folder) return fail_with(folder.error());
  auto partial = PartialDownload::create(*folder, download_file_name(suggested_name));
  if (!partial) return fail_with(partial.error());
  report_.folder = folder->string();
  partial_ = std::move(*partial);
  return partial_->path();
}

void DownloadJob::failed(std::string error) {
  // The first reason stands: a cancel that follows a failure says less.
  if (!error_) error_ = std::move(error);
}

void DownloadJob::finished() {
  // Reports at most once per job.
  if (reported_) return;
  DownloadReport report = report_;
  // A job that never got a destination and recorded no error is still reported as failed.
  if (!error_ && !partial_) error_ = "the download had no destination";
  if (!error_) {
    if (auto kept = partial_->keep()) {
      report.outcome = DownloadOutcome::kSaved;
      report.file_name = std::move(*kept);
    } else {
      error_ = kept.error().text();
    }
  }
  // Destroying the partial download deletes its folder, including a file that was not kept.
  partial_.reset();
  if (error_) {
    report.outcome = DownloadOutcome::kFailed;
    // A failed report carries no folder.
    report.folder.clear();
    report.error = *error_;
  }
  this->report(std::move(report));
}

void DownloadJob::report(DownloadReport report) {
  reported_ = true;
  // The job counts as reported even when the host is gone and nobody hears it.
  if (auto host = host_.lock()) host->download_ended(report);
}

}  // namespace vandrel::shell
