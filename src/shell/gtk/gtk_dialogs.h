#pragma once

#include <memory>

#include "shell/dialogs.h"

namespace vandrel::shell::gtk {

// Message dialogs as GTK message dialogs without a parent window, shown without blocking the
// loop and destroyed after the answer; closing a dialog answers "not OK". Cancel is an OK/Cancel
// dialog's default and has the focus; the texts wrap, long words too. A dialog destroyed
// unanswered (by the exit clean-up) drops its answer.
std::shared_ptr<DialogService> make_gtk_dialog_service();

}  // namespace vandrel::shell::gtk
