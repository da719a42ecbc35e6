/*
 * Tests the restart helpers: reading the process's own arguments, the executable path and
 * exec_self. Two initializers at namespace scope run during static initialization, before any
 * test. In a normal run they find no probe flag and return false. In a child that was started with
 * a probe flag, they write a report to standard error and exit with status 0. The death tests
 * start such children and match their exit code and report.
 */
#include "shell/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/panic/panic.h"

namespace vandrel::shell {
namespace {

constexpr char kProbeFlag[] = "--exec-self-probe";
constexpr char kPathProbeFlag[] = "--executable-path-probe";

// In a process started with kPathProbeFlag: reports the path it would install to and restart.
[[maybe_unused]] const bool path_probe_ran = [] {
  capture_executable_path();
  auto arguments = read_process_arguments();
  if (std::find(arguments.begin(), arguments.end(), kPathProbeFlag) == arguments.end()) {
    return false;
  }
  // Writes the path and exits before gtest runs, so the child's whole output is this one line.
  panic::write_to_standard_error("path: " + executable_path() + "\n");
  panic::exit_process(0);
}();

// In a process that exec_self started with kProbeFlag: reports what it was given and ends
// before any test runs.
[[maybe_unused]] const bool probe_ran = [] {
  auto arguments = read_process_arguments();
  if (std::find(arguments.begin(), arguments.end(), kProbeFlag) == arguments.end()) return false;
  sigset_t mask;
  // A null new set makes pthread_sigmask only read the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::string report = "probe:";
  // Starts at index 1 to skip the program path. For the exec_self test below, the report reads
  // "probe: --first --exec-self-probe sigterm open".
  for (size_t i = 1; i < arguments.size(); ++i) report += " " + arguments[i];
  report += sigismember(&mask, SIGTERM) ? " sigterm blocked\n" : " sigterm open\n";
  panic::write_to_standard_error(report);
  panic::exit_process(0);
}();

TEST(ReadProcessArguments, GivesTheCommandLine) {
  auto arguments = read_process_arguments();
  // Compares against gtest's own copy of the command line, including the program path.
  const auto& argv = ::testing::internal::GetArgvs();
  EXPECT_EQ(arguments, std::vector<std::string>(argv.begin(), argv.end()));
}

TEST(ExecutablePathDeathTest, IsTheProgramFileItselfWhenStartedThroughALink) {
  // The threadsafe style starts a fresh copy of the test binary for the death test, so the child's
  // static initializers run again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace fs = std::filesystem;
  const fs::path program = fs::canonical(::testing::internal::GetArgvs()[0]);
  // mkdtemp replaces the trailing XXXXXX in place, which is why it is given a writable buffer.
  std::string folder = (fs::temp_directory_path() / "vandrel-restart-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const fs::path link = fs::path(folder) / "vandrel";
  fs::create_symlink(program, link);
  // An update must replace the file, not the link, and the restart start that file.
  auto start_through_link = [&link] {
    // execv replaces the process, so the link path becomes the new program's path and argument
    // zero.
    std::vector<char*> argv = {const_cast<char*>(link.c_str()), const_cast<char*>(kPathProbeFlag),
                               nullptr};
    ::execv(link.c_str(), argv.data());
    // Reached only when execv fails. Exit code 1 then makes the expectation fail.
    panic::exit_process(1);
  };
  // The reported path must be the canonical program file and not the link.
  EXPECT_EXIT(start_through_link(), ::testing::ExitedWithCode(0),
              "path: " + program.string() + "\n");
  fs::remove_all(folder);
}

TEST(ExecSelfDeathTest, StartsTheSameExecutableWithTheArgumentsAndNoBlockedSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string program = ::testing::internal::GetArgvs()[0];
  // SIGTERM is blocked before exec_self. A signal mask carries across exec, so the probe reporting
  // "sigterm open" shows that exec_self cleared the mask. The code after exec_self runs only if it
  // returned with an error.
  EXPECT_EXIT(
      {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        std::string error = exec_self({program, "--first", kProbeFlag});
        panic::write_to_standard_error("exec failed: " + error + "\n");
        panic::exit_process(1);
      },
      ::testing::ExitedWithCode(0), "probe: --first --exec-self-probe sigterm open");
}

}  // namespace
}  // namespace vandrel::shell
