#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "shell/access_control.h"
#include "shell/application_context.h"
#include "shell/downloads.h"

namespace vandrel::shell {

class App;
class Backend;
struct AppCore;

// Run events the event loop reports, each after the platform's own handling.
enum class RunEventKind {
  kReady,          // once, when the loop has started (the setup hook has run)
  kExitRequested,  // the loop is asked to end (last window closed, Quit, SIGINT/SIGTERM)
  kExit,           // once, when the loop has ended
  kWindowEvent,    // a window or web view event
  kMenuEvent,      // a menu activation (after the menu-event listener ran)
};

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  std::string window_label;  // for window events
  std::string detail;        // what happened ("destroyed", menu item id, ...)
  std::optional<int> exit_code;
};

struct MenuEvent {
  std::string id;
};

// The web view's own command that opens its developer tools, or closes them when open.
inline constexpr std::string_view kToggleDevtoolsCommand =
    "plugin:webview|internal_toggle_devtools";

// One IPC call from a page script: the command, its argument object and where it comes from
// (the window and web view that received it and the URL of the document that made it).
struct InvokeRequest {
  std::string command;
  json::Value arguments;  // the argument object
  std::string window_label;
  std::string webview_label;
  std::string page_url;
};

// The answer to a call from a page that has no IPC: a pop-up, or no window of the shell's.
inline constexpr std::string_view kNoPageIpc = "IPC is not available on this page";

// The reply to a page's call: a JSON value, or the text that rejects the page's promise.
using InvokeReply = std::expected<json::Value, std::string>;

// The IPC command handler: empty when it does not serve the command. Main thread.
using CommandHandler = std::function<std::optional<InvokeReply>(const App&, const InvokeRequest&)>;

// A request on a custom URI scheme and the one answer it gets.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string webview_label;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// Answers one scheme request; the first respond() counts, later ones are ignored.
class SchemeResponder {
 public:
  explicit SchemeResponder(std::function<void(SchemeResponse)> send) : send_(std::move(send)) {}
  void respond(SchemeResponse response) {
    if (!send_) return;
    auto send = std::move(send_);
    send_ = nullptr;
    send(std::move(response));
  }

 private:
  std::function<void(SchemeResponse)> send_;
};

using SchemeHandler = std::function<void(const App&, const SchemeRequest&, SchemeResponder)>;

// The setup hook: runs once on the main thread at Ready; an error is fatal.
using SetupHook = std::function<Result<void>(App&)>;
using MenuEventListener = std::function<void(const App&, const MenuEvent&)>;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;

// A shell component (opener, notifications, dialogs, updater, window state): built with its
// settings, initialised in registration order when the application is built.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> initialize(App& app) = 0;
  // Called on the main thread for every run event, after the platform's handling.
  virtual void on_run_event(App&, const RunEvent&) {}
  // Serves the component's own IPC commands after the access check admitted the call; empty
  // when the command is not the component's. Main thread.
  virtual std::optional<InvokeReply> handle_command(App&, const InvokeRequest&) {
    return std::nullopt;
  }
};

// Collects what the application is built with. Main thread only.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Stores a value of type T as managed state; a second value of the same type is not stored.
  template <class T>
  Builder& manage(T value) {
    add_state(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& register_custom_protocol(std::string scheme, SchemeHandler handler);
  Builder& register_shell_plugin(std::unique_ptr<Component> component);
  Builder& setup(SetupHook hook);
  Builder& on_menu_event(MenuEventListener listener);
  // Hears what became of every download a page started.
  Builder& on_download(DownloadListener listener);

  // build_application: creates the application on `backend`, initialises the components in
  // registration order and stops at the first that fails.
  Result<App> build(std::shared_ptr<Backend> backend, ApplicationContext context);

 private:
  void add_state(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The application handle: cheap to copy, usable from any thread; operations that must run on
// the UI thread say so and fail once the event loop has ended.
class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // register_managed_state: false when a value of type T is already stored.
  template <class T>
  bool manage(T value) const {
    return add_state(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  // get_managed_state: the stored value, or nullptr.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(std::type_index(typeid(T))));
  }

  const ApplicationContext& context() const;
  const PackageIdentity& package_info() const;

  // resolve_access_control for a runtime capability: merged at once. A capability that cannot
  // be resolved (an unknown permission, a malformed pattern) stops the process with a panic.
  void add_capability(const Capability& capability) const;
  const AccessControl& access_control() const;

  // post_to_event_loop: runs `job` on the UI thread later; false when the loop has ended.
  bool post_to_event_loop(std::function<void()> job) const;
  // dispatch_to_ui_thread: runs `job` on the UI thread and waits until it ran; at once when
  // called on the UI thread. An error when the loop has ended or ends before the job ran.
  Result<void> dispatch_to_ui_thread(std::function<void()> job) const;
  bool on_ui_thread() const;

  // Asks the event loop to end with `code` (an ordinary exit: Exit runs).
  void request_exit(int code) const;

  // Runs the exit clean-up and starts the program again with the same arguments. Never returns.
  // On the UI thread it does so at once (Exit is reported first if it was not yet); from another
  // thread it ends the loop as an ordinary exit and the calling thread waits for the process to
  // be replaced.
  [[noreturn]] void restart_application() const;

  // run_event_loop: runs the loop on the calling (main) thread; returns the loop's exit code
  // after Exit was handled and the exit clean-up ran.
  int run(RunEventHandler handler) const;

  Backend& backend() const;
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool add_state(std::type_index type, std::shared_ptr<void> value) const;
  void* find_state(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// The text of a shell error as the program's messages show it.
inline const std::string& format_shell_error(const Error& error) { return error.text(); }

// The rejection text of a call whose argument could not be read: names the argument, the
// command and the JSON reader's message.
std::string format_argument_error(std::string_view command, std::string_view argument,
                                  std::string_view reader_message);

}  // namespace vandrel::shell
