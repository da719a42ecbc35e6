/*
 * Tests how a native panic reaches the log: log_native_panic writes an ERROR record named
 * native_panic through a writer bridge and only then calls the hook it wraps, and panic_hook_entry
 * runs a wrapped hook and then drops it. A WriterHarness supplies the bridge and reads back what
 * reached disk, so a previous hook that reads records can show that the write already happened.
 * The thread test swaps the process-wide hook for one that logs and puts the saved one back after
 * the thread ends.
 */
#include "logging/panic_hook.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_test_support.h"

namespace vandrel::logging {
namespace {

using json::Value;
using testing::WriterHarness;

// Message form by case: with a file, "panicked at file:line:column", then ":\n" and the payload
// when there is one; with an empty file the location is left out entirely, so "terminate called"
// gives "panicked:\nterminate called". The payload goes through the same scrubbing as other
// messages, which here removes the URL's query string.
TEST(LogNativePanic, RecordsThePanicOnDiskBeforeThePreviousHookRuns) {
  struct Case {
    const char* name;
    panic::PanicInfo info;
    std::string message;
  };
  const Case cases[] = {
      {"a text payload follows the location",
       {.file = "src/main/setup.cc", .line = 42, .column = 7, .payload = "setup failed: no menu"},
       "panicked at src/main/setup.cc:42:7:\nsetup failed: no menu"},
      {"no text payload: the location alone",
       {.file = "src/a.cc", .line = 1, .column = 0, .payload = std::nullopt},
       "panicked at src/a.cc:1:0"},
      {"the payload is scrubbed like any message",
       {.file = "x.cc", .line = 3, .column = 9, .payload = "GET https://h/?token=1 failed"},
       "panicked at x.cc:3:9:\nGET https://h/ failed"},
      {"no known location: no empty one either",
       {.file = "", .line = 0, .column = 0, .payload = "terminate called"},
       "panicked:\nterminate called"},
      {"neither a location nor a payload",
       {.file = "", .line = 0, .column = 0, .payload = std::nullopt},
       "panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterHarness log;
    std::vector<Value> seen_by_previous;
    int previous_calls = 0;
    panic::PanicHook previous = [&](const panic::PanicInfo& info) {
      ++previous_calls;
      EXPECT_EQ(info.file, c.info.file);
      // Taking the snapshot inside the previous hook is what checks the order: one record here
      // means it was already on disk before that hook ran.
      seen_by_previous = log.records();
    };
    log_native_panic(previous, c.info, &log.bridge());

    EXPECT_EQ(previous_calls, 1);
    ASSERT_EQ(seen_by_previous.size(), 1u);
    const Value& record = seen_by_previous[0];
    EXPECT_EQ(record["level"], "ERROR");
    EXPECT_EQ(record["msg"], "native_panic");
    EXPECT_EQ(record["message"], c.message);
    // Panic records carry no context object.
    EXPECT_EQ(record["context"], nullptr);
  }
}

// What a thread's boundary reports for an exception that is not a panic reaches the record in
// the words of the report on standard error.
TEST(LogNativePanic, AnEscapingExceptionIsRecordedInTheFormOfTheStandardErrorReport) {
  struct Case {
    const char* name;
    std::function<int()> body;
    std::string message;
  };
  const Case cases[] = {
      {"a standard exception", []() -> int { throw std::runtime_error("broken pipe"); },
       "panicked:\nbroken pipe"},
      {"any other object", []() -> int { throw 7; }, "panicked:\nunknown exception"},
      {"a panic keeps its location, from the source root wherever the tree was built",
       []() -> int { panic::panic("it broke"); }, "panicked at tests/logging/panic_hook_test.cc:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterHarness log;
    std::string report;
    panic::PanicHook previous = [&](const panic::PanicInfo& info) {
      report = "thread 'escaping' " + panic::describe_panic(info);
    };
    // The hook is process-wide; taking it out here and reinstalling it after the join keeps this
    // case's hook from staying installed for later tests.
    panic::PanicHook saved = panic::take_panic_hook();
    panic::install_panic_hook(
        [&](const panic::PanicInfo& info) { log_native_panic(previous, info, &log.bridge()); });
    auto thread = panic::start_thread<int>({.name = "escaping"}, c.body);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->join().panicked());
    panic::install_panic_hook(std::move(saved));

    // Records reach disk through a queue, so the flush has to be acknowledged before they can be
    // read back.
    ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);
    std::vector<Value> records = log.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string message = records[0]["message"].get<std::string>();
    // Only a prefix is checked, since the panic case continues with its line and column after the
    // file path.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // The standard error report and the record share one description of the panic, differing only
    // by the thread prefix.
    EXPECT_EQ(report, "thread 'escaping' " + message);
  }
}

TEST(LogNativePanic, WithoutALoggerOnlyThePreviousHookRuns) {
  int previous_calls = 0;
  panic::PanicHook previous = [&](const panic::PanicInfo&) { ++previous_calls; };
  log_native_panic(previous, {.file = "f.cc", .line = 1, .column = 1, .payload = "p"}, nullptr);
  EXPECT_EQ(previous_calls, 1);
}

TEST(LogNativePanic, AFullQueueStillReachesThePreviousHook) {
  LogQueue queue = make_log_queue(1);
  DiagnosticsLogBridge bridge(queue.sender, queue.dropped_records);
  enqueue_log_record(bridge, nullptr);  // fills the queue; nobody reads it
  int previous_calls = 0;
  log_native_panic([&](const panic::PanicInfo&) { ++previous_calls; },
                   {.file = "f.cc", .line = 1, .column = 1, .payload = "p"}, &bridge);
  EXPECT_EQ(previous_calls, 1);
  // The panic record met a full queue and was counted as dropped, and the previous hook still ran.
  EXPECT_EQ(queue.dropped_records->load(), 1u);
}

TEST(PanicHookEntry, RunsThePreviousHookAndThenReleasesIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool alive_during_call = false;
  // After the move the closure holds the only strong reference, so the weak pointer tracks the
  // lifetime of the hook itself.
  panic::PanicHook previous = [token = std::move(token), &alive_during_call,
                               &watch](const panic::PanicInfo&) {
    alive_during_call = !watch.expired();
  };
  panic_hook_entry(std::move(previous), {.file = "f.cc", .line = 2, .column = 3, .payload = {}});
  EXPECT_TRUE(alive_during_call);
  // Expired after return: panic_hook_entry destroyed the hook once it had run.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vandrel::logging
