/*
 * Tests the setup of the diagnostics log and how records are written. Most tests are death tests:
 * each body runs in a child process with a fresh temporary HOME, because init_diagnostics_log sets
 * process-wide state that a second call refuses. The child reports a failed check on standard
 * error and exits with a code the parent matches. Together they cover modes of created folders and
 * files, refusal of links, FIFOs and other users' folders, writing on in the checked folder after
 * a path swap, file-size limits, double init, events before init, the facade sink and the panic
 * hook. Plain tests cover home lookup, directory creation and silence before init.
 */
#include "logging/diagnostics_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/scoped_home.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "log_test_support.h"
#include "shell/log_targets.h"

namespace vandrel::logging {
namespace {

using json::Value;
using ::testing::ExitedWithCode;

// The body of a child process: a fresh HOME, checks that end the child with a message on
// standard error when they fail, and an exit that removes the home again.
class ChildHome {
 public:
  // umask 022 fixes the baseline, so the 0700 and 0600 modes the tests expect must come from the
  // code under test. HOME points at the temporary directory for the whole child.
  ChildHome() {
    ::umask(022);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  const std::filesystem::path& home() const { return home_.path(); }
  // The folder init is expected to use: .vandrel/logs under the child's HOME.
  std::filesystem::path logs() const { return home_.path() / ".vandrel" / "logs"; }
  // Parses the live file in that folder into records, in file order.
  std::vector<Value> records() const { return testing::read_records(testing::live_file(logs())); }

  // Used in place of gtest assertions inside the child. It prints what failed and exits with 1,
  // which fails the parent's ExitedWithCode match for 0 or 3.
  void check(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    exit_with(1);
  }
  // _exit runs no destructors or atexit handlers, so the home is removed here and standard error
  // flushed by hand first.
  [[noreturn]] void exit_with(int code) {
    // Removal errors are ignored so the exit code stays the one the test chose.
    std::error_code ignored;
    std::filesystem::remove_all(home_.path(), ignored);
    std::fflush(stderr);
    ::_exit(code);
  }

 private:
  // Its destructor does not run in a child that ends through exit_with, hence the removal there.
  testing::TempDir home_;
};

// Returns 0 when stat fails, a mode no test expects.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return 0;
  // Keeps the permission bits plus setuid, setgid and sticky, dropping the file type.
  return status.st_mode & 07777;
}

std::vector<std::string> events(const std::vector<Value>& records) {
  std::vector<std::string> out;
  // The "msg" field of each record, in order.
  for (const Value& r : records) out.push_back(r["msg"].get<std::string>());
  return out;
}

void init_or_exit(ChildHome& child) {
  auto initialized = init_diagnostics_log();
  // On failure the check message carries the error text; the ternary avoids reading error() of a
  // success.
  child.check(initialized.has_value(),
              "init_diagnostics_log: " + (initialized ? "" : initialized.error().text()));
}

class InitDiagnosticsLogDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the child by re-executing the test binary up to this test rather
  // than forking the current process as it stands.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ready is false before init and true after. The only record is app_started at INFO, with an empty
// message and a null context. The folders made are 0700 and the file 0600, despite umask 022.
TEST_F(InitDiagnosticsLogDeathTest, WritesAppStartedIntoPrivateDirectoriesAndFile) {
  EXPECT_EXIT(
      {
        ChildHome child;
        child.check(!diagnostics_logger_ready(), "ready before init");
        init_or_exit(child);
        child.check(diagnostics_logger_ready(), "ready after init");
        flush_logs();
        std::vector<Value> records = child.records();
        child.check(events(records) == std::vector<std::string>{"app_started"}, "app_started");
        child.check(records[0]["level"] == "INFO" && records[0]["message"] == "" &&
                        records[0]["context"] == nullptr,
                    "app_started fields");
        child.check(mode_of(child.home() / ".vandrel") == 0700, ".vandrel mode");
        child.check(mode_of(child.logs()) == 0700, "logs mode");
        child.check(mode_of(testing::live_file(child.logs())) == 0600, "file mode");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

// An existing .vandrel keeps its 0755 and the live file its 0644. The logs folder is tightened
// from 0750 to 0700. The earlier record stays, with app_started appended after it.
TEST_F(InitDiagnosticsLogDeathTest, ClosesAnExistingLogsFolderToOthersAndAppends) {
  EXPECT_EXIT(
      {
        ChildHome child;
        std::filesystem::create_directory(child.home() / ".vandrel");
        ::chmod((child.home() / ".vandrel").c_str(), 0755);
        std::filesystem::create_directory(child.logs());
        ::chmod(child.logs().c_str(), 0750);
        testing::write_file(testing::live_file(child.logs()), "{\"msg\":\"earlier\"}\n");
        ::chmod(testing::live_file(child.logs()).c_str(), 0644);
        init_or_exit(child);
        flush_logs();
        child.check(events(child.records()) == std::vector<std::string>{"earlier", "app_started"},
                    "appended");
        child.check(mode_of(child.home() / ".vandrel") == 0755, ".vandrel mode");
        child.check(mode_of(child.logs()) == 0700, "logs mode");
        child.check(mode_of(testing::live_file(child.logs())) == 0644, "file mode");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

// HOME naming a regular file makes init fail and leaves the logger not ready. The child prints the
// error so the parent can match the system's text.
TEST_F(InitDiagnosticsLogDeathTest, AnUnusableHomeGivesTheError) {
  EXPECT_EXIT(
      {
        ChildHome child;
        // A regular file where the home directory should be: root may write anywhere else.
        std::filesystem::path not_a_directory = child.home() / "plain-file";
        testing::write_file(not_a_directory, "x");
        ::setenv("HOME", not_a_directory.c_str(), 1);
        auto initialized = init_diagnostics_log();
        child.check(!initialized, "init succeeded");
        child.check(!diagnostics_logger_ready(), "ready after a failed init");
        std::fprintf(stderr, "error: %s\n", initialized.error().text().c_str());
        child.exit_with(3);
      },
      ExitedWithCode(3), "error: Not a directory \\(os error 20\\)");
}

// A FIFO gets the module's own error text, while a symlink at the live path is refused by the open
// with the system's loop error.
TEST_F(InitDiagnosticsLogDeathTest, WhatIsNotARegularFileAtTheLivePathFailsTheSetUp) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& live);
    const char* error;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path& live) { ::mkfifo(live.c_str(), 0600); },
       "desktop log file is not a regular file"},
      {"a symlink",
       [](const std::filesystem::path& live) {
         // The symlink's target lies beside it in the logs folder. The child requires the target
         // to be missing or still empty, so init wrote nothing through the link.
         testing::write_file(live.parent_path() / "elsewhere", "");
         std::filesystem::create_symlink(live.parent_path() / "elsewhere", live);
       },
       "Too many levels of symbolic links \\(os error 40\\)"},
  };
  // Each case runs in a child of its own, so one case's failed init cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit code 3 marks the expected failure path and 1 a failed check, and the printed error is
    // matched as a regular expression.
    EXPECT_EXIT(
        {
          // A set-up that blocks ends the child instead of the test run.
          ::alarm(20);
          ChildHome child;
          std::filesystem::create_directories(child.logs());
          c.make(testing::live_file(child.logs()));
          auto initialized = init_diagnostics_log();
          child.check(!initialized, "init succeeded");
          child.check(!diagnostics_logger_ready(), "ready after a failed init");
          child.check(!std::filesystem::exists(child.logs() / "elsewhere") ||
                          std::filesystem::file_size(child.logs() / "elsewhere") == 0,
                      "the symlink's target was written");
          std::fprintf(stderr, "error: %s\n", initialized.error().text().c_str());
          child.exit_with(3);
        },
        ExitedWithCode(3), std::string("error: ") + c.error);
  }
}

// Another local user who can write to ~/.vandrel (or a link planted there) must not get the
// records: the folders are used only when they are real directories of the user's own.
TEST_F(InitDiagnosticsLogDeathTest, UsesOnlyARealLogFolderOfTheUsersOwn) {
  // Owner given to folders in the cases that need root.
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    // Prepares the home; returns a folder of someone else's that must stay as it was.
    std::filesystem::path (*make)(const std::filesystem::path& home);
    const char* error;  // a regular expression
    bool needs_root;    // to give a folder to another user
  };
  // Links are refused at both levels, .vandrel and logs, and so is ownership by another user at
  // both. Each maker returns the folder that must keep mode 0755 and stay empty.
  const Case cases[] = {
      {".vandrel a link to a folder",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directory(home / "elsewhere");
         // .vandrel itself is a link to a real folder, so following it would create logs inside
         // "elsewhere".
         std::filesystem::create_directory_symlink(home / "elsewhere", home / ".vandrel");
         return home / "elsewhere";
       },
       "/\\.vandrel is a symbolic link", false},
      {"logs a link to a folder",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / ".vandrel");
         std::filesystem::create_directory(home / "elsewhere");
         // Here .vandrel is real but logs is a link.
         std::filesystem::create_directory_symlink(home / "elsewhere", home / ".vandrel" / "logs");
         return home / "elsewhere";
       },
       "/\\.vandrel/logs is a symbolic link", false},
      {"logs a folder of another user's",
       [](const std::filesystem::path& home) {
         // The owner changes on the folder init would use, so init must refuse rather than take it
         // over.
         std::filesystem::create_directories(home / ".vandrel" / "logs");
         ::chown((home / ".vandrel" / "logs").c_str(), kOtherUser, kOtherUser);
         return home / ".vandrel" / "logs";
       },
       "/\\.vandrel/logs belongs to another user", true},
      {".vandrel a folder of another user's",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / ".vandrel");
         ::chown((home / ".vandrel").c_str(), kOtherUser, kOtherUser);
         return home / ".vandrel";
       },
       "/\\.vandrel belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need chown are skipped, not failed, without root.
    if (c.needs_root && ::geteuid() != 0) continue;
    // The kept folder is set to 0755 first, so any chmod or creation by init would show in the
    // checks.
    EXPECT_EXIT(
        {
          ChildHome child;
          const std::filesystem::path kept = c.make(child.home());
          ::chmod(kept.c_str(), 0755);
          auto initialized = init_diagnostics_log();
          child.check(!initialized, "init succeeded");
          child.check(!diagnostics_logger_ready(), "ready after a failed init");
          child.check(mode_of(kept) == 0755, "the other folder's mode changed");
          child.check(std::filesystem::is_empty(kept), "something was made in the other folder");
          std::fprintf(stderr, "error: %s\n", initialized.error().text().c_str());
          child.exit_with(3);
        },
        ExitedWithCode(3), std::string("error: .*") + c.error);
  }
}

