/*
 * Implements web-view windows. WindowCore holds a window's attributes, native view and listeners
 * and receives the backend's callbacks, while WebviewWindow is a handle pairing an App with a
 * shared WindowCore. Most handle operations run through on_native on the UI thread and report a
 * gone window once the core is destroyed. destroy and on_window_event are instead posted to the
 * event loop and keep only a weak pointer. Callbacks that run user hooks copy the hook first, then
 * find the core again by label so that the hook gets a live handle.
 */
#include "shell/webview_window.h"

#include <utility>

#include "base/log/log.h"
#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/components.h"
#include "shell/log_targets.h"
#include "shell/window_core.h"
#include "shell/window_state.h"

namespace vandrel::shell {
namespace {

// Logged at most once per window, because page_close_requested sets page_close_refused through
// std::exchange.
constexpr char kPageCloseRefused[] =
    "window.close() from the page refused: an application window closes only when the user or "
    "the program closes it";
constexpr char kWebviewReloaded[] = "webview reloaded";
constexpr char kReloadsStopped[] =
    "webview not reloaded: its web process ended too often; Home or Reload loads it again";
// What window.open() and window.open('') ask for, as the HTML standard reads an empty URL.
constexpr char kBlank[] = "about:blank";

const char* event_detail(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::kFocused:
      return "focused";
    case WindowEventKind::kBlurred:
      return "blurred";
    case WindowEventKind::kMoved:
      return "moved";
    case WindowEventKind::kResized:
      return "resized";
    case WindowEventKind::kCloseRequested:
      return "close-requested";
    case WindowEventKind::kDestroyed:
      return "destroyed";
  }
  // A kind missing from the switch gives an empty detail instead of a null pointer.
  return "";
}

// The empty name stands for the page's own world on both backends.
constexpr char kUnnamedWorld[] = "a script world needs a name";

Error window_gone(const std::string& label) {
  return Error("the web-view window \"" + label + "\" is gone");
}

// Runs `body` on the native window on the UI thread and hands back its result.
template <class T>
Result<T> on_native(const App* app, const std::shared_ptr<WindowCore>& core,
                    std::function<Result<T>(NativeWindow&)> body) {
  // A null app or core fails before anything is dispatched.
  if (app == nullptr || !core) return fail("no web-view window");
  // The result starts as the window-gone error and keeps it when the UI-thread body finds the core
  // destroyed or without a native view.
  Result<T> result = std::unexpected(window_gone(core->label));
  auto dispatched = app->dispatch_to_ui_thread([&] {
    if (!core->destroyed && core->native) result = body(*core->native);
  });
  // The body writes `result` by reference, and its value is returned only when the dispatch
  // reports success.
  if (!dispatched) return std::unexpected(dispatched.error());
  return result;
}

Result<WebviewWindow> build_on_ui_thread(const App& app, WindowAttributes attributes) {
  // The label and world names are checked before anything is reserved, so these refusals leave no
  // state behind.
  if (attributes.label.empty()) return fail("a web-view window needs a label");
  for (const WorldScript& script : attributes.world_initialization_scripts) {
    if (script.world.empty()) return fail(kUnnamedWorld);
  }
  auto core =
      std::make_shared<WindowCore>(std::weak_ptr<AppCore>(app.core()), std::move(attributes));
  // reserve_window fails for a label already in use, and the new core is then dropped without a
  // native view being made.
  if (!app.core()->reserve_window(core))
    return fail("a web-view window labelled \"" + core->label + "\" already exists");
  auto native = app.backend().create_window(app, core);
  if (!native) {
    // The core is reported destroyed before the error is returned, just as after a failed show
    // below.
    app.core()->window_destroyed(*core, false);
    return std::unexpected(native.error());
  }
  core->native = std::move(*native);

  bool visible = core->attributes.visible;
  const auto* settings = app.try_state<WindowStateSettings>();
  // When a window-state keeper tracks this label, it receives the attributes' visibility and its
  // answer replaces it.
  if (settings != nullptr && settings->keeper && settings->tracks(core->label))
    visible = settings->keeper->window_built(*core, visible);
  if (visible) {
    // A failed show reports the core destroyed and destroys the native view, so the window is not
    // left half built under its label.
    if (auto shown = core->native->show(); !shown) {
      app.core()->window_destroyed(*core, false);
      (void)core->native->destroy();
      return std::unexpected(shown.error());
    }
  }
  return WebviewWindow(app, std::move(core));
}

}  // namespace

