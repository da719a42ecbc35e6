#include "shell/opener.h"

#include <utility>

#include "base/channel/channel.h"
#include "base/url/url.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/components.h"

namespace vandrel::shell {

std::shared_ptr<OpenerService> get_opener_service(const App& app) {
  if (!app.core() || app.try_state<OpenerComponentState>() == nullptr) return nullptr;
  return app.backend().opener_service();
}

void open_with_system_handler(const App& app, const std::string& url,
                              std::function<void(Result<void>)> done) {
  // What reaches the system handler is only what a browser would follow itself: never a file,
  // a program or a scheme that some other application claims.
  auto parsed = url::Url::parse(url);
  const std::string_view scheme = parsed ? parsed->scheme() : std::string_view();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    done(fail("the system handler opens only http, https and mailto URLs"));
    return;
  }
  auto service = get_opener_service(app);
  if (!service) {
    done(fail("no system handler opener is available"));
    return;
  }
  service->open(url, std::move(done));
}

Result<void> open_with_system_handler_blocking(const App& app, const std::string& url) {
  if (app.on_ui_thread()) return fail("the system handler is not waited for on the UI thread");
  auto [sender, receiver] = channel::reply_channel<Result<void>>();
  // Shared, so that a request the service drops uncalled closes the channel.
  auto shared_sender = std::make_shared<channel::ReplySender<Result<void>>>(std::move(sender));
  open_with_system_handler(app, url,
                           [shared_sender](Result<void> result) { shared_sender->send(result); });
  shared_sender.reset();
  if (auto result = receiver.receive_blocking()) return *result;
  return fail("the system handler request was dropped");
}

}  // namespace vandrel::shell
