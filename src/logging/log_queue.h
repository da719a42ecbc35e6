#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/channel/channel.h"
#include "logging/log_record.h"

namespace vandrel::logging {

// The empty value that acknowledges a flush request.
struct FlushAck {};

// What the log queue carries: one record, or a request to flush everything queued before it.
struct LogMessage {
  // The record as its line of compact JSON, line feed included. Producers serialise it so that
  // the writer thread, the one consumer, has nothing left to do but write.
  struct Record {
    std::string line;
  };
  struct Flush {
    channel::ReplySender<FlushAck> reply;
  };
  std::variant<Record, Flush> content;
};

using LogSender = channel::Sender<LogMessage>;
using LogReceiver = channel::Receiver<LogMessage>;

// Records the queue refused, shared by the producers (which add) and the writer (which takes).
using DroppedRecords = std::shared_ptr<std::atomic<uint64_t>>;

// The only buffer between the producers and the file.
inline constexpr size_t kLogQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kFlushTimeout{2000};

struct LogQueue {
  LogSender sender;
  LogReceiver receiver;
  DroppedRecords dropped_records;
};

// A new queue of kLogQueueCapacity messages with its dropped-records counter at 0.
LogQueue make_log_queue(size_t capacity = kLogQueueCapacity);

enum class FlushOutcome { kAcknowledged, kTimedOut, kRefused };

// Puts a flush request in the queue without waiting and waits up to `timeout` (monotonic clock)
// for the writer's acknowledgement. A full or closed queue refuses it at once, uncounted.
FlushOutcome request_log_flush(LogSender& sender,
                               std::chrono::milliseconds timeout = kFlushTimeout);

// Asks the writer to flush the file and waits at most 2 seconds for it. Never fails.
void flush_logs(LogSender& sender);

}  // namespace vandrel::logging
