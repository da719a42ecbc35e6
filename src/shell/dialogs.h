#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace vandrel::shell {

class App;

enum class MessageDialogKind { kInfo, kError };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageDialogKind kind = MessageDialogKind::kInfo;
  bool ok_cancel = false;                   // false: one OK button
  std::optional<std::string> ok_label;      // empty: the service's default label
  std::optional<std::string> cancel_label;  // empty: the service's default label
};

// Shows message dialogs with no parent window. The backend supplies the implementation.
class DialogService {
 public:
  virtual ~DialogService() = default;
  // UI thread: shows the dialog; `answer` gets true only for the OK button. A dialog that goes
  // away without an answer (the loop ends) drops `answer` uncalled.
  virtual void show(const MessageDialog& dialog, std::function<void(bool)> answer) = 0;
};

// get_dialog_service: the dialog component's service; nullptr before it is initialised.
DialogService* get_dialog_service(const App& app);

// show_message_dialog, posted to the UI thread without waiting; a failure to post is ignored.
void show_message_dialog(const App& app, MessageDialog dialog);

// show_message_dialog from a blocking job: waits for the answer (true only for OK). Empty when
// the dialog cannot be posted or its answer never comes.
std::optional<bool> show_message_dialog_blocking(const App& app, MessageDialog dialog);

}  // namespace vandrel::shell
