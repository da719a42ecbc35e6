#pragma once

// What the files of GtkWebviewWindow share: its report template and small helpers. UI thread.

#include <memory>
#include <utility>

#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/window_core.h"

namespace vandrel::shell::gtk {

// Logical pixels as GTK's whole ones.
inline int logical(double value) { return static_cast<int>(value + 0.5); }

template <class F>
void GtkWebviewWindow::report(F&& body) {
  std::weak_ptr<WindowCore> weak = core_;
  // Nothing of this object is touched after the body: a Destroyed report may free it.
  backend_.guarded([&body, weak] {
    if (auto core = weak.lock()) body(*core);
  });
}

}  // namespace vandrel::shell::gtk
