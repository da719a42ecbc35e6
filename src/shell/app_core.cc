/*
 * Implements the application core that a backend calls back into on the UI thread. It runs the
 * setup hook once when the loop starts. It sends each page IPC call through the access check and
 * then to the developer-tools toggle, the program's command handler and the components, in that
 * order. It hands every run event to the backend, the components and the program. The window
 * registry and the typed state map each sit behind their own mutex. Window destruction and
 * finish() share flags: once Exit is reported or the clean-up has begun, windows leave silently.
 */
#include "shell/app_core.h"

#include <exception>
#include <utility>

#include "base/panic/panic.h"
#include "shell/backend.h"

namespace vandrel::shell {
namespace {

// How an argument error names a call's whole argument object.
constexpr std::string_view kArgumentsName = "arguments";
constexpr std::string_view kArgumentsNotJson = "invalid IPC message: the arguments are not JSON";

// Names a JSON value's kind for argument errors. Arrays read as "sequence" and objects as "map",
// and every numeric or other kind falls to "number".
const char* json_type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "boolean";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "number";
  }
}

constexpr std::string_view kNoWindowDownload = "no window of the application started it";
constexpr std::string_view kGoneWindowDownload = "its window is gone";
constexpr std::string_view kPopupDownload = "pop-ups download nothing";
constexpr std::string_view kUncoveredDownload = "no capability covers the page that started it";
constexpr std::string_view kDownloadSavedTitle = "Download finished";
constexpr std::string_view kDownloadSavedIn = " was saved in ";

constexpr std::string_view kSetupFailed =
    "Failed to setup app: error encountered during setup hook: ";

// Ready and similar events leave the exit code and detail empty.
RunEvent run_event(RunEventKind kind, std::optional<int> exit_code = {}, std::string detail = {}) {
  RunEvent event;
  event.kind = kind;
  event.exit_code = exit_code;
  event.detail = std::move(detail);
  return event;
}

}  // namespace

AppCore::AppCore(std::shared_ptr<Backend> backend_in, ApplicationContext context_in)
    : backend(std::move(backend_in)), context(std::move(context_in)) {}

// Marked before the hook runs, so a window destroyed from inside the hook already counts toward
// the last-window exit in window_destroyed().
void AppCore::loop_started() {
  setup_ran = true;
  // Taken before the call, so that nothing can run the hook a second time.
  SetupHook hook = std::move(setup_hook);
  setup_hook = nullptr;
  if (hook) {
    App app = handle();
    // A failed hook is fatal: the panic text is the fixed prefix followed by the hook's own error
    // text.
    if (auto done = hook(app); !done) panic::panic(std::string(kSetupFailed) + done.error().text());
  }
  dispatch_run_event(run_event(RunEventKind::kReady));
}

void AppCore::exit_requested(int code) {
  // Listeners hear ExitRequested with the code before the backend is asked to end the loop.
  dispatch_run_event(run_event(RunEventKind::kExitRequested, code));
  backend->request_exit(code);
}

InvokeReply AppCore::invoke(const PageCall& call) {
  // The third member stays empty here; the access check gets the parsed page separately. The
  // labels are moved out of `origin` into the request below, so `origin` must not be read after
  // that.
  CallOrigin origin{std::string(call.window_label), std::string(call.webview_label), {}};
  // The check runs on the raw call, so a refused call's arguments are never parsed.
  if (auto refusal = access->check(call.command, origin, call.page))
    return std::unexpected(*refusal);
  InvokeRequest request{.command = std::string(call.command),
                        .arguments = json::parse_page_json(call.arguments),
                        .window_label = std::move(origin.window_label),
                        .webview_label = std::move(origin.webview_label),
                        .page_url = std::string(call.page_url)};
  // Unparsable text comes back as a discarded value, which is refused before the type check.
  if (request.arguments.is_discarded()) return std::unexpected(std::string(kArgumentsNotJson));
  // Every command takes named arguments; handlers never see anything else.
  if (!request.arguments.is_object()) {
    // For example, arguments "[1]" give "invalid type: sequence, expected a map of named
    // arguments" under the name "arguments".
    return std::unexpected(
        format_argument_error(request.command, kArgumentsName,
                              "invalid type: " + std::string(json_type_name(request.arguments)) +
                                  ", expected a map of named arguments"));
  }
  App app = handle();
  // Whatever a handler throws fails this call alone; a panic stays fatal.
  try {
    // The toggle command is answered first, so neither the program's handler nor a component can
    // take it over. After that, the first handler that returns a reply wins, and an empty result
    // passes the call on.
    if (request.command == kToggleDevtoolsCommand) return toggle_devtools(request.window_label);
    if (command_handler) {
      if (auto reply = command_handler(app, request)) return std::move(*reply);
    }
    for (auto& component : components) {
      if (auto reply = component->handle_command(app, request)) return std::move(*reply);
    }
  } catch (const panic::PanicUnwind&) {
    throw;
  } catch (const std::exception& error) {
    return std::unexpected("command " + request.command + " failed: " + error.what());
  } catch (...) {
    return std::unexpected("command " + request.command + " failed");
  }
  // Reached when no handler replied, including when there are none at all.
  return std::unexpected("command " + request.command + " not found");
}

// Requires a live window with developer tools enabled. It reads the current state and calls the
// opposite action, replying JSON null on success. Native errors become the call's error text.
InvokeReply AppCore::toggle_devtools(const std::string& label) {
  auto window = find_window(label);
  if (!window || window->destroyed || !window->native)
    return std::unexpected("the web-view window \"" + label + "\" is gone");
  if (!window->attributes.devtools)
    return std::unexpected("the developer tools of \"" + label + "\" are disabled");
  auto open = window->native->are_developer_tools_open();
  if (!open) return std::unexpected(open.error().text());
  auto toggled =
      *open ? window->native->close_developer_tools() : window->native->open_developer_tools();
  if (!toggled) return std::unexpected(toggled.error().text());
  return json::Value(nullptr);
}

