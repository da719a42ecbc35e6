/*
 * A test opener whose state sits behind one mutex. open records each URL, then either answers at
 * once or parks the callback, and release_held answers the parked callbacks later. The condition
 * variable wakes wait_until_opened after every recorded URL. Callbacks always run after the lock
 * is released.
 */
#include "shell/testing/recording_opener.h"

#include <utility>

namespace vandrel::shell::testing {

void RecordingOpener::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

void RecordingOpener::hold(bool holding) {
  std::lock_guard lock(mutex_);
  holding_ = holding;
}

// Callers hold mutex_. It reads failing_ at the moment of answering, so a held request follows the
// setting in force when it is released.
Result<void> RecordingOpener::answer() const {
  if (failing_) return fail(kFailure);
  return {};
}

void RecordingOpener::open(const std::string& url, std::function<void(Result<void>)> done) {
  Result<void> result;
  bool held;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    held = holding_;
    if (held) {
      held_.push_back(std::move(done));
    } else {
      result = answer();
    }
  }
  // Wakes waiters for held and answered requests alike.
  changed_.notify_all();
  // Outside the lock: the answer may open another URL.
  if (!held) done(std::move(result));
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool RecordingOpener::wait_until_opened(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return opened_.size() >= count; });
}

size_t RecordingOpener::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void RecordingOpener::release_held() {
  // The swap moves every parked callback out under the lock, so requests held while these run wait
  // for the next release. One answer, computed under the lock, serves them all.
  std::deque<std::function<void(Result<void>)>> answers;
  Result<void> result;
  {
    std::lock_guard lock(mutex_);
    answers.swap(held_);
    result = answer();
  }
  for (auto& done : answers) done(result);
}

}  // namespace vandrel::shell::testing
