#include "base/home/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/scoped_home.h"

namespace vandrel::home {
namespace {

using test::password_database_home;
using test::ScopedHome;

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
