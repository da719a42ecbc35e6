/*
 * Tests threads started with start_thread, the panic hook and the process exit helpers. A
 * Recorder's hook collects each PanicInfo together with the running thread's name, and ScopedHook
 * swaps that hook in for one test and restores the earlier one afterwards. Tests start named
 * threads that return, panic or throw, then check the join result, what the hook received, and the
 * reported file, line and column. They also check thread names, stack sizes, and the default
 * report text on standard error, which is captured through a pipe. Death tests run in re-executed
 * processes to check terminate, a panic inside the hook and exit_process.
 */
#include "base/panic/panic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vandrel::panic {
namespace {

// Records what a hook is given, and which thread ran it.
struct Recorder {
  // Guards both vectors, since the hook runs on whichever thread panicked.
  std::mutex mutex;
  std::vector<PanicInfo> seen;
  std::vector<std::string> threads;

  // The hook captures this, so the Recorder must outlive every use of it; tests declare the
  // Recorder before its ScopedHook, so the hook is removed before the Recorder is destroyed.
  PanicHook hook() {
    return [this](const PanicInfo& info) {
      std::lock_guard lock(mutex);
      seen.push_back(info);
      threads.push_back(current_thread_name());
    };
  }
};

// Installs a hook for one test and puts the previous one back afterwards.
class ScopedHook {
 public:
  // previous_ is taken in the initializer, before the new hook goes in, so the destructor restores
  // exactly the earlier hook.
  explicit ScopedHook(PanicHook hook) : previous_(take_panic_hook()) {
    install_panic_hook(std::move(hook));
  }
  ~ScopedHook() { install_panic_hook(std::move(previous_)); }

 private:
  PanicHook previous_;
};

// What `body` writes on standard error (file descriptor 2).
std::string capture_standard_error(const std::function<void()>& body) {
  // fd 2 is pointed at the pipe's write end and the original write end is closed, so once fd 2 is
  // restored no write end remains and the read loop below ends at end of file instead of blocking.
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(pipe_ends[1], STDERR_FILENO);
  close(pipe_ends[1]);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(pipe_ends[0]);
  return text;
}

// Called on the line before a panic, with a name as long as panic::panic, so that its location
// tells which line and column the panic's call should report, whatever the compiler takes as
// a call's column.
namespace spots {
// Location of the latest call to there; each test reads it right after the panic that follows that
// call.
std::source_location last;
// The default argument is evaluated at the call site, so location holds the caller's line and
// column, not this function's.
void there(std::string, std::source_location location = std::source_location::current()) {
  last = location;
}
}  // namespace spots

// The panic happens on the named thread, so the hook must run there and report the panic's call
// site, one line below the spots::there call and at the same column.
TEST(Panic, HookRunsOnThePanickingThreadWithTheCallersLocation) {
  Recorder recorder;
  ScopedHook scoped(recorder.hook());
  auto thread = start_thread<int>({.name = "panicker"}, [&] {
    spots::there("boom");
    panic::panic("boom");
    return 0;
  });
  ASSERT_TRUE(thread) << thread.error().text();
  EXPECT_TRUE(thread->join().panicked());

  ASSERT_EQ(recorder.seen.size(), 1u);
  const PanicInfo& info = recorder.seen[0];
  // Named from the source root, whether the build passed the compiler an absolute path or one
  // relative to the build folder.
  EXPECT_EQ(info.file, "tests/base_misc/panic_test.cc");
  // The compiler's file name may carry a leading path, so only its tail has to equal the reported
  // name.
  EXPECT_TRUE(std::string_view(spots::last.file_name()).ends_with(info.file));
  EXPECT_EQ(info.line, spots::last.line() + 1);
  EXPECT_EQ(info.column, spots::last.column());
  // Equal columns would also match if both sides were zero, so zero is ruled out.
  EXPECT_NE(info.column, 0u);
  EXPECT_EQ(info.payload, "boom");
  EXPECT_EQ(recorder.threads[0], "panicker");
}

// Join reports a panic for panic::panic and for any exception that escapes the body. The hook gets
// the exception's what() text, or a fixed text when a non-exception object is thrown, and it gets
// a file only for panic::panic.
TEST(Panic, JoinTellsTheValueFromAPanicOrAnEscapingException) {
  struct Case {
    std::string name;
    std::function<int()> body;
    bool panicked;
    std::optional<std::string> payload;  // what the hook saw; nullopt: the hook did not run
    bool has_file;
  };
  const Case cases[] = {
      {"value", [] { return 42; }, false, std::nullopt, false},
      {"panic", []() -> int { panic::panic("it broke"); }, true, "it broke", true},
      {"std::exception", []() -> int { throw std::runtime_error("broken pipe"); }, true,
       "broken pipe", false},
      {"foreign object", []() -> int { throw 7; }, true, "unknown exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    ScopedHook scoped(recorder.hook());
    auto thread = start_thread<int>({.name = "joined"}, c.body);
    ASSERT_TRUE(thread) << thread.error().text();
    auto result = thread->join();
    EXPECT_EQ(result.panicked(), c.panicked);
    if (!c.panicked) {
      // value is read only when the body returned, since a panicked result has none.
      EXPECT_EQ(result.value(), 42);
    }
    if (!c.payload) {
      EXPECT_TRUE(recorder.seen.empty());
      continue;
    }
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].payload, c.payload);
    EXPECT_EQ(!recorder.seen[0].file.empty(), c.has_file);
    EXPECT_EQ(recorder.threads[0], "joined");
  }
}

