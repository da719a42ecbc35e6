#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel/channel.h"
#include "base/error/error.h"

namespace vandrel::runtime {

// Starts `task` on a worker of the process-wide task runtime, which is created on first use.
// Nobody needs to keep or wait for the task; a task that panics ends alone.
void spawn_background_task(std::function<void()> task);

namespace detail {
// Runs `job` on a thread of the blocking pool (threads are added as jobs wait).
void post_blocking(std::function<void()> job);

// For tests: how long an idle blocking-pool thread waits for a job before it ends (10 s).
void set_blocking_idle_timeout(std::chrono::steady_clock::duration timeout);

struct BlockingPoolState {
  size_t threads = 0;  // started and not yet ended
  size_t idle = 0;     // waiting for a job
};
BlockingPoolState blocking_pool_state();
}  // namespace detail

// The handle of a job on the blocking pool.
template <class T>
class BlockingHandle {
 public:
  // Waits for the job: its result, or an error when it panicked or was cancelled.
  Result<T> wait() {
    auto value = receiver_.receive_blocking();
    if (!value) return fail("blocking job panicked or was cancelled");
    return std::move(*value);
  }

 private:
  template <class U, class F>
  friend BlockingHandle<U> run_on_blocking_pool(F job);
  channel::ReplyReceiver<T> receiver_;
};

// Runs `job` on the blocking pool, for work that waits (a dialog's answer, an installer).
template <class T, class F>
BlockingHandle<T> run_on_blocking_pool(F job) {
  auto [sender, receiver] = channel::reply_channel<T>();
  auto shared_sender = std::make_shared<channel::ReplySender<T>>(std::move(sender));
  detail::post_blocking([shared_sender, job = std::move(job)]() mutable {
    // A panic unwinds past this send: the sender is dropped and the waiter sees no value.
    shared_sender->send(job());
  });
  BlockingHandle<T> handle;
  handle.receiver_ = std::move(receiver);
  return handle;
}

}  // namespace vandrel::runtime