void AppCore::scheme_request(const std::string& scheme, const SchemeRequest& request,
                             SchemeResponder responder) {
  auto found = scheme_handlers.find(scheme);
  // A missing or empty handler gets a plain-text 404. Either way the responder is consumed on this
  // path.
  if (found == scheme_handlers.end() || !found->second) {
    responder.respond(SchemeResponse{.status = 404,
                                     .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                     .body = "no handler for the scheme " + scheme});
    return;
  }
  found->second(handle(), request, std::move(responder));
}

void AppCore::menu_event(const MenuEvent& event) {
  if (menu_listener) menu_listener(handle(), event);
  // The item's id travels as the run event's detail.
  dispatch_run_event(run_event(RunEventKind::kMenuEvent, std::nullopt, event.id));
}

std::optional<std::string> AppCore::download_requested(const std::string& window_label,
                                                       const std::string& page_url) {
  // Checked in order and the first failure gives the reason; for example, a live pop-up window is
  // refused as a pop-up before coverage is looked at.
  if (window_label.empty()) return std::string(kNoWindowDownload);
  auto window = find_window(window_label);
  if (!window || window->destroyed) return std::string(kGoneWindowDownload);
  if (!window->attributes.opener_label.empty()) return std::string(kPopupDownload);
  // The window label serves as the web-view label too, since each window has one web view.
  if (!access->covers(CallOrigin{window_label, window_label, page_url}))
    return std::string(kUncoveredDownload);
  return std::nullopt;
}

void AppCore::download_ended(const DownloadReport& report) {
  // Only saved downloads notify, and a failed notification is ignored; the listener hears every
  // report.
  if (report.outcome == DownloadOutcome::kSaved) {
    if (auto service = backend->notification_service()) {
      (void)service->show(DesktopNotification{
          .title = std::string(kDownloadSavedTitle),
          .body = report.file_name + std::string(kDownloadSavedIn) + report.folder});
    }
  }
  if (download_listener) download_listener(handle(), report);
}

// The backend first, then the components in registration order, then the program's handler last.
void AppCore::dispatch_run_event(const RunEvent& event) {
  backend->handle_run_event(event);
  App app = handle();
  for (auto& component : components) component->on_run_event(app, event);
  if (run_handler) run_handler(app, event);
}

// Each flag makes its half run once, so a repeated call does nothing. Because exit_reported is set
// first, the window_destroyed() calls below return before announcing anything.
void AppCore::finish(int code) {
  if (!exit_reported) {
    exit_reported = true;
    dispatch_run_event(run_event(RunEventKind::kExit, code));
  }
  if (!cleaned_up) {
    cleaned_up = true;
    // windows() is a snapshot, so unregistering windows inside the loop does not disturb the
    // iteration.
    for (const auto& window : windows()) {
      // The destroy result is ignored; the native window may already have reported Destroyed,
      // leaving `destroyed` set.
      if (window->native) (void)window->native->destroy();
      // A native window that could not report its end still leaves the registry.
      if (!window->destroyed) window_destroyed(*window);
    }
    backend->exit_cleanup();
  }
}

bool AppCore::reserve_window(const std::shared_ptr<WindowCore>& window) {
  std::lock_guard lock(windows_mutex_);
  // emplace never overwrites, so an existing window keeps its label.
  return windows_.emplace(window->label, window).second;
}

std::shared_ptr<WindowCore> AppCore::find_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  // Null when no window has this label.
  return found == windows_.end() ? nullptr : found->second;
}

// Copies the entries under the lock, so callers iterate without holding the mutex.
std::vector<std::shared_ptr<WindowCore>> AppCore::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowCore>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

void AppCore::window_destroyed(WindowCore& window, bool announce) {
  // The flag makes repeated calls no-ops.
  if (window.destroyed) return;
  window.destroyed = true;
  // Kept alive to the end of this call, whoever held the last reference.
  std::shared_ptr<WindowCore> registered;
  bool none_left;
  {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(window.label);
    // Only this very window is erased, so a different window now registered under the same label
    // stays.
    if (found != windows_.end() && found->second.get() == &window) {
      registered = std::move(found->second);
      windows_.erase(found);
    }
    // Read under the same lock as the erase, so it reflects this removal.
    none_left = windows_.empty();
  }
  // The hooks' captures (application handles among them) go with the window.
  auto listeners = std::move(window.listeners);
  window.listeners.clear();
  window.attributes.navigation_hook = nullptr;
  window.attributes.new_window_hook = nullptr;
  window.attributes.page_load_hook = nullptr;
  window.attributes.load_failed_hook = nullptr;
  window.attributes.reloads_stopped_hook = nullptr;
  window.geometry_listener = nullptr;
  // The exit clean-up destroys what is left without telling anyone.
  if (!announce || exit_reported || cleaned_up) return;
  for (auto& listener : listeners) {
    if (listener) listener(WindowEvent{.kind = WindowEventKind::kDestroyed});
  }
  RunEvent event = run_event(RunEventKind::kWindowEvent, std::nullopt, "destroyed");
  event.window_label = window.label;
  dispatch_run_event(event);
  // Happens only once and only after setup: closing the final window then requests an ordinary
  // exit with code 0.
  if (none_left && setup_ran && !exit_for_last_window) {
    exit_for_last_window = true;
    exit_requested(0);
  }
}

// The first value per type is kept; a duplicate returns false and is dropped.
bool AppCore::add_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

// The caller casts the untyped pointer back to the registered type; null when none exists.
void* AppCore::find_state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second.get();
}

}  // namespace vandrel::shell
