#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "logging/log_bridge.h"
#include "logging/log_queue.h"
#include "logging/log_record.h"
#include "logging/log_writer.h"
#include "logging/log_writer_thread.h"

namespace vandrel::logging {
namespace {

// About 200 bytes, one URL and one bearer credential: what a failed request logs.
const std::string kTypicalMessage =
    "request failed: GET https://workspace.vandrel.example/api/v1/projects/42/files?page=2#list "
    "answered 401 Unauthorized; retrying once with Authorization: Bearer "
    "c2Vzc2lvbi10b2tlbi0xMjM0NTY3ODkw in 250 ms";

// `piece` repeated to `size` bytes; the last copy is cut, but never inside a character.
std::string fill_to(std::string piece, size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  out.resize(size, ' ');
  return out;
}

const size_t kLong = 16384;

void run_build(benchmark::State& state, const std::string& message) {
  for (auto _ : state) {
    LogRecord record = build_log_record("INFO", "bench", message, nullptr);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void BM_BuildLogRecord_Typical(benchmark::State& state) { run_build(state, kTypicalMessage); }
void BM_BuildLogRecord_Plain16K(benchmark::State& state) {
  static const std::string message = fill_to(
      "The page finished loading after the window regained focus; nothing to report. ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialLetters(benchmark::State& state) {
  static const std::string message(kLong, 'q');
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialBearer(benchmark::State& state) {
  static const std::string message = fill_to("bearer ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialToken(benchmark::State& state) {
  static const std::string message = fill_to("token=", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialUrl(benchmark::State& state) {
  static const std::string message = "https://host.example/" + fill_to("path/", kLong - 21);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialWordGluedTokens(benchmark::State& state) {
  // Every "eyJ" fails the word boundary, and each would-be token runs to the end of the text.
  static const std::string message = fill_to("aeyJb-", kLong - 4) + ".c.d";
  run_build(state, message);
}

// Texts a page can send that make the scrubbing work hardest: every few bytes a URL to parse and
// write out again, or a secret to replace.
void BM_BuildLogRecord_AdversarialUrlDense(benchmark::State& state) {
  static const std::string message = fill_to("http://a ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialUnicodeHosts(benchmark::State& state) {
  static const std::string message = fill_to("https://b\u00fccher.example/ ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialPunycodeHosts(benchmark::State& state) {
  static const std::string message = fill_to("https://xn--bcher-kva.example/ ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialTokenAssignments(benchmark::State& state) {
  static const std::string message = fill_to("token=a ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialJsonWebTokens(benchmark::State& state) {
  static const std::string message = fill_to("eyJa.b.c ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialUserInfo(benchmark::State& state) {
  static const std::string message = fill_to("a://u@", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialEscapedQuotes(benchmark::State& state) {
  // Every few bytes a key and a quoted secret that runs over escaped quotes and backslashes.
  static const std::string message = fill_to("password=\"\\\"\\\\ ", kLong);
  run_build(state, message);
}
void BM_BuildLogRecord_AdversarialCookieLines(benchmark::State& state) {
  static const std::string message = fill_to("Cookie: a=1; b=2\n", kLong);
  run_build(state, message);
}

BENCHMARK(BM_BuildLogRecord_Typical);
BENCHMARK(BM_BuildLogRecord_Plain16K);
BENCHMARK(BM_BuildLogRecord_AdversarialLetters);
BENCHMARK(BM_BuildLogRecord_AdversarialBearer);
BENCHMARK(BM_BuildLogRecord_AdversarialToken);
BENCHMARK(BM_BuildLogRecord_AdversarialUrl);
BENCHMARK(BM_BuildLogRecord_AdversarialWordGluedTokens);
BENCHMARK(BM_BuildLogRecord_AdversarialUrlDense);
BENCHMARK(BM_BuildLogRecord_AdversarialUnicodeHosts);
BENCHMARK(BM_BuildLogRecord_AdversarialPunycodeHosts);
BENCHMARK(BM_BuildLogRecord_AdversarialTokenAssignments);
BENCHMARK(BM_BuildLogRecord_AdversarialJsonWebTokens);
BENCHMARK(BM_BuildLogRecord_AdversarialUserInfo);
BENCHMARK(BM_BuildLogRecord_AdversarialEscapedQuotes);
BENCHMARK(BM_BuildLogRecord_AdversarialCookieLines);

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vandrel_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The writer side of the throughput benchmark, shared by its producer threads.
struct ThroughputLog {
  std::filesystem::path dir = make_temp_dir();
  LogQueue queue = make_log_queue();
  std::thread writer_thread;

  ThroughputLog() {
    LogWriter writer(dir, std::move(queue.receiver), queue.dropped_records);
    if (!writer.open_log_file()) std::abort();
    writer_thread =
        std::thread([writer = std::move(writer)]() mutable { run_log_writer(std::move(writer)); });
  }
  ~ThroughputLog() {
    while (request_log_flush(queue.sender) == FlushOutcome::kRefused) std::this_thread::yield();
    queue.sender = LogSender();
    writer_thread.join();
    std::filesystem::remove_all(dir);
  }
};

// Records a second from the producers' build through the queue and the writer thread into a
// real file. Producers retry a full queue instead of dropping, so every record is written; with
// several producers the writer thread is what limits the rate. With one producer it is what one
// record costs the thread that logs it (the UI thread, as a rule): build, serialise, enqueue.
void BM_WriterThroughput(benchmark::State& state) {
  static ThroughputLog* log = nullptr;
  if (state.thread_index() == 0) log = new ThroughputLog;
  for (auto _ : state) {
    // What emit_log_record does, but retrying where it would drop.
    LogMessage message{
        LogMessage::Record{build_log_line("INFO", "bench", kTypicalMessage, {{"window", "main"}})}};
    while (auto refused = log->queue.sender.try_send(std::move(message))) {
      message = std::move(refused->message);
      // A full queue holds hundreds of microseconds of work: spinning on its lock would only
      // slow the writer down.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (state.thread_index() == 0) {
    delete log;
    log = nullptr;
  }
}
BENCHMARK(BM_WriterThroughput)->ThreadRange(1, 8)->Threads(6)->UseRealTime();

// What one record costs the thread that logs it (the UI thread, as a rule): a typical record built,
// written as its line and enqueued, while the writer thread writes to a real file. The producer
// works in bursts that fit the queue and waits off the clock for the writer between them, so that
// the writer's own speed (BM_WriterDrain) stays out of the figure and nothing is dropped.
void BM_SingleProducer(benchmark::State& state) {
  constexpr int kBurst = 128;
  ThroughputLog log;
  DiagnosticsLogBridge bridge(log.queue.sender, log.queue.dropped_records);
  int in_burst = 0;
  for (auto _ : state) {
    enqueue_log_line(bridge,
                     build_log_line("INFO", "bench", kTypicalMessage, {{"window", "main"}}));
    if (++in_burst == kBurst) {
      state.PauseTiming();
      while (request_log_flush(log.queue.sender) != FlushOutcome::kAcknowledged)
        std::this_thread::yield();
      in_burst = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (bridge.dropped_records()->load() != 0) state.SkipWithError("records were dropped");
}
BENCHMARK(BM_SingleProducer)->UseRealTime();

// Lets the writer thread take a given number of messages, then holds it up again. Taking a
// permit is one atomic operation while there are any, so that the hold-up costs the writer little.
class WriterPermits {
 public:
  void take() {
    for (int64_t left = permits_.load(); left > 0;) {
      if (permits_.compare_exchange_weak(left, left - 1)) return;
    }
    std::unique_lock lock(mutex_);
    idle_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_.load() > 0; });
    idle_ = false;
    permits_.fetch_sub(1);
  }
  void grant(int64_t count) {
    std::lock_guard lock(mutex_);
    permits_.fetch_add(count);
    changed_.notify_all();
  }
  // Waits until the writer has used every permit and stands waiting for more.
  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return idle_ && permits_.load() == 0; });
  }

 private:
  std::atomic<int64_t> permits_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool idle_ = false;
};

// The writer thread alone: a queue full of built records, drained into a real file. Building
// and enqueueing run while the clock is stopped; the queue is larger than the real one so that
// the two wake-ups around each batch do not count.
void BM_WriterDrain(benchmark::State& state) {
  constexpr size_t kBatch = 8192;
  std::filesystem::path dir = make_temp_dir();
  LogQueue queue = make_log_queue(kBatch);
  LogWriter writer(dir, std::move(queue.receiver), queue.dropped_records);
  if (!writer.open_log_file()) std::abort();
  WriterPermits permits;
  std::thread writer_thread([writer = std::move(writer), &permits]() mutable {
    run_log_writer(std::move(writer), {.before_message = [&permits] { permits.take(); }});
  });
  DiagnosticsLogBridge bridge(queue.sender, queue.dropped_records);

  for (auto _ : state) {
    state.PauseTiming();
    permits.wait_until_idle();
    for (size_t i = 0; i < kBatch; ++i)
      enqueue_log_record(bridge,
                         build_log_record("INFO", "bench", kTypicalMessage, {{"window", "main"}}));
    state.ResumeTiming();
    permits.grant(int64_t(kBatch));
    permits.wait_until_idle();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));

  bridge = DiagnosticsLogBridge(LogSender(), nullptr);
  queue.sender = LogSender();
  permits.grant(1);
  writer_thread.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterDrain)->UseRealTime();

// The floor: the same lines written with one write(2) each and nothing else. The file is emptied
// every 10 MiB, inside the clock as the writer's rotations are, to keep the disk use bounded.
void BM_RawWriteLoop(benchmark::State& state) {
  std::filesystem::path dir = make_temp_dir();
  std::string line =
      log_line(build_log_record("INFO", "bench", kTypicalMessage, {{"window", "main"}}));
  int fd = ::open((dir / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  uint64_t size = 0;
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) std::abort();
    size += line.size();
    if (size > kMaxLogBytes) {
      if (::ftruncate(fd, 0) != 0) std::abort();
      size = 0;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteLoop)->UseRealTime();

}  // namespace
}  // namespace vandrel::logging

BENCHMARK_MAIN();
