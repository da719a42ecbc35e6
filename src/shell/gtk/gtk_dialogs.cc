#include "shell/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/panic/panic.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kOkLabel[] = "OK";
constexpr char kCancelLabel[] = "Cancel";

// Lives as long as the dialog's response handler: a dialog destroyed unanswered drops `answer`.
struct PendingAnswer {
  std::function<void(bool)> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  auto answer = std::exchange(pending->answer, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!answer) return;
  const bool ok = response == GTK_RESPONSE_OK;
  // No exception may unwind through GTK's frames; the panic hook has already reported a panic.
  panic::catch_panic([&] { answer(ok); });
}

GtkWidget* add_button(GtkDialog* dialog, const std::optional<std::string>& label,
                      const char* default_label, gint response) {
  // Not gtk_dialog_add_button: that reads "_" as a mnemonic marker.
  GtkWidget* button = gtk_button_new_with_label(label ? label->c_str() : default_label);
  gtk_widget_set_can_default(button, TRUE);
  gtk_dialog_add_action_widget(dialog, button, response);
  gtk_widget_show(button);
  return button;
}

// The texts may hold words longer than a line (a version of 256 bytes): without breaks inside
// words such a word would widen the dialog past the screen.
void wrap_anywhere(GtkMessageDialog* dialog) {
  GList* labels =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
  for (GList* it = labels; it != nullptr; it = it->next) {
    if (!GTK_IS_LABEL(it->data)) continue;
    gtk_label_set_line_wrap(GTK_LABEL(it->data), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(it->data), PANGO_WRAP_WORD_CHAR);
  }
  g_list_free(labels);
}

class GtkDialogService final : public DialogService {
 public:
  void show(const MessageDialog& dialog, std::function<void(bool)> answer) override {
    const GtkMessageType type =
        dialog.kind == MessageDialogKind::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, type, GTK_BUTTONS_NONE,
                                               "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    wrap_anywhere(GTK_MESSAGE_DIALOG(widget));
    GtkDialog* box = GTK_DIALOG(widget);
    GtkWidget* cancel = nullptr;
    if (dialog.ok_cancel)
      cancel = add_button(box, dialog.cancel_label, kCancelLabel, GTK_RESPONSE_CANCEL);
    GtkWidget* ok = add_button(box, dialog.ok_label, kOkLabel, GTK_RESPONSE_OK);
    // A question may come unasked while the user types into a page: Return and Space then answer
    // Cancel, and going ahead takes a deliberate move to OK or a click. A lone OK takes them.
    GtkWidget* chosen = cancel != nullptr ? cancel : ok;
    gtk_dialog_set_default_response(box, cancel != nullptr ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    gtk_widget_grab_focus(chosen);
    g_signal_connect_data(
        widget, "response", G_CALLBACK(on_response), new PendingAnswer{std::move(answer)},
        [](gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); },
        GConnectFlags{});
    gtk_widget_show(widget);
  }
};

}  // namespace

std::shared_ptr<DialogService> make_gtk_dialog_service() {
  return std::make_shared<GtkDialogService>();
}

}  // namespace vandrel::shell::gtk
