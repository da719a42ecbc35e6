/*
 * Spawns the crash helper, which logs from several threads into a rotating log directory. The test
 * kills it with SIGKILL once the directory holds a set number of bytes, then opens a fresh
 * LogWriter on that directory and checks every file line by line. There are five runs, each killed
 * at a larger byte count. The number of cut lines over all runs is printed and recorded as a test
 * property.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "log_test_support.h"
#include "logging/log_record.h"
#include "logging/log_writer.h"

extern char** environ;

namespace vandrel::logging {
namespace {

// A file removed between listing and size query sets error and is skipped. Each later successful
// call clears error again, so one failure does not hide the rest.
uint64_t bytes_in(const std::filesystem::path& directory) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    auto size = std::filesystem::file_size(entry.path(), error);
    if (!error) total += size;
  }
  return total;
}

// A kill can cut a write that spans several pages. The next start must end that piece before its
// first record, so that only the piece itself is unreadable: every other line of every file is one
// whole record, the next start's "app_started" included.
TEST(LogCrash, AKilledWriterCutsNoRecordButTheOneItWasWriting) {
  constexpr int kRuns = 5;
  constexpr uint64_t kMaxBytes = 256 * 1024;
  int cut_lines = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::TempDir dir;
    std::string directory = dir.path().string();
    std::string max_bytes = std::to_string(kMaxBytes);
    std::vector<char*> argv = {const_cast<char*>(VANDREL_LOG_CRASH_HELPER), directory.data(),
                               max_bytes.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, VANDREL_LOG_CRASH_HELPER, nullptr, nullptr, argv.data(), environ),
              0);

    // Each run is killed at a different stage: before or after a few rotations.
    const uint64_t threshold = (uint64_t(run) * 2 + 1) * kMaxBytes / 2;
    // Thresholds step by kMaxBytes: run 0 waits for 128 KiB, below one file's limit, and run 4
    // waits for 9 × 128 KiB = 1152 KiB, which spans several rotations.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (bytes_in(dir.path()) < threshold && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a kill apart from the helper exiting on its own with code 2 or 3.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_GE(bytes_in(dir.path()), threshold) << "the helper wrote too little in time";

    // The next start.
    {
      // This writer has an empty receiver and no counter; it is driven directly and closed at the
      // end of the block, before the files are read.
      LogWriter next(dir.path(), {}, nullptr, LogFileLimits{.max_bytes = kMaxBytes});
      ASSERT_TRUE(next.open_log_file());
      ASSERT_TRUE(next.write_record(build_log_record("INFO", "app_started", "", nullptr)));
      // The writer's size count must include the bytes the killed process left, plus whatever it
      // added to close the cut piece.
      EXPECT_EQ(next.current_size(), std::filesystem::file_size(dir.path() / log_file_name()));
    }

    int files = 0;
    int unreadable = 0;
    json::Value last_record;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++files;
      const bool live = entry.path().filename() == log_file_name();
      std::string content = testing::read_file(entry.path());
      EXPECT_TRUE(content.ends_with('\n')) << "ends inside a line: " << entry.path();
      size_t start = 0;
      for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        // With exceptions off, a cut line parses to a discarded value instead of throwing, so it
        // is counted as unreadable.
        json::Value record = json::Value::parse(content.substr(start, end - start), nullptr, false);
        if (!record.is_object()) {
          ++unreadable;
          continue;
        }
        EXPECT_EQ(record.size(), 11u);
        if (live) last_record = record;
      }
    }
    EXPECT_LE(unreadable, 1) << "only the piece the kill cut may be unreadable";
    EXPECT_EQ(last_record["msg"], "app_started");
    EXPECT_LE(files, 6);
    cut_lines += unreadable;
  }
  std::cout << "lines cut by " << kRuns << " kills: " << cut_lines << "\n";
  RecordProperty("cut_lines", cut_lines);
}

}  // namespace
}  // namespace vandrel::logging
