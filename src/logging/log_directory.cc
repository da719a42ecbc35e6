#include "logging/log_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "logging/os_error.h"

namespace vandrel::logging {
namespace {

int open_directory_fd(int parent, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// `name` in `parent`, made when missing: a directory of the user's own, reached without a link.
Result<LogDirectory> open_own_directory(int parent, const char* name,
                                        const std::filesystem::path& path) {
  int fd = open_directory_fd(parent, name, O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // Another process may make it in between: then it is opened and checked like any other.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return os_error(errno);
    fd = open_directory_fd(parent, name, O_NOFOLLOW);
  }
  if (fd < 0) {
    const int code = errno;
    // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
    struct stat status;
    if ((code == ENOTDIR || code == ELOOP) &&
        ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
      return fail(path.string() + std::string(kSymbolicLinkFolder));
    return os_error(code);
  }
  LogDirectory directory = LogDirectory::adopt(fd, path);
  struct stat status;
  if (::fstat(fd, &status) != 0) return os_error(errno);
  // Whoever owns the folder can swap its files or read them.
  if (status.st_uid != ::geteuid()) return fail(path.string() + std::string(kOtherUsersFolder));
  return directory;
}

}  // namespace

Result<void> create_directory_tree(const std::filesystem::path& directory) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : directory) {
    prefix /= part;
    struct stat status;
    if (::stat(prefix.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return os_error(ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return os_error(errno);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int code = errno;
    // Another process may have made it in between.
    if (code == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    return os_error(code);
  }
  return {};
}

Result<LogDirectory> LogDirectory::open(const std::filesystem::path& path) {
  int fd = open_directory_fd(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) return os_error(errno);
  return LogDirectory(fd, path);
}

LogDirectory::LogDirectory(LogDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LogDirectory& LogDirectory::operator=(LogDirectory&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  path_ = std::move(other.path_);
  return *this;
}

LogDirectory::~LogDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LogDirectory> open_private_log_directory(const std::filesystem::path& home) {
  if (auto made = create_directory_tree(home); !made) return std::unexpected(made.error());
  // The home itself may be a link (a home moved to another disk); what the program keeps in it
  // may not.
  auto home_directory = LogDirectory::open(home);
  if (!home_directory) return std::unexpected(home_directory.error());
  auto vandrel = open_own_directory(home_directory->fd(), ".vandrel", home / ".vandrel");
  if (!vandrel) return vandrel;
  auto logs = open_own_directory(vandrel->fd(), "logs", home / ".vandrel" / "logs");
  if (!logs) return logs;
  // What pages report is nobody else's to read, in a folder made by an earlier version or by
  // hand too. Best effort: a file system without modes (a FAT home) must not keep the shell from
  // starting.
  struct stat status;
  if (::fstat(logs->fd(), &status) == 0 && (status.st_mode & 077) != 0)
    (void)::fchmod(logs->fd(), status.st_mode & 0700);
  return logs;
}

}  // namespace vandrel::logging
