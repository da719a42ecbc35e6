#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"

namespace vandrel::test {

struct LoggedMessage {
  log::Level level;
  std::string target;
  std::string text;
  friend bool operator==(const LoggedMessage&, const LoggedMessage&) = default;
};

// The test process's facade sink: admits every message and keeps it. Installed once, on first use.
class RecordingSink final : public log::Sink {
 public:
  static RecordingSink& installed() {
    static RecordingSink* sink = [] {
      auto* created = new RecordingSink;
      EXPECT_TRUE(log::install_global_logger(created).has_value());
      return created;
    }();
    return *sink;
  }

  bool accepts(log::Level, std::string_view) const override { return true; }
  void forward(const log::Message& message) override {
    LoggedMessage logged{message.level(), std::string(message.target()), message.text()};
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(logged));
  }
  void flush() override {}

  // What came so far, which is then forgotten.
  std::vector<LoggedMessage> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  std::vector<LoggedMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedMessage> messages_;
};

}  // namespace vandrel::test
