#include "logging/log_writer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "logging/log_bridge.h"
#include "logging/log_record.h"

namespace vandrel::logging {
namespace {

using json::Value;
using testing::StderrCapture;
using testing::WriterGate;
using testing::WriterHarness;

LogRecord numbered(int seq) { return build_log_record("INFO", "numbered", "", {{"seq", seq}}); }

std::vector<std::string> summary(const std::vector<Value>& records) {
  std::vector<std::string> out;
  for (const Value& r : records) {
    if (r["msg"] == "log_records_dropped")
      out.push_back("dropped " + r["message"].get<std::string>());
    else
      out.push_back(std::to_string(r["context"]["seq"].get<int>()));
  }
  return out;
}

TEST(RunLogWriter, ReportsDropsOnceBeforeTheNextMessage) {
  WriterGate gate(false);
  WriterHarness log(WriterHarness::Options().with_hooks(gate.hooks()));
  ASSERT_TRUE(gate.wait_for_arrivals(1));

  for (int seq = 0; seq < 256; ++seq) enqueue_log_record(log.bridge(), numbered(seq));
  for (int seq = 256; seq < 259; ++seq) enqueue_log_record(log.bridge(), numbered(seq));
  EXPECT_EQ(log.bridge().dropped_records()->load(), 3u);

  gate.set_open(true);
  ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);
  enqueue_log_record(log.bridge(), numbered(500));
  ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);

  std::vector<std::string> expected = {"dropped 3"};
  for (int seq = 0; seq < 256; ++seq) expected.push_back(std::to_string(seq));
  expected.push_back("500");
  EXPECT_EQ(summary(log.records()), expected);
  EXPECT_EQ(log.bridge().dropped_records()->load(), 0u);
}

TEST(RunLogWriter, WritesTheDroppedNoticeAsAWarnRecord) {
  WriterHarness log;
  log.bridge().dropped_records()->store(7);
  enqueue_log_record(log.bridge(), numbered(1));
  ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], "log_records_dropped");
  EXPECT_EQ(records[0]["message"], "7");
  EXPECT_EQ(records[0]["context"], nullptr);
}

TEST(RunLogWriter, AcknowledgesAFlushAfterEverythingQueuedBeforeIt) {
  WriterHarness log;
  for (int seq = 0; seq < 200; ++seq) enqueue_log_record(log.bridge(), numbered(seq));
  ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);
  EXPECT_EQ(log.records().size(), 200u);
}

TEST(RunLogWriter, AFlushThatFindsTheQueueFullReturnsAtOnceUncounted) {
  WriterGate gate(false);
  WriterHarness log(WriterHarness::Options().with_hooks(gate.hooks()));
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  for (int seq = 0; seq < 256; ++seq) enqueue_log_record(log.bridge(), numbered(seq));

  // The writer stays held the whole time, so only a refusal can end the call.
  auto outcome = std::async(std::launch::async, [&] {
    return request_log_flush(log.bridge().sender(), std::chrono::hours(1));
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), FlushOutcome::kRefused);
  EXPECT_EQ(log.bridge().dropped_records()->load(), 0u);

  gate.set_open(true);
  ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);
  EXPECT_EQ(log.records().size(), 256u);
}

TEST(RunLogWriter, AFlushGivesUpAtItsDeadlineWhileTheWriterIsBusy) {
  WriterGate gate(false);
  WriterHarness log(WriterHarness::Options().with_hooks(gate.hooks()));
  EXPECT_EQ(log.flush(std::chrono::milliseconds(20)), FlushOutcome::kTimedOut);
  gate.set_open(true);
  // The late acknowledgement finds nobody waiting; the writer carries on.
  EXPECT_EQ(log.flush(), FlushOutcome::kAcknowledged);
}

TEST(RunLogWriter, AFlushWithoutAFileSucceeds) {
  StderrCapture capture;
  {
    WriterHarness log(WriterHarness::Options().without_file());
    EXPECT_EQ(log.flush(), FlushOutcome::kAcknowledged);
  }
  EXPECT_EQ(capture.finish(), "");
}

