#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"
#include "shell/app.h"
#include "shell/application_context.h"
#include "shell/dialogs.h"
#include "shell/downloads.h"
#include "shell/notifications.h"
#include "shell/opener.h"
#include "shell/webview_window.h"

namespace vandrel::shell {

// One IPC call as a web view delivers it, with its arguments still the page's JSON text: the
// access check decides from the command, the labels and the document alone, so a refused call
// costs no parse and no copy of what it carries.
struct PageCall {
  std::string_view command;
  std::string_view arguments;  // the argument object, as JSON text
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;       // the document that made the call
  const url::Url* page = nullptr;  // that URL parsed; null when it is no URL
};

// What a backend reports to the application it runs. Every call comes on the UI thread, from
// inside Backend::run() (the test backend's delivery helpers may also call it outside the loop).
class BackendHost {
 public:
  virtual ~BackendHost() = default;

  // The loop has started; the first thing it runs. Ready.
  virtual void loop_started() = 0;
  // An ordinary exit was asked for (SIGINT, SIGTERM, the last window closed): the application
  // reports ExitRequested and then ends the loop with `code`.
  virtual void exit_requested(int code) = 0;
  // An IPC call from a page script: the access check, then the arguments are read and the
  // command handler runs.
  virtual InvokeReply invoke(const PageCall& call) = 0;
  // A request on one of the schemes passed to Backend::register_scheme.
  virtual void scheme_request(const std::string& scheme, const SchemeRequest& request,
                              SchemeResponder responder) = 0;
  // A menu item was activated.
  virtual void menu_event(const MenuEvent& event) = 0;
  // A page of the window `window_label` (empty: of no window of the application's) whose
  // document is at `page_url` started a download: empty when it may go on, else why not.
  virtual std::optional<std::string> download_requested(const std::string& window_label,
                                                        const std::string& page_url) = 0;
  // What became of a download, the refused ones included; once per download.
  virtual void download_ended(const DownloadReport& report) = 0;
};

// A window's size, position and flags as the window-state component saves them; sizes and
// positions in logical pixels, the size being the window's own (menu bar included).
struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x = std::nullopt;  // empty where the display server gives no position
  std::optional<int> y = std::nullopt;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// A backend's native window with its one web view, made by Backend::create_window and owned by
// its WindowCore. Every call comes on the UI thread; after the native window is gone (destroyed
// by the user, the program or the exit clean-up) the requests fail.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // In the script world named `world`, the page's own for "". The result is dropped.
  virtual Result<void> evaluate_script(const std::string& script, const std::string& world) = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> reload() = 0;
  virtual Result<std::string> url() const = 0;
  virtual Result<std::string> title() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> are_developer_tools_open() const = 0;
  virtual Result<void> open_developer_tools() = 0;
  virtual Result<void> close_developer_tools() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  // Without a close-requested step; the window reports Destroyed to its core.
  virtual Result<void> destroy() = 0;

  virtual WindowGeometry geometry() const = 0;
  // Before the window is first shown: size, position and flags (not the visibility, which the
  // caller applies by showing the window or not).
  virtual void apply_geometry(const WindowGeometry& geometry) = 0;
};

// The platform primitives an application runs on: the GTK backend (src/shell/gtk) and the
// in-memory test backend (src/shell/testing). The thread that creates a backend is its UI thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // The message-dialog service of this platform (the GTK backend sets its own; tests set a
  // scripted one); nullptr where there is none. Any thread.
  std::shared_ptr<DialogService> dialog_service() const {
    std::lock_guard lock(services_mutex_);
    return dialog_service_;
  }
  void set_dialog_service(std::shared_ptr<DialogService> service) {
    std::lock_guard lock(services_mutex_);
    dialog_service_ = std::move(service);
  }

  // The system-browser opener of this platform (the GTK backend sets its own; tests set a
  // recording one); nullptr where there is none. Any thread.
  std::shared_ptr<OpenerService> opener_service() const {
    std::lock_guard lock(services_mutex_);
    return opener_service_;
  }
  void set_opener_service(std::shared_ptr<OpenerService> service) {
    std::lock_guard lock(services_mutex_);
    opener_service_ = std::move(service);
  }

  // The desktop-notification service (the GTK backend's sends to the session's notification
  // server; tests set a recording one); nullptr where there is none. Any thread.
  std::shared_ptr<NotificationService> notification_service() const {
    std::lock_guard lock(services_mutex_);
    return notification_service_;
  }
  void set_notification_service(std::shared_ptr<NotificationService> service) {
    std::lock_guard lock(services_mutex_);
    notification_service_ = std::move(service);
  }

  // Connects the application that this backend serves; one at a time. UI thread.
  virtual Result<void> attach(std::weak_ptr<BackendHost> host) = 0;

  // Runs the event loop on the calling (UI) thread until an exit is requested, once per backend.
  // The host's loop_started() runs first, before any posted job. A panic raised inside the loop
  // leaves it at once and is rethrown here after the loop has been left. Returns the exit code
  // (0 unless request_exit named another).
  virtual int run() = 0;

  // Queues `job` to run on the UI thread inside the loop, in posting order. Jobs posted before
  // run() wait for the loop. False once the loop has ended; jobs still queued when it ends are
  // dropped without running. Any thread.
  virtual bool post(std::function<void()> job) = 0;

  virtual bool is_ui_thread() const = 0;

  // Ends the loop with `code` once the current job or callback has returned; later jobs do not
  // run. Before run() it makes the loop end right after Ready. Any thread.
  virtual void request_exit(int code) = 0;

  // The platform's own handling of a run event, before the components and the program see it.
  // UI thread.
  virtual void handle_run_event(const RunEvent&) {}

  // The exit clean-up after Exit was handled: windows, web views and the like. UI thread.
  virtual void exit_cleanup() {}

  // A capability was merged into `access`: what the backend derived from it for its pages (which
  // documents get the IPC global) follows. UI thread.
  virtual void access_changed(const AccessControl&) {}

  // Starts the program again with the same arguments in place of this process. UI thread,
  // after the exit clean-up.
  [[noreturn]] virtual void restart() = 0;

  // Routes requests on `scheme` to the host; the scheme's pages are served as secure and may use
  // CORS. UI thread, before run().
  virtual Result<void> register_scheme(const std::string& scheme) = 0;

  // The platform's large icon size in pixels, for the default window icon. Any thread, also
  // before an application exists.
  virtual int large_icon_size() const = 0;

  // Decodes a PNG file into straight RGBA rows. Any thread, also before an application exists.
  virtual Result<RgbaImage> decode_png(std::string_view bytes) const = 0;

  // Like post(), but not before `delay` has passed; the test backend runs it as an ordinary
  // posted job. Any thread.
  virtual bool post_delayed(std::function<void()> job, std::chrono::milliseconds delay) = 0;

  // Creates `window`'s native window and web view from its attributes, hidden; the native
  // window reports its hooks and events to `window` (see WindowCore). The label is unique by
  // then. UI thread.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(
      const App& app, const std::shared_ptr<WindowCore>& window) = 0;

 private:
  mutable std::mutex services_mutex_;
  std::shared_ptr<DialogService> dialog_service_;
  std::shared_ptr<OpenerService> opener_service_;
  std::shared_ptr<NotificationService> notification_service_;
};

}  // namespace vandrel::shell
