#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.h"
#include "shell/menu.h"

namespace vandrel::shell::gtk {

// Renders `menu` as a new menu bar (shown, not yet packed) for one window: custom items report
// their ids to the application's menu-event listener and follow every change of the model;
// predefined entries act on `window` and `view` (either may be null: the entries that need it
// then do nothing). Accelerators are bound in `accel_group`, which is added to `window` when it
// is not yet; with a null group the window gets a new one. The keys that a page gets first, as
// in a browser (the editing entries' and full screen's), go to `page_keys` instead when it is
// given: a group that is never added to the window, which activates it only for a key that the
// page and the web engine left (see activate_page_key). Every window renders its own bar from
// the one model; a bar's widgets stop following the model when they are destroyed. UI thread,
// on an application of the GTK backend.
GtkWidget* render_menu_bar(const App& app, const Menu& menu, GtkWindow* window, WebKitWebView* view,
                           GtkAccelGroup* accel_group, GtkAccelGroup* page_keys = nullptr);

// Whether `event` is one of the keys bound in `page_keys`.
bool is_page_key(GtkAccelGroup* page_keys, const GdkEventKey* event);
// Activates the entry that `page_keys` binds to `event`'s key, as `window`'s accelerator; false
// when none takes it (no such key, or a disabled entry).
bool activate_page_key(GtkAccelGroup* page_keys, GtkWindow* window, const GdkEventKey* event);

}  // namespace vandrel::shell::gtk