TEST(RunLogWriter, ReportsTheFirstFailedWriteOnceOnStandardError) {
  StderrCapture capture;
  {
    // Every write is refused: the file already stands at the size limit (which leaves room for
    // the captured notice).
    const std::string earlier = log_line(testing::record_with_line_length(200));
    testing::FileSizeLimit limit(earlier.size());
    WriterHarness log(WriterHarness::Options().preparing([&](const std::filesystem::path& dir) {
      testing::write_file(testing::live_file(dir), earlier);
    }));
    enqueue_log_record(log.bridge(), numbered(1));
    log.flush();
    enqueue_log_record(log.bridge(), numbered(2));
    log.flush();
  }
  std::string captured = capture.finish();
  EXPECT_EQ(captured, kWriteFailureNotice);
  EXPECT_EQ(captured.size(), 64u);
}

TEST(RunLogWriter, ALostDroppedNoticeDoesNotUseUpTheReport) {
  StderrCapture capture;
  {
    WriterHarness log(WriterHarness::Options().without_file());
    log.bridge().dropped_records()->store(4);
    // The notice fails (no file); the flush itself succeeds.
    EXPECT_EQ(log.flush(), FlushOutcome::kAcknowledged);
    EXPECT_EQ(capture.current(), "");
    enqueue_log_record(log.bridge(), numbered(1));
    enqueue_log_record(log.bridge(), numbered(2));
    EXPECT_EQ(log.flush(), FlushOutcome::kAcknowledged);
  }
  EXPECT_EQ(capture.finish(), kWriteFailureNotice);
}

TEST(RunLogWriter, ATroubledRotationIsReportedOnceAndLosesNoRecord) {
  StderrCapture capture;
  {
    WriterHarness log(WriterHarness::Options()
                          .with_limits({.max_bytes = 1200, .max_archives = 5})
                          .preparing([](const std::filesystem::path& dir) {
                            std::filesystem::create_directory(testing::archive_file(dir, 5));
                            testing::write_file(testing::archive_file(dir, 5) / "inside", "x");
                          }));
    const std::filesystem::path& directory = log.directory();
    // Each record is about 230 bytes: five fill a file, which then rotates around the archive
    // that cannot be removed, into the four below it.
    constexpr int kRecords = 20;
    for (int seq = 0; seq < kRecords; ++seq) enqueue_log_record(log.bridge(), numbered(seq));
    ASSERT_EQ(log.flush(), FlushOutcome::kAcknowledged);
    ASSERT_TRUE(std::filesystem::exists(testing::archive_file(directory, 1)));
    std::vector<Value> records;
    for (int k = 4; k >= 1; --k) {
      if (!std::filesystem::exists(testing::archive_file(directory, k))) continue;
      for (Value& r : testing::read_records(testing::archive_file(directory, k)))
        records.push_back(std::move(r));
    }
    for (Value& r : log.records()) records.push_back(std::move(r));
    ASSERT_EQ(records.size(), size_t{kRecords});
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(records[i]["context"]["seq"], i);
  }
  EXPECT_EQ(capture.finish(),
            std::string(kRotationFailureNotice) + "Is a directory (os error 21)\n");
}

TEST(RunLogWriter, AccountsForEveryRecordUnderLoad) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 4000;
  // The writer stands for a slow disk.
  WriterHarness log(WriterHarness::Options().with_hooks(
      {.before_message = [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); }}));

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i)
        enqueue_log_record(log.bridge(),
                           build_log_record("INFO", "load", "Bearer abc", {{"t", t}, {"i", i}}));
    });
  }
  for (std::thread& producer : producers) producer.join();

  // A last message, retried until it fits, makes the writer report the final count.
  LogMessage last{LogMessage::Record{log_line(build_log_record("INFO", "last", "", nullptr))}};
  for (;;) {
    auto refused = log.bridge().sender().try_send(std::move(last));
    if (!refused) break;
    last = std::move(refused->message);
    std::this_thread::yield();
  }
  log.stop();

  uint64_t written = 0;
  uint64_t dropped = 0;
  std::vector<int> next_per_thread(kThreads, 0);
  for (const Value& record : log.records()) {
    if (record["msg"] == "log_records_dropped") {
      dropped += std::stoull(record["message"].get<std::string>());
    } else if (record["msg"] == "load") {
      ++written;
      int t = record["context"]["t"].get<int>();
      int i = record["context"]["i"].get<int>();
      EXPECT_GE(i, next_per_thread[t]) << "records of one thread out of order";
      next_per_thread[t] = i + 1;
      EXPECT_EQ(record["message"], "[redacted]");
    }
  }
  EXPECT_GT(dropped, 0u) << "the writer was never outrun";
  EXPECT_EQ(written + dropped, uint64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace vandrel::logging
