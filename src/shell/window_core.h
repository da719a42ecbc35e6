#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/crash_reloads.h"
#include "shell/webview_window.h"

namespace vandrel::shell {

struct AppCore;

// One web-view window as the shell keeps it: its attributes and hooks, the backend's native
// window and the listeners of its events. Registered by label in its AppCore from the build
// until it is destroyed; handles may keep it longer. Apart from `label` and `app`, UI thread.
struct WindowCore {
  WindowCore(std::weak_ptr<AppCore> app_in, WindowAttributes attributes_in)
      : label(attributes_in.label), app(std::move(app_in)), attributes(std::move(attributes_in)) {}

  const std::string label;
  const std::weak_ptr<AppCore> app;

  WindowAttributes attributes;  // the hooks are released when the window is gone
  std::unique_ptr<NativeWindow> native;
  bool destroyed = false;
  std::vector<WindowEventListener> listeners;
  // The window-state component's record keeping, told of every size, position or state change.
  std::function<void(WindowCore&)> geometry_listener;
  CrashReloads crash_reloads;
  bool page_close_refused = false;  // its page asked to close it, which was logged

  // What the native window reports. UI thread.
  // The navigation hook's answer for a main-frame navigation to `url` (false: cancel it).
  bool navigation_requested(const std::string& url, const UserGesture& gesture = std::nullopt);
  // The new-window hook's answer; features.opener_label is filled in with this window's label.
  // An empty `url` (window.open() and window.open('') give one) asks for about:blank.
  NewWindowAnswer new_window_requested(const std::string& url, NewWindowFeatures features);
  void page_loaded(const std::string& url, PageLoadEvent event);
  // The load-failed hook's answer (false without one).
  bool page_load_failed(const std::string& url, const std::string& error);
  // Destroyed also unregisters the window and releases its hooks.
  void window_event(WindowEventKind kind);
  void geometry_changed();
  // The web process ended unexpectedly: the page is loaded again, within CrashReloads' limit;
  // past it, the reloads-stopped hook names what to show instead.
  void web_process_crashed();
  // The page called window.close(): true when the window is to close, as a pop-up does in a
  // browser. An application window closes only when the user or the program closes it: its
  // page's request is refused (logged once per window).
  bool page_close_requested();
};

}  // namespace vandrel::shell
