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

LogWriter::LogWriter(std::filesystem::path directory, LogReceiver receiver,
                     DroppedRecords dropped_records, LogFileLimits limits)
    : directory_(std::move(directory)),
      max_bytes_(limits.max_bytes),
      max_archives_(limits.max_archives),
      receiver_(std::move(receiver)),
      dropped_records_(std::move(dropped_records)) {}

LogWriter::LogWriter(LogWriter&& other) noexcept
    : file_(std::exchange(other.file_, std::nullopt)),
      directory_(std::move(other.directory_)),
      max_bytes_(other.max_bytes_),
      max_archives_(other.max_archives_),
      current_size_(other.current_size_),
      line_open_(other.line_open_),
      receiver_(std::move(other.receiver_)),
      dropped_records_(std::move(other.dropped_records_)) {}

LogWriter& LogWriter::operator=(LogWriter&& other) noexcept {
  if (this == &other) return *this;
  close_file();
  file_ = std::exchange(other.file_, std::nullopt);
  directory_ = std::move(other.directory_);
  max_bytes_ = other.max_bytes_;
  max_archives_ = other.max_archives_;
  current_size_ = other.current_size_;
  line_open_ = other.line_open_;
  receiver_ = std::move(other.receiver_);
  dropped_records_ = std::move(other.dropped_records_);
  return *this;
}

LogWriter::~LogWriter() { close_file(); }

void LogWriter::close_file() {
  if (file_) ::close(*file_);
  file_.reset();
}

std::filesystem::path LogWriter::archive_path(uint64_t number) const {
  return directory_ / (log_file_name() + "." + std::to_string(number));
}

Result<void> LogWriter::open_log_file() {
  std::filesystem::path path = directory_ / log_file_name();
  // A symlink is not followed and a FIFO cannot hold the open up; anything but a regular file is
  // refused below. Read access serves only to see whether the file ends inside a line.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0600);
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
  const std::filesystem::path oldest = archive_path(max_archives_);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  for (uint64_t k = max_archives_; k >= 1; --k) {
    const std::filesystem::path source =
        k == 1 ? directory_ / log_file_name() : archive_path(k - 1);
    const std::filesystem::path target = archive_path(k);
    if (::rename(source.c_str(), target.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  }
  return open_log_file();
}

Result<void> LogWriter::sync_file() {
  if (!file_) return {};
  if (::fsync(*file_) != 0) return os_error(errno);
  return {};
}

}  // namespace vandrel::logging
