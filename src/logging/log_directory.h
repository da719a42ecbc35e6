#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace vandrel::logging {

inline constexpr std::string_view kSymbolicLinkFolder = " is a symbolic link";
inline constexpr std::string_view kOtherUsersFolder = " belongs to another user";

// An open folder of the log. The live file and its archives are opened, renamed and removed
// relative to it, so that once it has been checked nobody can swap another folder in under its
// path.
class LogDirectory {
 public:
  // Opens `path` as it is, links followed: for callers that chose the folder themselves.
  static Result<LogDirectory> open(const std::filesystem::path& path);
  // Takes over an open directory descriptor.
  static LogDirectory adopt(int fd, std::filesystem::path path) {
    return LogDirectory(fd, std::move(path));
  }

  LogDirectory(LogDirectory&& other) noexcept;
  LogDirectory& operator=(LogDirectory&& other) noexcept;
  ~LogDirectory();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LogDirectory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates `directory` and its missing parents with mode 0700; existing ones stay as they are.
Result<void> create_directory_tree(const std::filesystem::path& directory);

// `home`/.vandrel/logs, what is missing created with mode 0700 (the home with its parents too).
// ".vandrel" and "logs" are each opened relative to the folder before without following a link,
// and each must be a directory owned by the user; "logs" is then closed to group and others. A
// symbolic link or another user's folder fails with its path and kSymbolicLinkFolder or
// kOtherUsersFolder.
Result<LogDirectory> open_private_log_directory(const std::filesystem::path& home);

}  // namespace vandrel::logging