// Gives false once the window is destroyed or the app is gone.
bool WindowCore::navigation_requested(const std::string& url, const UserGesture& gesture) {
  auto core = app.lock();
  if (destroyed || !core) return false;
  auto parsed = url::Url::parse(url);
  // Without a hook, every navigation is allowed, even to a URL that does not parse. With a hook,
  // an unparsable URL is refused before the hook sees it.
  if (!attributes.navigation_hook) return true;
  if (!parsed) return false;
  return attributes.navigation_hook(*parsed, gesture);
}

NewWindowAnswer WindowCore::new_window_requested(const std::string& url,
                                                 NewWindowFeatures features) {
  if (destroyed || !attributes.new_window_hook) return NewWindowAnswer::deny();
  // An empty URL is read as about:blank, so window.open() reaches the hook as a parsed
  // about:blank.
  auto parsed = url::Url::parse(url.empty() ? kBlank : url);
  if (!parsed) return NewWindowAnswer::deny();
  // The opener's label is set here, overwriting whatever the backend passed in the features.
  features.opener_label = label;
  // A copy: the hook may build windows, and nothing must pull it from under its own call.
  NewWindowHook hook = attributes.new_window_hook;
  NewWindowAnswer answer = hook(*parsed, features);
  // A kUseWindow answer is turned into a deny when it names no window, a destroyed one, or one
  // without a native view.
  if (answer.kind == NewWindowAnswer::Kind::kUseWindow &&
      (!answer.window || answer.window->destroyed || !answer.window->native)) {
    return NewWindowAnswer::deny();
  }
  return answer;
}

void WindowCore::page_loaded(const std::string& url, PageLoadEvent event) {
  auto core = app.lock();
  if (destroyed || !core || !attributes.page_load_hook) return;
  PageLoadHook hook = attributes.page_load_hook;
  App handle(core);
  // The hook runs only when the app's registered window for this label is this very core. A
  // different core under the same label, or none, means this one is no longer current.
  std::shared_ptr<WindowCore> self = core->find_window(label);
  if (self.get() != this) return;
  hook(WebviewWindow(handle, self), url, event);
}

bool WindowCore::page_load_failed(const std::string& url, const std::string& error) {
  auto core = app.lock();
  if (destroyed || !core || !attributes.load_failed_hook) return false;
  LoadFailedHook hook = attributes.load_failed_hook;
  std::shared_ptr<WindowCore> self = core->find_window(label);
  if (self.get() != this) return false;
  return hook(WebviewWindow(App(core), self), url, error);
}

void WindowCore::window_event(WindowEventKind kind) {
  auto core = app.lock();
  if (!core) {
    // With the app gone, only a destroyed event has an effect: it marks the core destroyed. Other
    // kinds are dropped.
    destroyed = destroyed || kind == WindowEventKind::kDestroyed;
    return;
  }
  if (kind == WindowEventKind::kDestroyed) {
    // A destroyed event goes to the AppCore even when `destroyed` is already set, and it reaches
    // neither listeners nor a run event.
    core->window_destroyed(*this);
    return;
  }
  if (destroyed) return;
  // Copied: a listener may register another one.
  auto current = listeners;
  for (auto& listener : current) {
    // Empty listener functions are skipped.
    if (listener) listener(WindowEvent{.kind = kind});
  }
  RunEvent event;
  event.kind = RunEventKind::kWindowEvent;
  event.window_label = label;
  // The run event carries the kind as text, for example kResized as "resized".
  event.detail = event_detail(kind);
  core->dispatch_run_event(event);
}