// Linux keeps at most 15 bytes of a thread name plus its terminator, so the OS name is cut while
// current_thread_name keeps the whole name; for example, context-creation has 16 bytes and loses
// its last letter.
TEST(Panic, ThreadCarriesItsWholeNameAndTheOsItsCut) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const Case cases[] = {
      {"worker", "worker"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"context-creation", "context-creatio"},
      // Eight two-byte letters: the cut backs off to a whole letter.
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4",
       "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto thread = start_thread<std::pair<std::string, std::string>>({.name = c.name}, [] {
      // Sixteen bytes is the buffer pthread_getname_np needs for the longest name it can return.
      char os_name[16] = {};
      pthread_getname_np(pthread_self(), os_name, sizeof os_name);
      return std::pair<std::string, std::string>(os_name, current_thread_name());
    });
    ASSERT_TRUE(thread) << thread.error().text();
    auto result = thread->join();
    ASSERT_FALSE(result.panicked());
    EXPECT_EQ(result.value().first, c.os_name);
    EXPECT_EQ(result.value().second, c.name);
  }
  // A thread given no name reports <unnamed>, and the test's own thread reports main even though
  // start_thread never started it.
  auto unnamed = start_thread<std::string>({}, [] { return current_thread_name(); });
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->join().value(), "<unnamed>");
  EXPECT_EQ(current_thread_name(), "main");
}

// The size read back from the running thread may be rounded up, as for 24 MiB plus one byte, but
// it must stay within 1 MiB of the request.
TEST(Panic, ThreadGetsTheStackSizeItAsks) {
  struct Case {
    size_t stack_size;
  };
  const Case cases[] = {{256 * 1024}, {8 * 1024 * 1024}, {24 * 1024 * 1024 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack_size);
    auto thread = start_thread<size_t>({.name = "stack", .stack_size = c.stack_size}, [] {
      pthread_attr_t attributes;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
      }
      return size;
    });
    ASSERT_TRUE(thread) << thread.error().text();
    auto result = thread->join();
    ASSERT_FALSE(result.panicked());
    EXPECT_GE(result.value(), c.stack_size);
    EXPECT_LT(result.value(), c.stack_size + 1024 * 1024);
  }
}

TEST(Panic, ThreadThatCannotStartGivesTheOsError) {
  // A stack of a quarter of the address space cannot be allocated, so start_thread fails and
  // passes on the OS error text, which the test expects to be EAGAIN's.
  auto thread = start_thread<int>({.name = "huge", .stack_size = SIZE_MAX / 4}, [] { return 0; });
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().text(), std::strerror(EAGAIN));
}

