#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "logging/log_directory.h"
#include "logging/log_queue.h"
#include "logging/log_record.h"

namespace vandrel::logging {

inline constexpr uint64_t kMaxLogBytes = 10'485'760;
inline constexpr uint64_t kMaxLogArchives = 5;

// "vandrel-desktop.webview.log.jsonl"; the archives add ".1" (newest) to ".5" (oldest).
std::string log_file_name();

// The record's line in the log: its compact JSON text and one line feed.
std::string log_line(const LogRecord& record);

struct LogFileLimits {
  uint64_t max_bytes = kMaxLogBytes;
  uint64_t max_archives = kMaxLogArchives;
};

// The diagnostics log on disk: the live file in `directory` and its archives. After set-up only
// the writer thread touches it, so nothing here is locked.
class LogWriter {
 public:
  // Starts with no file; open_log_file opens it.
  explicit LogWriter(LogDirectory directory, LogReceiver receiver = {},
                     DroppedRecords dropped_records = nullptr, LogFileLimits limits = {});
  // The same for a folder the caller chose by its path, which the first open_log_file opens.
  explicit LogWriter(std::filesystem::path directory, LogReceiver receiver = {},
                     DroppedRecords dropped_records = nullptr, LogFileLimits limits = {});
  LogWriter(LogWriter&&) noexcept;
  LogWriter& operator=(LogWriter&&) noexcept;
  ~LogWriter();

  // Opens the live file for appending, creating it (mode 0600) without truncating it, and takes
  // its length as current_size. A symlink or anything but a regular file at its path is refused.
  // On failure the previous file and size stay as they were.
  Result<void> open_log_file();

  // Appends the record as one line of compact JSON, rotating first when the line would take a
  // non-empty live file past max_bytes. When the file ends inside a line (a write that failed
  // part way, a process killed while writing) the record starts on a fresh line.
  //
  // A rotation rotates what it can. An archive that cannot be removed (held, immutable, a folder)
  // stays where it is and the one below it becomes the oldest; an archive or live file that cannot
  // be moved is replaced or, for the live file, written on past max_bytes. The record is lost only
  // when no live file can be opened. What went wrong is kept for take_rotation_problem.
  Result<void> write_record(const LogRecord& record);
  // The same for a record already serialised by log_line.
  Result<void> write_line(std::string_view line);

  // Flushes the live file to disk; nothing to do without a file.
  Result<void> sync_file();

  // The first error of the rotations since the last call, if one did not go as it should.
  std::optional<Error> take_rotation_problem() { return std::exchange(rotation_problem_, {}); }

  bool has_file() const { return file_.has_value(); }
  uint64_t current_size() const { return current_size_; }
  const std::filesystem::path& directory() const { return directory_path_; }
  LogReceiver& receiver() { return receiver_; }
  const DroppedRecords& dropped_records() const { return dropped_records_; }

 private:
  struct FileEnd {
    uint64_t size;
    bool inside_line;  // the last byte is not a line feed
  };
  static Result<FileEnd> read_file_end(int fd);
  // Writes all of `bytes` at the end of the file; a failure counts what was written all the same.
  Result<void> append(std::string_view bytes);
  Result<void> rotate();
  void close_file();
  static std::string archive_name(uint64_t number);

  std::optional<int> file_;
  std::filesystem::path directory_path_;
  std::optional<LogDirectory> directory_;
  uint64_t max_bytes_;
  uint64_t max_archives_;
  uint64_t current_size_ = 0;
  bool line_open_ = false;
  LogReceiver receiver_;
  DroppedRecords dropped_records_;
  std::optional<Error> rotation_problem_;
};

}  // namespace vandrel::logging