void WindowCore::geometry_changed() {
  if (destroyed || !geometry_listener) return;
  // Copied, so that the call keeps its own function even if geometry_listener is replaced while it
  // runs.
  auto listener = geometry_listener;
  listener(*this);
}

void WindowCore::web_process_crashed() {
  if (destroyed || !native) return;
  // kReload reloads and returns without calling the hook. kStop logs and falls through to the
  // hook, and kNone falls through without logging. navigate and reload below reset the count.
  switch (crash_reloads.crashed(CrashReloads::Clock::now())) {
    case CrashReloads::Answer::kReload:
      (void)native->reload();
      log::warn(kRuntimeTarget, kWebviewReloaded);
      return;
    case CrashReloads::Answer::kStop:
      log::warn(kRuntimeTarget, kReloadsStopped);
      break;
    case CrashReloads::Answer::kNone:
      break;
  }
  auto core = app.lock();
  if (!core || !attributes.reloads_stopped_hook) return;
  ReloadsStoppedHook hook = attributes.reloads_stopped_hook;
  std::shared_ptr<WindowCore> self = core->find_window(label);
  if (self.get() != this) return;
  // A URL the native view cannot report reaches the hook as an empty text.
  const std::string url = native->url().value_or("");
  std::optional<std::string> instead = hook(WebviewWindow(App(core), self), url);
  // Straight to the native view: the reloads stay used up, so a page that ends its web process
  // again is not reloaded again.
  if (instead && !destroyed && native) (void)native->navigate(*instead);
}

bool WindowCore::page_close_requested() {
  if (destroyed) return false;
  // A page opened by another window, which has an opener label, may close itself. Every other
  // window refuses, warning only on the first refusal.
  if (!attributes.opener_label.empty()) return true;
  if (!std::exchange(page_close_refused, true)) log::warn(kRuntimeTarget, kPageCloseRefused);
  return false;
}

NewWindowAnswer NewWindowAnswer::use_window(const WebviewWindow& window) {
  return {Kind::kUseWindow, window.core()};
}

WindowAttributes new_window_attributes(std::string label, std::string url) {
  WindowAttributes attributes;
  attributes.label = std::move(label);
  attributes.url = std::move(url);
  return attributes;
}

void add_initialization_script(WindowAttributes& attributes, std::string script) {
  attributes.initialization_scripts.push_back(std::move(script));
}

void add_initialization_script(WindowAttributes& attributes, WorldScript script) {
  attributes.world_initialization_scripts.push_back(std::move(script));
}

// The App is moved into a shared pointer, so copies of this handle share one App.
WebviewWindow::WebviewWindow(App app, std::shared_ptr<WindowCore> core)
    : app_(std::make_shared<App>(std::move(app))), core_(std::move(core)) {}

App* WebviewWindow::app_ptr() const { return app_ ? app_.get() : nullptr; }

const std::string& WebviewWindow::label() const {
  // A handle without a core returns a static empty string, so the reference returned outlives the
  // call in both cases.
  static const std::string kNone;
  return core_ ? core_->label : kNone;
}

Result<void> WebviewWindow::evaluate_script(std::string script) const {
  // The empty world name means the page's own world, which this overload targets. The WorldScript
  // overload refuses an empty name.
  return on_native<void>(app_ptr(), core_,
                         [&](NativeWindow& native) { return native.evaluate_script(script, ""); });
}

Result<void> WebviewWindow::evaluate_script(WorldScript script) const {
  if (script.world.empty()) return fail(kUnnamedWorld);
  return on_native<void>(app_ptr(), core_, [&](NativeWindow& native) {
    return native.evaluate_script(script.script, script.world);
  });
}

Result<void> WebviewWindow::navigate(const url::Url& url) const {
  return on_native<void>(app_ptr(), core_, [&](NativeWindow& native) {
    // Navigating resets the crash reload count, so the newly requested page gets its full number
    // of reloads again; the same holds for reload below.
    core_->crash_reloads.reset();
    return native.navigate(url.href());
  });
}

