#include "base/home/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vandrel::home {
namespace {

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

 private:
  std::optional<std::string> saved_;
};

std::string password_database_home() {
  struct passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_dir : "";
}

// What reads HOME itself (GLib, the web engine) must find the folder the log and the window state
// use: HOME names it afterwards, whatever it was before.
TEST(ExportUserHome, LeavesHomeNamingTheOneHomeFolder) {
  ASSERT_FALSE(password_database_home().empty());
  struct Case {
    const char* name;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"an absolute HOME stays", "/srv/somebody", "/srv/somebody"},
      {"a relative HOME", "relative/home", password_database_home()},
      {"a HOME of one dot", ".", password_database_home()},
      {"an empty HOME", "", password_database_home()},
      {"no HOME", nullptr, password_database_home()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home(c.home);
    export_user_home();
    const char* exported = std::getenv("HOME");
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported, c.expected);
    EXPECT_EQ(user_home_directory(), std::filesystem::path(c.expected));
  }
}

}  // namespace
}  // namespace vandrel::home
