/*
 * Finds the home folder from an absolute HOME or else the password database; export_user_home sets
 * HOME from it when HOME is unusable.
 */
#include "base/home/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vandrel::home {

std::optional<std::filesystem::path> user_home_directory() {
  // A relative HOME would name a different folder from every working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home);
  // Starts at 16384 bytes when sysconf gives no size; each ERANGE doubles the buffer until it
  // reaches 1 MiB.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int code;
  while ((code = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // Empty when the lookup fails, finds no entry or the entry's folder is empty.
  if (code == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

void export_user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return;
  if (auto home = user_home_directory()) ::setenv("HOME", home->c_str(), 1);
}

}  // namespace vandrel::home
