#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/app.h"

namespace vandrel::shell::gtk {

// The page-side global through which page scripts call IPC commands:
// `window.__VANDREL_IPC__.invoke(command, args)` returns a promise of the reply, rejected with
// the refusal or error text.
inline constexpr char kPageIpcGlobal[] = "__VANDREL_IPC__";

// Gives every top-level page of `view` the invoke function and delivers its calls to `app` as
// calls from the window and web view `label`, checked against the page's URL as the web view
// reports it (never as the page claims it). Call before the first load. UI thread.
void connect_webview_ipc(const App& app, WebKitWebView* view, const std::string& label);

}  // namespace vandrel::shell::gtk