// Destroying the handle without joining must neither stop nor block the thread; the test polls the
// flag for up to 30 s.
TEST(Panic, DroppedHandleLetsTheThreadFinish) {
  std::atomic<bool> done{false};
  {
    auto thread = start_thread<int>({.name = "detached"}, [&] {
      done = true;
      return 0;
    });
    ASSERT_TRUE(thread);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(done);
}

// Taking the hook hands back the installed one and leaves the default in its place, which writes
// the report shown here for the main thread; taking again yields a callable that writes the same
// default report.
TEST(Panic, TakeReturnsTheInstalledHookAndLeavesTheDefault) {
  const PanicInfo info{.file = "a.cc", .line = 1, .column = 2, .payload = "x"};
  const std::string default_report = "thread 'main' panicked at a.cc:1:2:\nx\n";
  // When restore is destroyed, it puts back the hook that was in place before the test, whatever
  // this test leaves installed.
  ScopedHook restore(nullptr);

  Recorder first;
  install_panic_hook(first.hook());
  PanicHook taken = take_panic_hook();
  EXPECT_EQ(capture_standard_error([&] { run_panic_hook(info); }), default_report);
  EXPECT_TRUE(first.seen.empty());
  taken(info);
  EXPECT_EQ(first.seen.size(), 1u);

  PanicHook taken_default = take_panic_hook();
  EXPECT_EQ(capture_standard_error([&] { taken_default(info); }), default_report);

  Recorder second;
  install_panic_hook(second.hook());
  // Installing replaces the previous hook, so run_panic_hook calls only this one, which calls
  // second's hook twice: second sees 2 entries rather than 3, and first stays at 1.
  install_panic_hook([&](const PanicInfo& seen) {
    second.hook()(seen);
    second.hook()(seen);
  });
  run_panic_hook(info);
  EXPECT_EQ(second.seen.size(), 2u) << "the later install replaces the earlier";
  EXPECT_EQ(first.seen.size(), 1u);
}

// The default report names the thread, then gives the location as file:line:column followed by a
// colon. Without a payload, the line ends after the column; with an empty file, the location and
// the word at are left out.
TEST(Panic, DefaultReportFormat) {
  struct Case {
    std::string name;
    PanicInfo info;
    std::string thread;  // empty: the main thread
    std::string expected;
  };
  const Case cases[] = {
      {"payload",
       {"src/x.cc", 12, 5, "boom"},
       "",
       "thread 'main' panicked at src/x.cc:12:5:\nboom\n"},
      {"multi-line payload",
       {"x.cc", 1, 1, "a\nb"},
       "",
       "thread 'main' panicked at x.cc:1:1:\na\nb\n"},
      {"no payload",
       {"src/x.cc", 12, 5, std::nullopt},
       "",
       "thread 'main' panicked at src/x.cc:12:5\n"},
      {"no file",
       {"", 0, 0, "terminate called"},
       "",
       "thread 'main' panicked:\nterminate called\n"},
      {"named thread",
       {"y.cc", 3, 9, "z"},
       "desktop-jsonl",
       "thread 'desktop-jsonl' panicked at y.cc:3:9:\nz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = capture_standard_error([&] {
      // An empty thread name means the report is written from the test's own thread, which is
      // named main.
      if (c.thread.empty()) {
        default_panic_report(c.info);
        return;
      }
      auto thread = start_thread<int>({.name = c.thread}, [&] {
        default_panic_report(c.info);
        return 0;
      });
      ASSERT_TRUE(thread);
      thread->join();
    });
    EXPECT_EQ(report, c.expected);
  }
}

