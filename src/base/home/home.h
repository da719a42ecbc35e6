#pragma once

#include <filesystem>
#include <optional>

namespace vandrel::home {

// The user's home folder, the one answer for everything the program keeps there: HOME when it
// is set to an absolute path, else the home folder of the user's password-database entry; none
// when neither gives one. Reads the environment on every call. Any thread.
std::optional<std::filesystem::path> user_home_directory();

// Sets HOME to user_home_directory() when it is missing, empty or relative, so that what reads
// HOME itself (GLib, the web engine and the programs the shell starts) uses that same folder.
// Leaves it alone when no home is found. Before any other thread starts: setenv is not safe
// beside a thread that reads the environment.
void export_user_home();

}  // namespace vandrel::home
