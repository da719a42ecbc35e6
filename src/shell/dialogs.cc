#include "shell/dialogs.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/channel/channel.h"
#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/backend.h"

namespace vandrel::shell {
namespace {

// How often a waiter looks whether the loop is still there: a dialog left open when the loop
// ends may never drop its answer.
constexpr auto kLoopCheckPeriod = std::chrono::milliseconds(200);

// Posts `dialog` to the UI thread, where the service current then shows it. The service does
// not exist yet when the job runs before it was set: the answer is then dropped.
bool post_dialog(const App& app, MessageDialog dialog, std::function<void(bool)> answer) {
  std::weak_ptr<AppCore> weak = app.core();
  return app.post_to_event_loop(
      [weak, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        auto core = weak.lock();
        if (!core) return;
        if (auto service = core->backend->dialog_service())
          service->show(dialog, std::move(answer));
      });
}

}  // namespace

DialogService* get_dialog_service(const App& app) { return app.backend().dialog_service().get(); }

void show_message_dialog(const App& app, MessageDialog dialog) {
  // Nobody waits for the answer, and a dialog that cannot be posted is not shown.
  (void)post_dialog(app, std::move(dialog), [](bool) {});
}

std::optional<bool> show_message_dialog_blocking(const App& app, MessageDialog dialog) {
  // The answer can only come from the loop that this thread would block.
  if (app.on_ui_thread()) return std::nullopt;
  auto [sender, receiver] = channel::reply_channel<bool>();
  // Shared, so that the answer closes the channel when the service drops it uncalled.
  auto shared_sender = std::make_shared<channel::ReplySender<bool>>(std::move(sender));
  const bool posted =
      post_dialog(app, std::move(dialog), [shared_sender](bool ok) { shared_sender->send(ok); });
  shared_sender.reset();
  if (!posted) return std::nullopt;
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + kLoopCheckPeriod;
    if (auto answer = receiver.receive_with_deadline(deadline)) return answer;
    // Back before the deadline: the answer was dropped.
    if (std::chrono::steady_clock::now() < deadline) return std::nullopt;
    if (!app.post_to_event_loop([] {})) return receiver.receive_with_deadline(deadline);
  }
}

}  // namespace vandrel::shell
