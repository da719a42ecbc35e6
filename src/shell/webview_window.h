#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/url/url.h"

namespace vandrel::shell {

class App;
class WebviewWindow;
struct WindowCore;

enum class PageLoadEvent { kStarted, kFinished };

enum class WindowEventKind { kFocused, kBlurred, kMoved, kResized, kCloseRequested, kDestroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kDestroyed;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// The user's press that a navigation or new-window request came from, when the engine says a
// gesture led to it: the number of key and button presses the application's windows had had
// by then, all windows counted together, so that every request one press leads to carries the
// same number. None when no gesture led to it.
using UserGesture = std::optional<uint64_t>;

// What a page asked for with its new-window request.
struct NewWindowFeatures {
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> size;
  std::string opener_label;  // the requesting web view; its environment is shared by a pop-up
  UserGesture user_gesture;
};

// The new-window hook's answer: let the web view open its own window, put the new page into a
// given window, or open nothing.
struct NewWindowAnswer {
  enum class Kind { kAllow, kUseWindow, kDeny };
  Kind kind = Kind::kDeny;
  std::shared_ptr<WindowCore> window;  // for kUseWindow

  static NewWindowAnswer allow() { return {Kind::kAllow, nullptr}; }
  static NewWindowAnswer deny() { return {Kind::kDeny, nullptr}; }
  static NewWindowAnswer use_window(const WebviewWindow& window);
};

// Hooks run on the main thread and answer before they return.
// A navigation of the main frame; false cancels it. Sub-frames load what the engine lets them; a
// backend whose engine does not say which frame a navigation is for asks the hook for every one
// and keeps a refusal from applying to a frame whose load cannot reach the network.
using NavigationHook = std::function<bool(const url::Url&, const UserGesture&)>;
using NewWindowHook = std::function<NewWindowAnswer(const url::Url&, const NewWindowFeatures&)>;
using PageLoadHook =
    std::function<void(const WebviewWindow&, const std::string& url, PageLoadEvent)>;
// A main-frame load that failed, with the engine's description of the failure (loads that were
// only cancelled or refused by the navigation hook do not count). True: the hook has dealt with
// it, so the engine shows no error page of its own and the load reports no Finished.
using LoadFailedHook =
    std::function<bool(const WebviewWindow&, const std::string& url, const std::string& error)>;
// The page's web process ended and the platform loads it again no more (its reloads are used
// up): gets the page's URL, answers the page to show instead, or nothing to leave the view
// empty. That page is loaded without giving the view its reloads back.
using ReloadsStoppedHook =
    std::function<std::optional<std::string>(const WebviewWindow&, const std::string& url)>;
using WindowEventListener = std::function<void(const WindowEvent&)>;

// A script for a script world of its own, named `world` (not empty): the world shares the page's
// DOM but none of its JavaScript objects, so nothing the page defines or replaces (globals,
// prototypes) reaches the script, and the page cannot reach the script's.
struct WorldScript {
  std::string world;
  std::string script;

  friend bool operator==(const WorldScript&, const WorldScript&) = default;
};

// The attributes of a web-view window (one native window with one web view, both under one
// label), collected before build_webview_window creates it.
struct WindowAttributes {
  std::string label;
  std::string url;  // the first page, loaded as a full URL
  std::optional<std::string> title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool visible = true;
  bool focused = true;  // take the focus when created
  bool skip_taskbar = false;
  bool devtools = false;
  bool drag_drop_handler = true;                    // false: drops reach the page as its own events
  std::string opener_label;                         // share this web view's environment (pop-ups)
  std::vector<std::string> initialization_scripts;  // main frame, document start, in order
  // Main frame, document start, in order, before those of the page's own world: the listeners
  // they add come before any that the page's world adds.
  std::vector<WorldScript> world_initialization_scripts;
  NavigationHook navigation_hook;
  NewWindowHook new_window_hook;
  PageLoadHook page_load_hook;
  LoadFailedHook load_failed_hook;
  ReloadsStoppedHook reloads_stopped_hook;
};

// new_window_attributes: the platform's defaults for a label and a first page.
WindowAttributes new_window_attributes(std::string label, std::string url);
// add_initialization_script
void add_initialization_script(WindowAttributes& attributes, std::string script);
void add_initialization_script(WindowAttributes& attributes, WorldScript script);

// A cheap handle of a web-view window; copies may go to any thread. Requests from other threads
// are carried to the UI thread and fail once the event loop has ended or the window is gone.
class WebviewWindow {
 public:
  WebviewWindow() = default;
  WebviewWindow(App app, std::shared_ptr<WindowCore> core);

  const std::string& label() const;
  const std::shared_ptr<WindowCore>& core() const { return core_; }

  // evaluate_page_script / send_script_to_webview: runs `script` in the current page without
  // waiting for its result.
  Result<void> evaluate_script(std::string script) const;
  // The same in the script's own world of the current page; a page whose world has no script yet
  // starts with an empty one.
  Result<void> evaluate_script(WorldScript script) const;
  // navigate_webview
  Result<void> navigate(const url::Url& url) const;
  // Loads the current page again as the engine's own reload does, which also asks again for a
  // page whose load failed and starts a new web process for a view whose one ended. Like
  // navigate, it gives the view its crash reloads back.
  Result<void> reload() const;
  // read_webview_url: the web view's current URL.
  Result<std::string> url() const;
  // is_window_focused
  Result<bool> is_focused() const;
  Result<bool> are_developer_tools_open() const;
  Result<void> open_developer_tools() const;
  Result<void> close_developer_tools() const;
  Result<void> show() const;
  Result<void> set_focus() const;
  // Destroys the window without a close-requested step (posted to the event loop).
  Result<void> destroy() const;
  Result<std::string> title() const;
  // Registers a listener of the window's events (posted to the event loop).
  Result<void> on_window_event(WindowEventListener listener) const;

 private:
  App* app_ptr() const;
  std::shared_ptr<App> app_;
  std::shared_ptr<WindowCore> core_;
};

// build_webview_window: creates the window and its web view on the UI thread (waiting for it
// from other threads). A label already in use is an error.
Result<WebviewWindow> build_webview_window(const App& app, WindowAttributes attributes);
// find_webview_window
std::optional<WebviewWindow> find_webview_window(const App& app, const std::string& label);
// list_webview_windows: every web-view window, in no defined order.
std::vector<WebviewWindow> list_webview_windows(const App& app);

}  // namespace vandrel::shell
