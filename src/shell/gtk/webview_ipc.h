#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "shell/access_control.h"
#include "shell/gtk/web_extension/page_ipc_protocol.h"
#include "shell/webview_window.h"

namespace vandrel::shell::gtk {

class GtkBackend;

// The page-side global through which application pages call IPC commands:
// `window.__VANDREL_IPC__.invoke(command, args)` returns a promise of the reply, rejected with
// the refusal or error text.
inline constexpr const char* kPageIpcGlobal = page_ipc::kGlobalName;

// Writes the embedded web-process extension to a private folder named by its content hash
// (under $XDG_RUNTIME_DIR, else the user's cache folder; 0700, written atomically, reused only
// when its content matches) and has `context` load it into every web process, with the build id
// and the registered application pages as its initialization data. Where that folder cannot be
// ours (someone made it first, it is a link or open to others), a fresh folder of this process's
// own takes its place (there, else in the temporary folder; removed at the exit clean-up). An
// error only when no folder at all can be made or written. Main thread, before `context` starts
// a web process; once it has succeeded, later calls do nothing.
Result<void> install_page_ipc(WebKitWebContext* context);

// The folder the extension was written to; empty before install_page_ipc. Main thread.
const std::string& page_ipc_folder();

// Whether install_page_ipc has succeeded: without the extension no page has IPC or page scripts,
// and nothing keeps a pop-up's page from loading remote content. Main thread.
bool page_ipc_installed();

// At the exit clean-up: a fresh folder made for this process goes, and the extension counts as
// not installed from then on. Main thread.
void remove_fresh_page_ipc_folder();

// Makes `view` a page of the window and web view `label` and delivers its calls to `backend`'s
// application. An application page gets `scripts` in its main frame, before the page's own
// scripts, and the IPC global in each document among the pages that `access` covers in the
// window (IpcPages); any other page (a pop-up) gets only `scripts`. `world_scripts` run in their
// worlds just before `scripts`. Calls are served only for the page's current document and checked
// against its URL. The extension is told on the page's own channel, so a load asked for after
// this call reaches the page after it; a web process that starts later for the page (after a
// crash) is told when it starts. Before the view's first load. Main thread.
void connect_webview_ipc(const std::shared_ptr<GtkBackend>& backend, WebKitWebView* view,
                         const std::string& label, bool application,
                         const std::vector<std::string>& scripts,
                         const std::vector<WorldScript>& world_scripts, const AccessControl& access);

// The capabilities changed: every page hears of its IPC pages anew, for the documents that begin
// afterwards. Main thread.
void refresh_ipc_pages(const AccessControl& access);

}  // namespace vandrel::shell::gtk
