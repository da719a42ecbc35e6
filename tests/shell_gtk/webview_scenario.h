#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/webview_window.h"
#include "shell/window_core.h"
#include "eventually.h"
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

// Runs `scenario` on a worker thread while the loop runs; the scenario ends the loop.
inline int run_scenario(const App& app, std::function<void()> scenario) {
  Watchdog watchdog(app, 120);
  std::thread worker;
  auto code = app.run([&](const App&, const RunEvent& event) {
    if (event.kind == RunEventKind::kReady) worker = std::thread(scenario);
  });
  worker.join();
  return code;
}

}  // namespace vandrel::shell::test
