#pragma once

#include <string>
#include <vector>

namespace vandrel::shell {

// The arguments the process was started with, argv[0] included (from /proc/self/cmdline).
std::vector<std::string> read_process_arguments();

// Replaces the process with a new run of its own executable and `arguments`. Returns only when
// that fails, with the operating system's description.
std::string exec_self(const std::vector<std::string>& arguments);

}  // namespace vandrel::shell
