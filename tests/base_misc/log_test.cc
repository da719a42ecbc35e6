/*
 * Tests the logging facade through one recording sink shared by the whole process. installed_sink
 * installs that sink on first use. On every call it also clears the sink's records and sets the
 * maximum level to Trace, so each test calls it before logging. The tests check that a message is
 * formatted and forwarded only when both the maximum level and the sink's accepts admit it, and
 * that level, target and text arrive intact. They also check that flush and many threads reach the
 * sink and, in a separate process, that a sink can be installed only once.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::log {
namespace {

constexpr char kAlreadyInitialized[] =
    "attempted to set a logger after the logging system was already initialized";

// One forwarded message copied into owned strings; the defaulted == compares all three fields.
struct Forwarded {
  Level level;
  std::string target;
  std::string text;
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

// Records instead of printing. Each member takes the mutex because forward is called from many
// threads at once in the threaded test, and accepts_calls_ shows whether the logger consulted the
// sink at all.
class RecordingSink : public Sink {
 public:
  bool accepts(Level, std::string_view) const override {
    std::lock_guard lock(mutex_);
    ++accepts_calls_;
    return accepting_;
  }
  void forward(const Message& message) override {
    Forwarded entry{message.level(), std::string(message.target()), message.text()};
    std::lock_guard lock(mutex_);
    forwarded_.push_back(std::move(entry));
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }

  // Clears all records and sets whether accepts admits anything, so each case starts from zero
  // counts.
  void reset(bool accepting) {
    std::lock_guard lock(mutex_);
    accepting_ = accepting;
    accepts_calls_ = 0;
    flushes_ = 0;
    forwarded_.clear();
  }
  std::vector<Forwarded> forwarded() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
  }
  int accepts_calls() const {
    std::lock_guard lock(mutex_);
    return accepts_calls_;
  }
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  mutable std::mutex mutex_;
  bool accepting_ = true;
  // Mutable because accepts, which is const, counts its own calls.
  mutable int accepts_calls_ = 0;
  int flushes_ = 0;
  std::vector<Forwarded> forwarded_;
};

// The process's one sink; tests in this process share it and reset it first.
RecordingSink& installed_sink() {
  // Created with new and never deleted, so the pointer handed to install_global_logger stays valid
  // until the process ends; the static initializer runs once, so the install is attempted only
  // once.
  static RecordingSink* sink = [] {
    auto* created = new RecordingSink();
    auto installed = install_global_logger(created);
    EXPECT_TRUE(installed.has_value()) << installed.error().text();
    return created;
  }();
  // Each call undoes whatever an earlier test left behind: records, refusal and a changed maximum
  // level.
  sink->reset(true);
  set_max_log_level(LevelFilter::kTrace);
  return *sink;
}

// The lambda given to write counts its calls, so a dropped message must not even be formatted; the
// sink's answer comes from reset and the maximum from set_max_log_level.
TEST(Log, FormatsOnlyWhatTheMaximumLevelAndTheSinkBothAdmit) {
  struct Case {
    LevelFilter max;
    Level level;
    bool sink_accepts;
    bool admitted;
  };
  const Case cases[] = {
      {LevelFilter::kTrace, Level::kTrace, true, true},
      {LevelFilter::kDebug, Level::kDebug, true, true},
      {LevelFilter::kDebug, Level::kTrace, true, false},
      {LevelFilter::kInfo, Level::kError, true, true},
      {LevelFilter::kWarn, Level::kInfo, true, false},
      {LevelFilter::kError, Level::kError, true, true},
      {LevelFilter::kError, Level::kWarn, true, false},
      {LevelFilter::kOff, Level::kError, true, false},
      {LevelFilter::kTrace, Level::kError, false, false},
      {LevelFilter::kTrace, Level::kTrace, false, false},
  };
  RecordingSink& sink = installed_sink();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(level_name(c.level)) + " under max " +
                 std::to_string(static_cast<int>(c.max)) + (c.sink_accepts ? "" : ", refused"));
    sink.reset(c.sink_accepts);
    set_max_log_level(c.max);
    EXPECT_EQ(max_log_level(), c.max);
    EXPECT_EQ(enabled(c.level, "vandrel::test"), c.admitted);

    int formatted = 0;
    write(c.level, "vandrel::test", [&] {
      ++formatted;
      return std::string("formatted");
    });
    EXPECT_EQ(formatted, c.admitted ? 1 : 0);
    EXPECT_EQ(sink.forwarded().size(), c.admitted ? 1u : 0u);
    // When the level's enum value is above the maximum's, the message has to be dropped before the
    // sink's accepts is consulted, so accepts_calls must stay 0.
    const bool above_max = static_cast<int>(c.level) > static_cast<int>(c.max);
    if (above_max) {
      EXPECT_EQ(sink.accepts_calls(), 0) << "the sink was asked about a dropped level";
    }
  }
  // Puts back Trace whatever the last case set.
  set_max_log_level(LevelFilter::kTrace);
}

// The four shorthand functions take the text directly, while write takes a lambda for it; either
// way the sink receives the same three fields.
TEST(Log, ForwardsLevelTargetAndText) {
  struct Case {
    void (*write)(std::string_view, std::string_view);
    Level level;
  };
  const Case cases[] = {
      {error, Level::kError},
      {warn, Level::kWarn},
      {info, Level::kInfo},
      {debug, Level::kDebug},
  };
  RecordingSink& sink = installed_sink();
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.level));
    sink.reset(true);
    c.write("vandrel::shell", "window \"main\" opened");
    EXPECT_EQ(sink.forwarded(),
              (std::vector<Forwarded>{{c.level, "vandrel::shell", "window \"main\" opened"}}));
  }
  sink.reset(true);
  write(Level::kTrace, "webview", [] { return std::string("lazy"); });
  EXPECT_EQ(sink.forwarded(), (std::vector<Forwarded>{{Level::kTrace, "webview", "lazy"}}));
}

TEST(Log, FlushReachesTheSink) {
  RecordingSink& sink = installed_sink();
  flush();
  EXPECT_EQ(sink.flushes(), 1);
}

// Eight threads log 500 messages each through info, so 4000 records must arrive with none lost.
TEST(Log, MessagesFromManyThreadsAllArrive) {
  RecordingSink& sink = installed_sink();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) info("vandrel::test", "message");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sink.forwarded().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(Log, LevelNames) {
  struct Case {
    Level level;
    std::string_view name;
  };
  const Case cases[] = {{Level::kError, "ERROR"},
                        {Level::kWarn, "WARN"},
                        {Level::kInfo, "INFO"},
                        {Level::kDebug, "DEBUG"},
                        {Level::kTrace, "TRACE"}};
  for (const Case& c : cases) EXPECT_EQ(level_name(c.level), c.name);
}

// Runs in a fresh process (the threadsafe style re-executes the binary), where no sink exists.
[[noreturn]] void exercise_install_once() {
  // The child reports through standard error and its exit code: each failed check prints what it
  // expected, and any failure makes the exit code 1.
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  // Before any install, the maximum level is already Trace, yet nothing is enabled and the write
  // lambda must not run, because no sink exists to receive it.
  check(max_log_level() == LevelFilter::kTrace, "the default maximum level is Trace");
  bool formatted = false;
  write(Level::kError, "vandrel::test", [&] {
    formatted = true;
    return std::string("early");
  });
  check(!formatted, "a message before any sink is not formatted");
  check(!enabled(Level::kError, "vandrel::test"), "nothing is enabled before any sink");
  flush();

  // Refusals: first a null sink, then after the first install both a new sink and the installed
  // one again, each giving the text in kAlreadyInitialized.
  check(!install_global_logger(nullptr).has_value(), "a null sink is refused");
  // Static, so the installed pointer stays valid for any logging until the process ends.
  static RecordingSink first;
  static RecordingSink second;
  check(install_global_logger(&first).has_value(), "the first install succeeds");
  for (RecordingSink* again : {&second, &first}) {
    auto refused = install_global_logger(again);
    check(!refused.has_value() && refused.error().text() == kAlreadyInitialized,
          "a second install is refused with the facade's text");
  }
  error("vandrel::test", "after");
  check(first.forwarded() == std::vector<Forwarded>{{Level::kError, "vandrel::test", "after"}},
        "the first sink receives the message");
  check(second.forwarded().empty(), "the refused sink receives nothing");
  // std::_Exit flushes no stdio buffers and runs no atexit handlers or destructors, so stderr is
  // flushed by hand and the exit code reflects only the checks.
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(LogDeathTest, SinkInstallsOnceAndMessagesBeforeItAreDiscarded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any standard error, so the exit code alone decides the result; the
  // printed failures only help when reading the output.
  EXPECT_EXIT(exercise_install_once(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vandrel::log
