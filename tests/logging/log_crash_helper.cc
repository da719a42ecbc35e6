// Logs under load until it is killed: the child process of the crash test.
// Usage: log_crash_helper <directory> <max_bytes>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_bridge.h"
#include "logging/log_queue.h"
#include "logging/log_writer.h"
#include "logging/log_writer_thread.h"

int main(int argc, char** argv) {
  using namespace vandrel::logging;
  if (argc != 3) return 2;
  LogQueue queue = make_log_queue();
  LogWriter writer(argv[1], std::move(queue.receiver), queue.dropped_records,
                   LogFileLimits{.max_bytes = std::strtoull(argv[2], nullptr, 10)});
  if (!writer.open_log_file()) return 3;
  DiagnosticsLogBridge bridge(std::move(queue.sender), std::move(queue.dropped_records));
  std::thread writer_thread(
      [writer = std::move(writer)]() mutable { run_log_writer(std::move(writer)); });

  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&bridge, t] {
      for (uint64_t i = 0;; ++i) {
        // Lines from a few bytes to several pages, so that some writes span many pages.
        std::string message((i * 7919 + static_cast<uint64_t>(t) * 104729) % 14000,
                            static_cast<char>('a' + t));
        enqueue_log_record(bridge,
                           build_log_record("INFO", "crash_load", message, {{"t", t}, {"i", i}}));
      }
    });
  }
  for (;;) ::pause();
}
