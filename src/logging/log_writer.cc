#include "logging/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/json/json.h"
#include "logging/os_error.h"

namespace vandrel::logging {
namespace {

constexpr std::string_view kFileUnavailable = "desktop log file is unavailable";
constexpr std::string_view kWriteZero = "failed to write whole buffer";
constexpr std::string_view kNotRegularFile = "desktop log file is not a regular file";

}  // namespace

std::string log_file_name() {
  return std::string(kServiceName) + "." + std::string(kRuntimeWord) + ".log.jsonl";
}

LogWriter::LogWriter(LogDirectory directory, LogReceiver receiver, DroppedRecords dropped_records,
                     LogFileLimits limits)
    : LogWriter(directory.path(), std::move(receiver), std::move(dropped_records), limits) {
  directory_ = std::move(directory);
}

LogWriter::LogWriter(std::filesystem::path directory, LogReceiver receiver,
                     DroppedRecords dropped_records, LogFileLimits limits)
    : directory_path_(std::move(directory)),
      max_bytes_(limits.max_bytes),
      max_archives_(limits.max_archives),
      receiver_(std::move(receiver)),
      dropped_records_(std::move(dropped_records)) {}

LogWriter::LogWriter(LogWriter&& other) noexcept
    : file_(std::exchange(other.file_, std::nullopt)),
      directory_path_(std::move(other.directory_path_)),
      directory_(std::exchange(other.directory_, std::nullopt)),
      max_bytes_(other.max_bytes_),
      max_archives_(other.max_archives_),
      current_size_(other.current_size_),
      line_open_(other.line_open_),
      receiver_(std::move(other.receiver_)),
      dropped_records_(std::move(other.dropped_records_)),
      rotation_problem_(std::exchange(other.rotation_problem_, std::nullopt)) {}

LogWriter& LogWriter::operator=(LogWriter&& other) noexcept {
  if (this == &other) return *this;
  close_file();
  file_ = std::exchange(other.file_, std::nullopt);
  directory_path_ = std::move(other.directory_path_);
  directory_ = std::exchange(other.directory_, std::nullopt);
  max_bytes_ = other.max_bytes_;
  max_archives_ = other.max_archives_;
  current_size_ = other.current_size_;
  line_open_ = other.line_open_;
  receiver_ = std::move(other.receiver_);
  dropped_records_ = std::move(other.dropped_records_);
  rotation_problem_ = std::exchange(other.rotation_problem_, std::nullopt);
  return *this;
}

LogWriter::~LogWriter() { close_file(); }

void LogWriter::close_file() {
  if (file_) ::close(*file_);
  file_.reset();
}

std::string LogWriter::archive_name(uint64_t number) {
  return log_file_name() + "." + std::to_string(number);
}

Result<void> LogWriter::open_log_file() {
  if (!directory_) {
    auto opened = LogDirectory::open(directory_path_);
    if (!opened) return std::unexpected(opened.error());
    directory_ = *std::move(opened);
  }
  const std::string name = log_file_name();
  // A symlink is not followed and a FIFO cannot hold the open up; anything but a regular file is
  // refused below. Read access serves only to see whether the file ends inside a line.
  int fd;
  do {
    fd = ::openat(directory_->fd(), name.c_str(),
                  O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  auto closing = [fd](std::unexpected<Error> error) {
    ::close(fd);
    return error;
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) return closing(os_error(errno));
  if (!S_ISREG(status.st_mode)) return closing(fail(std::string(kNotRegularFile)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return closing(os_error(errno));
  auto end = read_file_end(fd);
  if (!end) return closing(std::unexpected(end.error()));
  close_file();
  file_ = fd;
  current_size_ = end->size;
  line_open_ = end->inside_line;
  return {};
}

Result<LogWriter::FileEnd> LogWriter::read_file_end(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return os_error(errno);
  FileEnd end{.size = static_cast<uint64_t>(status.st_size), .inside_line = false};
  if (end.size == 0) return end;
  char last;
  ssize_t read;
  do {
    read = ::pread(fd, &last, 1, status.st_size - 1);
  } while (read < 0 && errno == EINTR);
  if (read < 0) return os_error(errno);
  end.inside_line = read == 1 && last != '\n';
  return end;
}

std::string log_line(const LogRecord& record) {
  std::string line;
  line.reserve(128);
  json::write_json_compact(record, line);
  line.push_back('\n');
  return line;
}

Result<void> LogWriter::write_record(const LogRecord& record) {
  return write_line(log_line(record));
}

Result<void> LogWriter::write_line(std::string_view line) {
  if (line_open_ && file_) {
    // After a cut the file itself tells where it stands: another process may have ended the line.
    if (auto end = read_file_end(*file_)) {
      current_size_ = end->size;
      line_open_ = end->inside_line;
    }
  }
  // A line cut by a failed write or a killed process is ended first, so that it takes no record
  // with it into one unreadable line.
  const uint64_t length = line.size() + (line_open_ ? 1 : 0);
  if (current_size_ != 0 && current_size_ + length > max_bytes_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  if (!file_) return fail(std::string(kFileUnavailable));
  if (!line_open_) return append(line);
  std::string ended;
  ended.reserve(line.size() + 1);
  ended.push_back('\n');
  ended.append(line);
  return append(ended);
}

Result<void> LogWriter::append(std::string_view bytes) {
  size_t done = 0;
  auto failed = [&](std::unexpected<Error> error) {
    // What did reach the file is counted, so that the count stays the file's real size.
    current_size_ += done;
    if (done > 0) line_open_ = bytes[done - 1] != '\n';
    return error;
  };
  while (done < bytes.size()) {
    ssize_t written = ::write(*file_, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return failed(os_error(errno));
    }
    if (written == 0) return failed(fail(std::string(kWriteZero)));
    done += static_cast<size_t>(written);
  }
  current_size_ += bytes.size();
  line_open_ = false;
  return {};
}

Result<void> LogWriter::rotate() {
  // An archive ends with a whole line too, even when a cut left a piece at the end of the file.
  if (line_open_ && file_) (void)append("\n");
  close_file();
  if (!directory_) return open_log_file();
  const int dir = directory_->fd();
  auto note = [&](int code) {
    if (!rotation_problem_) rotation_problem_ = os_error(code).error();
  };
  // The highest slot that can be emptied takes the oldest archive's role; with none, the live file
  // stays where it is.
  uint64_t top = max_archives_;
  for (; top >= 1; --top) {
    if (::unlinkat(dir, archive_name(top).c_str(), 0) == 0 || errno == ENOENT) break;
    note(errno);
  }
  // A source that cannot be moved stays, and the next one down replaces it.
  for (uint64_t k = top; k >= 1; --k) {
    const std::string source = k == 1 ? log_file_name() : archive_name(k - 1);
    if (::renameat(dir, source.c_str(), dir, archive_name(k).c_str()) != 0 && errno != ENOENT)
      note(errno);
  }
  return open_log_file();
}

Result<void> LogWriter::sync_file() {
  if (!file_) return {};
  if (::fsync(*file_) != 0) return os_error(errno);
  return {};
}

}  // namespace vandrel::logging
