#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vandrel::test {

// Sets HOME to `value` (unset for null) for its lifetime, then restores what was there.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  ~ScopedHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The home folder of the user's password-database entry; "" without one.
inline std::string password_database_home() {
  struct passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_dir : "";
}

}  // namespace vandrel::test
