#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vandrel::channel {

enum class TrySendErrorKind { kFull, kClosed };

// A refused try_send hands the message back.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T message;
};

namespace detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t capacity = 0;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

// A sending end of a bounded multi-producer single-consumer queue. Copies are further senders;
// the queue closes for the receiver when the last one is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) { add_ref(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Never blocks: a full queue or a receiver that is gone refuses the message and hands it back.
  std::optional<TrySendError<T>> try_send(T message) {
    if (!shared_) return TrySendError<T>{TrySendErrorKind::kClosed, std::move(message)};
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive)
        return TrySendError<T>{TrySendErrorKind::kClosed, std::move(message)};
      if (shared_->queue.size() >= shared_->capacity)
        return TrySendError<T>{TrySendErrorKind::kFull, std::move(message)};
      shared_->queue.push_back(std::move(message));
    }
    shared_->ready.notify_one();
    return std::nullopt;
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    add_ref();
  }
  void add_ref() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// The one receiving end. Dropping it closes the queue for the senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits without a time limit; empty when every sender is gone and the queue is drained.
  std::optional<T> receive_blocking() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (shared_->queue.empty()) return std::nullopt;
    T message = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return message;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void close() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>();
  shared->capacity = capacity;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

namespace detail {
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool replied = false;  // set by the one send, and still set once the value is taken out
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class ReplyReceiver;

// The sending end of a one-slot reply channel.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  // The replaced end is dropped like a destroyed one, so that its receiver stops waiting.
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { release(); }

  // False when the receiver has stopped waiting (or a reply was already sent).
  bool send(T value) {
    if (!slot_) return false;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->receiver_alive || slot_->replied) return false;
      slot_->value.emplace(std::move(value));
      slot_->replied = true;
    }
    slot_->ready.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplySender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  void release() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_alive = false;
    }
    slot_->ready.notify_all();
    slot_.reset();
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { release(); }

  // Waits until the reply comes, the sender is gone or the deadline (monotonic clock) passes.
  // The one reply is given out once; a later call finds nothing.
  std::optional<T> receive_with_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!slot_) return std::nullopt;
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait_until(lock, deadline, [&] { return finished(); });
    return take();
  }

  // Waits without a time limit; empty when the sender is gone without replying.
  std::optional<T> receive_blocking() {
    if (!slot_) return std::nullopt;
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait(lock, [&] { return finished(); });
    return take();
  }

 private:
  bool finished() const { return slot_->replied || !slot_->sender_alive; }
  std::optional<T> take() {
    std::optional<T> value = std::move(slot_->value);
    slot_->value.reset();
    return value;
  }
  void release() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->receiver_alive = false;
    }
    slot_.reset();
  }

  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace vandrel::channel
