/*
 * A test dialog service. Each show records the dialog and takes the next scripted answer, if there
 * is one. It then calls the callback at once, keeps it pending, or destroys it uncalled. The
 * script, the shown dialogs and the pending callbacks share one mutex, and the condition variable
 * wakes wait_until_shown. Callbacks are called or destroyed only outside the lock.
 */
#include "shell/testing/scripted_dialogs.h"

#include <utility>

namespace vandrel::shell::testing {

void ScriptedDialogService::script(Answer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(answer);
}

void ScriptedDialogService::show(const MessageDialog& dialog, std::function<void(bool)> answer) {
  // An empty script leaves kPending, so dialogs beyond the script wait for answer_pending or
  // drop_pending.
  Answer scripted = Answer::kPending;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(dialog);
    if (!script_.empty()) {
      scripted = script_.front();
      script_.pop_front();
    }
    // Pending callbacks are queued in show order, which answer_pending relies on to answer the
    // oldest first.
    if (scripted == Answer::kPending) pending_.push_back(std::move(answer));
  }
  changed_.notify_all();
  // Outside the lock: the answer may wake a waiter that looks at this service.
  switch (scripted) {
    case Answer::kOk:
      answer(true);
      break;
    case Answer::kCancel:
      answer(false);
      break;
    case Answer::kPending:
      break;
    case Answer::kDrop:
      // Destroying the callback uncalled is how a dropped dialog appears to whoever is waiting for
      // its answer.
      answer = nullptr;
      break;
  }
}

std::vector<MessageDialog> ScriptedDialogService::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

bool ScriptedDialogService::wait_until_shown(size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
}

size_t ScriptedDialogService::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Takes the oldest callback out under the lock and calls it after unlocking, so the callback may
// show another dialog on this service.
bool ScriptedDialogService::answer_pending(bool ok) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    answer = std::move(pending_.front());
    pending_.pop_front();
  }
  answer(ok);
  return true;
}

// The swapped-out callbacks are destroyed uncalled when `dropped` goes out of scope, after the
// lock is released.
void ScriptedDialogService::drop_pending() {
  std::deque<std::function<void(bool)>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
  }
}

}  // namespace vandrel::shell::testing
