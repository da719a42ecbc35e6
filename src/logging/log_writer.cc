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
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    int code = errno;
    ::close(fd);
    return os_error(code);
  }
  close_file();
  file_ = fd;
  current_size_ = static_cast<uint64_t>(status.st_size);
  return {};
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
  const uint64_t length = line.size();
  if (current_size_ != 0 && current_size_ + length > max_bytes_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  if (!file_) return fail(std::string(kFileUnavailable));

  const char* data = line.data();
  size_t remaining = line.size();
  while (remaining > 0) {
    ssize_t written = ::write(*file_, data, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (written == 0) return fail(std::string(kWriteZero));
    data += written;
    remaining -= static_cast<size_t>(written);
  }
  current_size_ += length;
  return {};
}

Result<void> LogWriter::rotate() {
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
