#pragma once

#include <filesystem>
#include <optional>

namespace vandrel::home {

// The user's home folder, the one answer for everything the program keeps there: HOME when it
// is set to an absolute path, else the home folder of the user's password-database entry; none
// when neither gives one. Reads the environment on every call. Any thread.
std::optional<std::filesystem::path> user_home_directory();

}  // namespace vandrel::home
