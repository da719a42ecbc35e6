#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"

namespace vandrel::shell {

struct DesktopNotification {
  std::string title;
  std::string body;
};

// Desktop notifications of the platform. The backend supplies the implementation; the
// notification component drives it.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows one notification without waiting for the notification server: an error only when it
  // cannot even be sent. UI thread.
  virtual Result<void> show(const DesktopNotification& notification) = 0;
  // The page origins ("https://host", "scheme://host:port") whose own Notification API is
  // granted; every other origin's is refused. UI thread, before the first web view exists.
  virtual void grant_page_origins(std::vector<std::string> origins) = 0;
};

}  // namespace vandrel::shell
