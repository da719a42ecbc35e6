#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vandrel::shell::test {

// The web processes this process started (WebKit names them so), found through /proc.
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    stat >> pid >> comm >> state >> parent;
    // Direct children, or children of the sandbox helper that runs them.
    bool ours = parent == self;
    if (!ours && parent > 0) {
      std::ifstream parent_stat("/proc/" + std::to_string(parent) + "/stat");
      std::string p, c, s;
      pid_t grandparent = 0;
      parent_stat >> p >> c >> s >> grandparent;
      ours = grandparent == self;
    }
    if (ours && comm.find("WebKitWebProces") != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  return found;
}

}  // namespace vandrel::shell::test