Result<void> WebviewWindow::reload() const {
  return on_native<void>(app_ptr(), core_, [&](NativeWindow& native) {
    core_->crash_reloads.reset();
    return native.reload();
  });
}

Result<std::string> WebviewWindow::url() const {
  return on_native<std::string>(app_ptr(), core_,
                                [](NativeWindow& native) { return native.url(); });
}

Result<bool> WebviewWindow::is_focused() const {
  return on_native<bool>(app_ptr(), core_,
                         [](NativeWindow& native) { return native.is_focused(); });
}

Result<bool> WebviewWindow::are_developer_tools_open() const {
  return on_native<bool>(app_ptr(), core_,
                         [](NativeWindow& native) { return native.are_developer_tools_open(); });
}

Result<void> WebviewWindow::open_developer_tools() const {
  return on_native<void>(app_ptr(), core_,
                         [](NativeWindow& native) { return native.open_developer_tools(); });
}

Result<void> WebviewWindow::close_developer_tools() const {
  return on_native<void>(app_ptr(), core_,
                         [](NativeWindow& native) { return native.close_developer_tools(); });
}

Result<void> WebviewWindow::show() const {
  return on_native<void>(app_ptr(), core_, [](NativeWindow& native) { return native.show(); });
}

Result<void> WebviewWindow::set_focus() const {
  return on_native<void>(app_ptr(), core_, [](NativeWindow& native) { return native.set_focus(); });
}

Result<std::string> WebviewWindow::title() const {
  return on_native<std::string>(app_ptr(), core_,
                                [](NativeWindow& native) { return native.title(); });
}

Result<void> WebviewWindow::destroy() const {
  const App* app = app_ptr();
  if (app == nullptr || !core_) return fail("no web-view window");
  std::weak_ptr<WindowCore> weak = core_;
  // Posted even on the UI thread: a hook that destroys its own window must not pull the web
  // view from under the engine's call.
  bool posted = app->post_to_event_loop([weak] {
    auto core = weak.lock();
    if (core && !core->destroyed && core->native) (void)core->native->destroy();
  });
  if (!posted) return fail("the event loop has ended");
  return {};
}

Result<void> WebviewWindow::on_window_event(WindowEventListener listener) const {
  const App* app = app_ptr();
  if (app == nullptr || !core_) return fail("no web-view window");
  std::weak_ptr<WindowCore> weak = core_;
  // The listener is added only when the posted task runs, so events before then do not reach it,
  // and a destroyed core never gets it.
  bool posted = app->post_to_event_loop([weak, listener = std::move(listener)]() mutable {
    auto core = weak.lock();
    if (core && !core->destroyed) core->listeners.push_back(std::move(listener));
  });
  if (!posted) return fail("the event loop has ended");
  return {};
}

Result<WebviewWindow> build_webview_window(const App& app, WindowAttributes attributes) {
  if (!app.core()) return fail("the application does not exist");
  // The result keeps this error unless the dispatched body assigns it.
  Result<WebviewWindow> result = fail("the web-view window was not built");
  auto dispatched =
      app.dispatch_to_ui_thread([&] { result = build_on_ui_thread(app, std::move(attributes)); });
  if (!dispatched) return std::unexpected(dispatched.error());
  return result;
}

std::optional<WebviewWindow> find_webview_window(const App& app, const std::string& label) {
  if (!app.core()) return std::nullopt;
  // Only registered cores are found; the handle shares its core with every other handle to the
  // same window.
  auto core = app.core()->find_window(label);
  if (!core) return std::nullopt;
  return WebviewWindow(app, std::move(core));
}

std::vector<WebviewWindow> list_webview_windows(const App& app) {
  std::vector<WebviewWindow> all;
  if (!app.core()) return all;
  // Each core is moved from the returned list into its own handle, and all the handles share the
  // given App.
  for (auto& core : app.core()->windows()) all.emplace_back(app, std::move(core));
  return all;
}

}  // namespace vandrel::shell
