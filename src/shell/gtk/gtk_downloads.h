#pragma once

#include <webkit2/webkit2.h>

#include <memory>

namespace vandrel::shell::gtk {

class GtkBackend;

// Takes every download of `context`'s web views over from the engine, whose own choice of
// destination replaces and deletes the user's files: the application of `backend` decides which
// may go on (DownloadJob), the shell picks the file, and the application hears how each ended.
// The latest backend given is the one that hears; without one, downloads are refused. UI thread.
void take_over_downloads(WebKitWebContext* context, std::weak_ptr<GtkBackend> backend);

}  // namespace vandrel::shell::gtk
