#include "shell/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/panic/panic.h"

namespace vandrel::shell {
namespace {

constexpr char kProbeFlag[] = "--exec-self-probe";

// In a process that exec_self started with kProbeFlag: reports what it was given and ends
// before any test runs.
[[maybe_unused]] const bool probe_ran = [] {
  auto arguments = read_process_arguments();
  if (std::find(arguments.begin(), arguments.end(), kProbeFlag) == arguments.end()) return false;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::string report = "probe:";
  for (size_t i = 1; i < arguments.size(); ++i) report += " " + arguments[i];
  report += sigismember(&mask, SIGTERM) ? " sigterm blocked\n" : " sigterm open\n";
  panic::write_to_standard_error(report);
  panic::exit_process(0);
}();

TEST(ReadProcessArguments, GivesTheCommandLine) {
  auto arguments = read_process_arguments();
  const auto& argv = ::testing::internal::GetArgvs();
  EXPECT_EQ(arguments, std::vector<std::string>(argv.begin(), argv.end()));
}

TEST(ExecSelfDeathTest, StartsTheSameExecutableWithTheArgumentsAndNoBlockedSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string program = ::testing::internal::GetArgvs()[0];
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
