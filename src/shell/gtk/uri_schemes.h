#pragma once

#include <memory>
#include <string>

namespace vandrel::shell::gtk {

class GtkBackend;

// The key of a web view's label on its GObject data, set by whoever creates the web view.
inline constexpr char kWebviewLabelKey[] = "vandrel-webview-label";

// Serves `scheme` on WebKit's default context from now on, through `owner`'s application: as a
// secure scheme that may use CORS, answering with the handler's status, headers and body. A
// scheme stays registered with WebKit for the life of the process; registering it again moves
// it to the new owner. UI thread.
void route_uri_scheme(const std::string& scheme, std::weak_ptr<GtkBackend> owner);

}  // namespace vandrel::shell::gtk
