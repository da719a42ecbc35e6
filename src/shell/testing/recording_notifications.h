#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/notifications.h"

namespace vandrel::shell::testing {

// A notification service for unit tests: records what it is asked to show and which origins
// were granted; it can be told to fail. Any thread.
class RecordingNotifications final : public NotificationService {
 public:
  Result<void> show(const DesktopNotification& notification) override {
    std::lock_guard lock(mutex_);
    if (failing_) return fail("test notifications: the notification server is gone");
    shown_.push_back(notification);
    return {};
  }
  void grant_page_origins(std::vector<std::string> origins) override {
    std::lock_guard lock(mutex_);
    origins_ = std::move(origins);
  }

  std::vector<DesktopNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> granted_origins() const {
    std::lock_guard lock(mutex_);
    return origins_;
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DesktopNotification> shown_;
  std::vector<std::string> origins_;
  bool failing_ = false;
};

}  // namespace vandrel::shell::testing
