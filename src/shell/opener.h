#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"

namespace vandrel::shell {

class App;

// Hands URLs to the system's default handler for their scheme (the default browser, the mail
// program). The backend supplies the implementation.
class OpenerService {
 public:
  virtual ~OpenerService() = default;
  // Any thread: starts handing `url` over. `done` gets ok or the handler's error once it is
  // known, on a thread of the service's choosing, possibly before open() returns. A request
  // that never runs (the service goes away first) drops `done` uncalled.
  virtual void open(const std::string& url, std::function<void(Result<void>)> done) = 0;
};

// get_opener_service: the opener component's service; nullptr while the opener component is
// not initialised or the platform has none. Any thread.
std::shared_ptr<OpenerService> get_opener_service(const App& app);

// open_with_system_handler (no named program), without waiting: `done` as above. Only http,
// https and mailto URLs are handed over; any other, or no service, fails at once. Any thread.
void open_with_system_handler(const App& app, const std::string& url,
                              std::function<void(Result<void>)> done);

// open_with_system_handler, waiting for ok or the error. Not on the UI thread, which the
// system handler may stall (D-Bus, a portal): there it fails at once.
Result<void> open_with_system_handler_blocking(const App& app, const std::string& url);

}  // namespace vandrel::shell
