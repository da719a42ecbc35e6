#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "shell/dialogs.h"

namespace vandrel::shell::testing {

// A dialog service for unit tests: records every dialog it is asked to show and answers it as
// scripted, in order. With the script used up, dialogs stay pending until the test answers or
// drops them. Any thread.
class ScriptedDialogService final : public DialogService {
 public:
  enum class Answer {
    kOk,       // the OK button
    kCancel,   // the Cancel button or the dialog closed
    kPending,  // no answer until answer_pending or drop_pending
    kDrop,     // the dialog goes away without an answer
  };

  void script(Answer answer);

  // DialogService; the answer is given before show returns.
  void show(const MessageDialog& dialog, std::function<void(bool)> answer) override;

  std::vector<MessageDialog> shown() const;
  // Waits until `count` dialogs were shown or `timeout` passed; false on the timeout.
  bool wait_until_shown(size_t count, std::chrono::milliseconds timeout) const;

  size_t pending() const;
  // Answers the oldest pending dialog; false when none is pending.
  bool answer_pending(bool ok);
  // Drops every pending answer uncalled.
  void drop_pending();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Answer> script_;
  std::vector<MessageDialog> shown_;
  std::deque<std::function<void(bool)>> pending_;
};

}  // namespace vandrel::shell::testing
