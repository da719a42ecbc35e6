#pragma once

#include <string>
#include <vector>

namespace vandrel::shell {

// Takes the running executable's path from /proc/self/exe once. Called first thing in main():
// once an update has replaced the file, /proc/self/exe names the old, deleted image instead.
// Later calls keep the first answer. Any thread.
void capture_executable_path();

// The path capture_executable_path took (taken now when nothing took it before); empty when the
// system could not tell it. Both the update's install target and the restart use it. Any thread.
const std::string& executable_path();

// The arguments the process was started with, argv[0] included (from /proc/self/cmdline).
std::vector<std::string> read_process_arguments();

// The processes that are children of this process now (of any of its threads). Right after a
// restart they are what the image before the exec left: its exec keeps the process id. Any thread.
std::vector<int> child_processes();

// Replaces the process with a new run of the file at executable_path(), so that a restart after
// an update starts the new program, with `arguments`. Returns only when that fails, with the
// operating system's description.
std::string exec_self(const std::vector<std::string>& arguments);

}  // namespace vandrel::shell
