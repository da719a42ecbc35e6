#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/opener.h"

namespace vandrel::shell::testing {

// An opener for unit tests: records every URL it is asked to open and answers ok, or an error
// once told to fail. Held, it keeps the answers until the test releases them. Any thread.
class RecordingOpener final : public OpenerService {
 public:
  // Every later request fails (true) or succeeds (false) with the handler's error text.
  void set_failing(bool failing);
  // From now on answers wait for release_held (true), or come at once again (false).
  void hold(bool holding);

  // OpenerService; unless held the answer is given before open returns, on the calling thread.
  void open(const std::string& url, std::function<void(Result<void>)> done) override;

  std::vector<std::string> opened() const;
  // Waits until `count` URLs were asked for or `timeout` passed; false on the timeout.
  bool wait_until_opened(size_t count, std::chrono::milliseconds timeout) const;
  size_t held() const;
  // Answers the held requests, oldest first, as the current failing setting says.
  void release_held();

  static constexpr char kFailure[] = "recording opener: no default handler";

 private:
  Result<void> answer() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool failing_ = false;
  bool holding_ = false;
  std::vector<std::string> opened_;
  std::deque<std::function<void(Result<void>)>> held_;
};

}  // namespace vandrel::shell::testing