// With the default hook restored, a real panic on a named thread gives the full report, with the
// location one line below the spots::there call.
TEST(Panic, DefaultHookReportsARealPanic) {
  ScopedHook restore(nullptr);
  std::string report = capture_standard_error([] {
    auto thread = start_thread<int>({.name = "reporter"}, []() -> int {
      spots::there("reported");
      panic::panic("reported");
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->join().panicked());
  });
  EXPECT_EQ(report, "thread 'reporter' panicked at tests/base_misc/panic_test.cc:" +
                        std::to_string(spots::last.line() + 1) + ":" +
                        std::to_string(spots::last.column()) + ":\nreported\n");
}

// Another thread reinstalls hooks in a tight loop while 8 threads panic 50 times each. Each panic
// must run exactly one hook, so calls must end at 400, neither lost nor doubled by the swaps.
TEST(Panic, ConcurrentPanicsWhileTheHookIsReplaced) {
  std::atomic<int> calls{0};
  ScopedHook restore([&](const PanicInfo&) { ++calls; });
  constexpr int kThreads = 8;
  constexpr int kPanicsPerThread = 50;
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    while (!stop) install_panic_hook([&](const PanicInfo&) { ++calls; });
  });
  std::vector<ThreadHandle<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    auto thread = start_thread<int>({.name = "racer"}, [] {
      int panicked = 0;
      for (int i = 0; i < kPanicsPerThread; ++i) {
        // catch_panic gives a false result when the body panicked, so each thread should count all
        // 50.
        if (!catch_panic([] { panic::panic("race"); })) ++panicked;
      }
      return panicked;
    });
    ASSERT_TRUE(thread);
    threads.push_back(std::move(*thread));
  }
  // The racers are joined before stop is set, so the replacer keeps swapping hooks for as long as
  // the panics run.
  for (auto& thread : threads) EXPECT_EQ(thread.join().value(), kPanicsPerThread);
  stop = true;
  replacer.join();
  EXPECT_EQ(calls, kThreads * kPanicsPerThread);
}

// run_main returns the body's value, or 101 when the body panics or throws; in those cases the
// hook runs on the calling thread, which is named main.
TEST(Panic, RunMainGivesTheBodysCodeOr101) {
  struct Case {
    std::string name;
    std::function<int()> body;
    int code;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"returns", [] { return 3; }, 3, std::nullopt},
      {"panics", []() -> int { panic::panic("fatal"); }, 101, "fatal"},
      {"throws", []() -> int { throw std::logic_error("escaped"); }, 101, "escaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    ScopedHook scoped(recorder.hook());
    EXPECT_EQ(run_main(c.body), c.code);
    if (c.payload) {
      ASSERT_EQ(recorder.seen.size(), 1u);
      EXPECT_EQ(recorder.seen[0].payload, c.payload);
      EXPECT_EQ(recorder.threads[0], "main");
    } else {
      EXPECT_TRUE(recorder.seen.empty());
    }
  }
}

// A plain function used as the hook in the death tests; the line it writes is what those tests
// match on standard error.
void print_payload(const PanicInfo& info) {
  write_to_standard_error("hook saw <" + info.payload.value_or("") + ">\n");
}

// With the terminate handler installed, std::terminate reports through the panic hook and then
// aborts; inside a catch block, the payload also carries the what() text of the active exception.
TEST(PanicDeathTest, TerminateGoesThroughTheHookAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        install_panic_hook(print_payload);
        try {
          throw std::runtime_error("no way out");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "hook saw <terminate called: no way out>");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        install_panic_hook(print_payload);
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "hook saw <terminate called>");
}

// A panic raised while the hook handles an earlier panic is not caught by catch_panic: the process
// aborts and names the second payload.
TEST(PanicDeathTest, PanicInsideTheHookAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_panic_hook([](const PanicInfo&) { panic::panic("again"); });
        catch_panic([] { panic::panic("first"); });
      },
      ::testing::KilledBySignal(SIGABRT), "panicked while processing a panic: again");
}

// The atexit handler would end the process with code 3, so exit code 7 shows that exit_process
// skipped it.
TEST(PanicDeathTest, ExitProcessSkipsAtexitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { _exit(3); });
        exit_process(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vandrel::panic
