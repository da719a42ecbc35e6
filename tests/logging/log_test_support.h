#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "logging/log_bridge.h"
#include "logging/log_queue.h"
#include "logging/log_writer.h"
#include "logging/log_writer_thread.h"

namespace vandrel::logging::testing {

// A fresh directory under the test temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "vandrel_logging_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::filesystem::path live_file(const std::filesystem::path& directory) {
  return directory / log_file_name();
}

inline std::filesystem::path archive_file(const std::filesystem::path& directory, int number) {
  return directory / (log_file_name() + "." + std::to_string(number));
}

// The lines of a log file, each without its line feed; a trailing piece without one fails.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::string content = read_file(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line in " << path;
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<json::Value> read_records(const std::filesystem::path& path) {
  std::vector<json::Value> records;
  for (const std::string& line : read_lines(path)) {
    json::Value record = json::Value::parse(line, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << line;
    records.push_back(std::move(record));
  }
  return records;
}

// A record whose line (line feed included) is exactly `length` bytes long, length >= 9.
inline LogRecord record_with_line_length(size_t length) {
  LogRecord record = json::Value::object();
  record["m"] = std::string(length - 9, 'x');  // {"m":"..."} and the line feed
  return record;
}

inline size_t line_length(const LogRecord& record) {
  return json::write_json_compact(record).size() + 1;
}

// Holds the process's file-size limit at `bytes` for its lifetime: a write that would take a file
// past it writes what fits and is then refused (EFBIG). SIGXFSZ is ignored meanwhile, as the log
// set-up catches it for the program, so that the writer meets the refusal instead of the signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_;
  sighandler_t previous_handler_;
};

// Redirects standard error (the file descriptor) into a temporary file until finish().
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What has been written so far.
  std::string current() {
    if (file_ == nullptr) return captured_;
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  std::string finish() {
    if (file_ == nullptr) return captured_;
    captured_ = current();
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
    file_ = nullptr;
    return captured_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string captured_;
};

// A gate the writer thread passes before each message: while closed it holds the writer up.
class WriterGate {
 public:
  explicit WriterGate(bool open) : open_(open) {}

  void pass() {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits until the writer stands at the gate (or has passed it) `count` times in all.
  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals_ >= count; });
  }
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  LogWriterHooks hooks() {
    return LogWriterHooks{.before_message = [this] { pass(); }};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  int arrivals_ = 0;
};

// A writer thread over a temporary directory with the test's own queue, counter and bridge.
class WriterHarness {
 public:
  struct Options {
    bool open_file = true;
    LogFileLimits limits;
    LogWriterHooks hooks;
    // Runs on the directory before the file is opened.
    std::function<void(const std::filesystem::path&)> prepare;

    Options& without_file() {
      open_file = false;
      return *this;
    }
    Options& with_limits(LogFileLimits value) {
      limits = value;
      return *this;
    }
    Options& with_hooks(LogWriterHooks value) {
      hooks = std::move(value);
      return *this;
    }
    Options& preparing(std::function<void(const std::filesystem::path&)> value) {
      prepare = std::move(value);
      return *this;
    }
  };

  WriterHarness() : WriterHarness(Options{}) {}
  explicit WriterHarness(Options options) {
    if (options.prepare) options.prepare(dir_.path());
    LogQueue queue = make_log_queue();
    LogWriter writer(dir_.path(), std::move(queue.receiver), queue.dropped_records, options.limits);
    if (options.open_file) {
      auto opened = writer.open_log_file();
      EXPECT_TRUE(opened) << opened.error().text();
    }
    bridge_.emplace(std::move(queue.sender), std::move(queue.dropped_records));
    thread_ = std::thread([writer = std::move(writer), hooks = std::move(options.hooks)]() mutable {
      run_log_writer(std::move(writer), hooks);
    });
  }
  ~WriterHarness() { stop(); }

  // Closes the queue and waits for the writer to end.
  void stop() {
    bridge_.reset();
    if (thread_.joinable()) thread_.join();
  }

  DiagnosticsLogBridge& bridge() { return *bridge_; }
  const std::filesystem::path& directory() const { return dir_.path(); }
  std::vector<json::Value> records() const { return read_records(live_file(dir_.path())); }

  // A flush that waits for room in the queue first.
  FlushOutcome flush(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      FlushOutcome outcome = request_log_flush(bridge_->sender(), timeout);
      if (outcome != FlushOutcome::kRefused || std::chrono::steady_clock::now() > deadline)
        return outcome;
      std::this_thread::yield();
    }
  }

 private:
  TempDir dir_;
  std::optional<DiagnosticsLogBridge> bridge_;
  std::thread thread_;
};

}  // namespace vandrel::logging::testing