// After the logs folder is renamed and an empty one put at its old path, the next record lands in
// the moved folder and nothing appears in the new one.
TEST_F(InitDiagnosticsLogDeathTest, GoesOnWritingInTheFolderItCheckedWhenItsPathIsSwapped) {
  EXPECT_EXIT(
      {
        ChildHome child;
        init_or_exit(child);
        flush_logs();
        const std::filesystem::path moved = child.home() / ".vandrel" / "moved";
        std::filesystem::rename(child.logs(), moved);
        std::filesystem::create_directory(child.logs());
        emit_log_record("INFO", "after_the_swap", "", nullptr);
        flush_logs();
        child.check(std::filesystem::is_empty(child.logs()), "the swapped-in folder was used");
        child.check(events(testing::read_records(testing::live_file(moved))) ==
                        std::vector<std::string>{"app_started", "after_the_swap"},
                    "records in the folder that was checked");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

// Under a file-size limit the kernel ends a process that writes past it with SIGXFSZ unless the
// signal is ignored; the log's writes must fail instead, reported once.
TEST_F(InitDiagnosticsLogDeathTest, AWritePastTheFileSizeLimitIsAWriteFailureReportedOnce) {
  // The soft limit is set to 4096 while the live file holds exactly 4096 bytes: the 18-byte
  // earlier record, 4077 spaces and a newline. Every later record would pass the limit. The child
  // requires a single report line on captured standard error and the file still at 4096 bytes.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_DFL);
        ChildHome child;
        std::filesystem::create_directories(child.logs());
        const std::string earlier = "{\"msg\":\"earlier\"}\n";
        struct rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // The live file stands at the limit; the captured standard error has room below it.
        limit.rlim_cur = 4096;
        testing::write_file(testing::live_file(child.logs()),
                            earlier + std::string(4096 - earlier.size() - 1, ' ') + "\n");
        child.check(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
        testing::StderrCapture capture;
        init_or_exit(child);
        for (int i = 0; i < 3; ++i) {
          // Three emits, each flushed, add repeated write attempts after init's own app_started; a
          // second report line would fail the check.
          emit_log_record("INFO", "past_the_limit", "", nullptr);
          flush_logs();
        }
        const std::string captured = capture.finish();
        child.check(captured == "vandrel_desktop_log_write_failed: local diagnostics unavailable\n",
                    "standard error: " + captured);
        child.check(std::filesystem::file_size(testing::live_file(child.logs())) == 4096,
                    "the live file grew");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

// A second init fails with a fixed text, and the first logger goes on writing to the same file.
TEST_F(InitDiagnosticsLogDeathTest, ASecondInitFailsAndTheFirstLoggerCarriesOn) {
  EXPECT_EXIT(
      {
        ChildHome child;
        init_or_exit(child);
        auto second = init_diagnostics_log();
        child.check(!second, "second init succeeded");
        child.check(second.error().text() == "Desktop logging already initialized",
                    "error text: " + second.error().text());
        emit_log_record("INFO", "after", "", nullptr);
        flush_logs();
        child.check(events(child.records()) == std::vector<std::string>{"app_started", "after"},
                    "records");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

// 300 records and an update event emitted before init do not appear after it; app_started is the
// only record.
TEST_F(InitDiagnosticsLogDeathTest, EventsBeforeInitAreNeitherWrittenNorCounted) {
  EXPECT_EXIT(
      {
        ChildHome child;
        for (int i = 0; i < 300; ++i) emit_log_record("INFO", "too_early", "", {{"i", i}});
        log_update_installed({{"version", "0.2.0"}});
        flush_logs();
        init_or_exit(child);
        flush_logs();
        child.check(events(child.records()) == std::vector<std::string>{"app_started"},
                    "only app_started");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

TEST_F(InitDiagnosticsLogDeathTest, AFacadeWithASinkAlreadyFailsTheSetUp) {
  EXPECT_EXIT(
      {
        struct OtherSink : log::Sink {
          // Accepts every message and drops it, only so that the facade already has a sink when
          // init runs.
          bool accepts(log::Level, std::string_view) const override { return true; }
          void forward(const log::Message&) override {}
          void flush() override {}
        };
        static OtherSink other;
        ChildHome child;
        child.check(log::install_global_logger(&other).has_value(), "first sink");
        auto initialized = init_diagnostics_log();
        child.check(!initialized, "init succeeded");
        child.exit_with(3);
      },
      ExitedWithCode(3), "");
}

// Only the updater's info becomes native_log. Another module's info and debug or trace records are
// dropped. The runtime target's reload message becomes web_content_process_reloaded. A panic is
// written as native_panic with file:line:column and payload before the earlier hook runs.
TEST_F(InitDiagnosticsLogDeathTest, InstallsTheFacadeSinkAndThePanicHook) {
  EXPECT_EXIT(
      {
        ChildHome child;
        static ChildHome* current = &child;
        static bool panic_on_disk_first = false;
        // Stands for the platform's default report, which init takes as the previous hook.
        panic::install_panic_hook([](const panic::PanicInfo&) {
          // The hook is captureless and reaches the child through a static. It checks whether
          // native_panic was already on disk when it ran.
          std::vector<std::string> seen = events(current->records());
          panic_on_disk_first = !seen.empty() && seen.back() == "native_panic";
        });
        init_or_exit(child);

        log::info("vandrel_desktop::updater", "update check finished");
        log::info("some_other_module", "noise");
        log::debug("vandrel_desktop", "detail");
        log::write(log::Level::kTrace, "vandrel_desktop", "trace");
        log::debug(shell::kRuntimeTarget, "webview reloaded");
        log_update_installed({{"version", "0.2.0"}});
        panic::run_panic_hook({.file = "src/main/setup.cc",
                               .line = 9,
                               .column = 4,
                               .payload = "error encountered during setup hook: x"});
        child.check(panic_on_disk_first, "native_panic on disk before the previous hook");

        std::vector<Value> records = child.records();
        child.check(
            events(records) == std::vector<std::string>{"app_started", "native_log",
                                                        "web_content_process_reloaded",
                                                        "desktop_update_installed", "native_panic"},
            "events");
        child.check(
            records[1]["level"] == "INFO" && records[1]["message"] == "update check finished",
            "native_log");
        child.check(records[3]["context"] == Value({{"version", "0.2.0"}}) &&
                        records[3]["level"] == "INFO" && records[3]["message"] == "",
                    "desktop_update_installed");
        child.check(records[4]["message"] ==
                        "panicked at src/main/setup.cc:9:4:\n"
                        "error encountered during setup hook: x",
                    "native_panic message");
        child.exit_with(0);
      },
      ExitedWithCode(0), "");
}

using test::password_database_home;
using test::ScopedHome;

TEST(LocateHomeDirectory, PrefersAnAbsoluteHomeAndFallsBackToThePasswordDatabase) {
  struct Case {
    const char* name;
    const char* home;
    std::string expected;
  };
  // Only an absolute HOME is used. A relative, empty or unset HOME (nullptr) falls back to the
  // home in the password database.
  const Case cases[] = {
      {"absolute HOME", "/srv/somebody", "/srv/somebody"},
      {"relative HOME", "relative/home", password_database_home()},
      {"empty HOME", "", password_database_home()},
      {"no HOME", nullptr, password_database_home()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home(c.home);
    auto located = locate_home_directory();
    ASSERT_TRUE(located) << located.error().text();
    EXPECT_EQ(located->string(), c.expected);
  }
}

// With umask 0, the 0700 of created folders comes from the function. An existing folder keeps its
// 0751, and a second call on the complete tree succeeds.
TEST(CreateDirectoryTree, CreatesWhatIsMissingWithMode0700) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "kept");
  ::chmod((dir.path() / "kept").c_str(), 0751);
  mode_t old_mask = ::umask(0);
  auto made = create_directory_tree(dir.path() / "kept" / "a" / "b");
  auto again = create_directory_tree(dir.path() / "kept" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(again);
  EXPECT_EQ(mode_of(dir.path() / "kept"), 0751u);
  EXPECT_EQ(mode_of(dir.path() / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "kept" / "a" / "b"), 0700u);

  testing::write_file(dir.path() / "file", "x");
  // A path through a regular file fails with the system's text.
  auto blocked = create_directory_tree(dir.path() / "file" / "logs");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Not a directory (os error 20)");
}

// Runs in the test process, where no init happens because every init in this file runs in a
// death-test child. An emit before ready must not make the logger ready.
TEST(EmitLogRecord, IsSilentBeforeTheLoggerIsReady) {
  ASSERT_FALSE(diagnostics_logger_ready());
  emit_log_record("INFO", "ignored", "", {{"k", 1}});
  flush_logs();
  EXPECT_FALSE(diagnostics_logger_ready());
}

}  // namespace
}  // namespace vandrel::logging
