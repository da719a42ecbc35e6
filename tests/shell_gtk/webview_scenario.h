#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "eventually.h"
#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/webview_window.h"
#include "shell/window_core.h"
#include "watchdog.h"

// Web-view tests that drive a running GTK loop from a worker thread and read the widgets back.

namespace vandrel::shell::test {

// Reads something of the GTK window on the UI thread. Worker thread.
template <class T>
T on_ui(const App& app, const std::function<T()>& read) {
  T value{};
  EXPECT_TRUE(app.dispatch_to_ui_thread([&] { value = read(); }).has_value());
  return value;
}

inline gtk::GtkWebviewWindow* native_of(const WebviewWindow& window) {
  return dynamic_cast<gtk::GtkWebviewWindow*>(window.core()->native.get());
}

inline std::string page_title(const App& app, const WebviewWindow& window) {
  return on_ui<std::string>(app, [&] {
    auto* native = native_of(window);
    const char* title =
        native && native->view() ? webkit_web_view_get_title(native->view()) : nullptr;
    return std::string(title ? title : "");
  });
}

// The title of the page in the window `label`, "" while there is none. Worker thread.
inline std::string page_title(const App& app, const std::string& label) {
  return on_ui<std::string>(app, [&] {
    auto core = app.core()->find_window(label);
    auto* native = core && !core->destroyed
                       ? dynamic_cast<gtk::GtkWebviewWindow*>(core->native.get())
                       : nullptr;
    const char* title =
        native && native->view() ? webkit_web_view_get_title(native->view()) : nullptr;
    return std::string(title ? title : "");
  });
}

// Runs `scenario` on a worker thread while the loop runs; the scenario ends the loop.
inline int run_scenario(const App& app, std::function<void()> scenario,
                        int watchdog_seconds = 120) {
  Watchdog watchdog(app, watchdog_seconds);
  std::thread worker;
  auto code = app.run([&](const App&, const RunEvent& event) {
    if (event.kind == RunEventKind::kReady) worker = std::thread(scenario);
  });
  worker.join();
  return code;
}

// Runs `scenario` on a worker thread while the loop runs, then ends the loop, also when the
// scenario stopped at a failed assertion.
inline int run_then_exit(const App& app, const std::function<void(const App&)>& scenario,
                         int watchdog_seconds = 120) {
  return run_scenario(
      app,
      [&] {
        scenario(app);
        app.request_exit(0);
      },
      watchdog_seconds);
}

}  // namespace vandrel::shell::test
