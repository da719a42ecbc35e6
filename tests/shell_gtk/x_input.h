#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Tools of the X server that tests drive windows with, as a user would.

namespace vandrel::shell::test {

// What `command` writes on standard output.
inline std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

// The X window of the visible toplevel titled `title`; empty when none came within `deadline`.
inline std::string find_x_window(const std::string& title,
                                 std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const std::string command = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    const std::string output = command_output(command);
    if (auto line_end = output.find('\n'); line_end != std::string::npos)
      return output.substr(0, line_end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Gives the window the X focus, which bare Xvfb gives to nobody by itself.
inline bool focus_x_window(const std::string& window) {
  return !window.empty() && std::system(("xdotool windowfocus --sync " + window).c_str()) == 0;
}

// Real key presses into the window, after giving it the focus.
inline bool press_keys(const std::string& window, const std::string& keys) {
  return !window.empty() && std::system(("xdotool windowfocus --sync " + window +
                                         " key --clearmodifiers --delay 30 " + keys)
                                            .c_str()) == 0;
}

}  // namespace vandrel::shell::test
