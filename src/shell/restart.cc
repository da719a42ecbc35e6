/*
 * Reads facts about the running process from /proc and replaces the process image for a restart.
 * The executable path is read once into a function-local static guarded by a once flag, so
 * exec_self and every other caller see the path as it was at the first capture. The argument and
 * child-process readers parse /proc again on each call. exec_self resets inherited descriptor and
 * signal state before execv.
 */
#include "shell/restart.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace vandrel::shell {
namespace {

// The kernel's link to the running image, also used as the exec target when no path could be read.
constexpr char kRunningImage[] = "/proc/self/exe";

// `once` guards `path`, so concurrent first calls read the link a single time and every later call
// sees that same string.
struct CapturedPath {
  std::once_flag once;
  std::string path;
};

// Made on first use: a capture may come from another file's static initialisation.
CapturedPath& captured() {
  static CapturedPath captured;
  return captured;
}

}  // namespace

void capture_executable_path() {
  CapturedPath& taken = captured();
  std::call_once(taken.once, [&taken] {
    std::error_code error;
    // On failure the error-code overload returns an empty path, and `path` stays empty. The once
    // flag is still spent, so no later call retries.
    taken.path = std::filesystem::read_symlink(kRunningImage, error).string();
  });
}

const std::string& executable_path() {
  capture_executable_path();
  return captured().path;
}

// The file ends each argument with a NUL, so splitting at each NUL and stepping past it turns
// "a\0b\0" into {"a", "b"}. The loop stops at the end, so no trailing empty entry is made. An
// unreadable file gives an empty vector.
std::vector<std::string> read_process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::vector<int> child_processes() {
  std::vector<int> children;
  std::error_code error;
  // An iteration error yields an end iterator, so the result is empty. Within each thread's
  // children file, pids are read as integers until extraction fails.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream file(task.path() / "children");
    int pid = 0;
    while (file >> pid) children.push_back(pid);
  }
  return children;
}

std::string exec_self(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, which must stay alive until execv. The final
  // nullptr ends the array, as execv requires.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The new image would inherit the descriptors the toolkit opened without close-on-exec.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  // A signal mask survives exec; worker threads and the loop may have blocked some.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const std::string& path = executable_path();
  execv(path.empty() ? kRunningImage : path.c_str(), argv.data());
  // execv returns only on failure, with errno set.
  return std::strerror(errno);
}

}  // namespace vandrel::shell
