/*
 * Builds the log queue from a bounded channel and a new dropped-records counter, and sends flush
 * requests that carry a one-shot reply channel for the writer to answer.
 */
#include "logging/log_queue.h"

namespace vandrel::logging {

LogQueue make_log_queue(size_t capacity) {
  auto [sender, receiver] = channel::bounded_channel<LogMessage>(capacity);
  return LogQueue{std::move(sender), std::move(receiver),
                  std::make_shared<std::atomic<uint64_t>>(0)};
}

FlushOutcome request_log_flush(LogSender& sender, std::chrono::milliseconds timeout) {
  auto [reply_sender, reply_receiver] = channel::reply_channel<FlushAck>();
  if (sender.try_send(LogMessage{LogMessage::Flush{std::move(reply_sender)}}))
    return FlushOutcome::kRefused;
  // The deadline is taken after the send, so the wait counts from when the request was queued.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return reply_receiver.receive_with_deadline(deadline) ? FlushOutcome::kAcknowledged
                                                        : FlushOutcome::kTimedOut;
}

void flush_logs(LogSender& sender) { request_log_flush(sender); }

}  // namespace vandrel::logging
