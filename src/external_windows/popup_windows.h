#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "shell/app.h"
#include "shell/webview_window.h"

// Pop-up windows and the hand-off to the system browser: an about:blank request of an
// application window becomes a hidden pop-up that the page can script; the pop-up's first http,
// https or mailto navigation goes to the system's default handler instead of loading.

namespace vandrel::external_windows {

// The logging-facade target of this module's failure texts.
inline constexpr std::string_view kLogTarget = "vandrel_desktop::external_windows";

inline constexpr std::string_view kCloseMarkerUrl = "about:blank#vandrel-close-popup";
inline constexpr std::string_view kPopupTitle = "Open in browser";
inline constexpr std::string_view kBrowserFailureText =
    "The default browser could not be opened. Close this window and try opening the sign-in "
    "page again.";

// Failure texts, written at error level without the error's details.
inline constexpr std::string_view kPopupReservationFailed = "external_popup_reservation_failed";
inline constexpr std::string_view kBrowserOpenFailed = "external_browser_open_failed";
inline constexpr std::string_view kBrowserErrorDisplayFailed =
    "external_browser_error_display_failed";
inline constexpr std::string_view kPopupCloseFailed = "external_popup_close_failed";

// popup_close_script: the pop-up's only initialization script. In a top window on exactly
// about:blank it replaces close() by a navigation to the close marker.
std::string_view popup_close_script();
// The script that puts the failure text into the pop-up's body in place of all it holds.
std::string failure_display_script();

// One per pop-up: true from the moment one of its URLs is handed to the system browser, false
// again only when that hand-off failed. Shared by the pop-up's navigation hook and a running
// hand-off task.
using HandoffFlag = std::shared_ptr<std::atomic<bool>>;

// Captured by an application window's new-window hook.
struct AppWindowHooksContext {
  shell::App app;
  std::string label;  // the window's own
};

// Captured by an application window's event listener.
struct PopupCleanupContext {
  shell::App app;
  std::string prefix;  // "external-popup-", the window's label, "-"
};

// Captured by a pop-up's navigation hook.
struct PopupNavigationContext {
  shell::App app;
  std::string label;  // the pop-up's
  HandoffFlag browser_handoff_started;
};

// The new-window hook of application windows: exactly about:blank becomes a pop-up; http, https
// and mailto go to the system handler; the rest is refused silently. Main thread.
shell::NewWindowAnswer handle_new_window_request(const AppWindowHooksContext& context,
                                                 const url::Url& url,
                                                 const shell::NewWindowFeatures& features);

// A pop-up's navigation hook: about:blank proceeds, the close marker closes the pop-up, the
// first http, https or mailto navigation is handed off, everything is cancelled. Main thread.
bool handle_popup_navigation(const PopupNavigationContext& context, const url::Url& url);

// A pop-up's new-window hook: nothing opens from a pop-up. Main thread.
shell::NewWindowAnswer deny_popup_new_window(const url::Url& url,
                                             const shell::NewWindowFeatures& features);

// An application window's event listener: once it is destroyed its pop-ups are closed. Main
// thread.
void close_popups_on_destroyed(const PopupCleanupContext& context, const shell::WindowEvent& event);

// Starts close_popup_task on the async runtime and returns at once. Any thread.
void spawn_close_popup(shell::App app, std::string label);

// Destroys the pop-up, if it is still there. Async runtime worker.
void close_popup_task(const shell::App& app, const std::string& label);

// Hands `url` to the system browser; on success the pop-up closes, on failure it shows the
// failure text and comes to the front. Async runtime worker.
void open_in_system_browser_task(shell::App app, std::string label, std::string url,
                                 HandoffFlag browser_handoff_started);

}  // namespace vandrel::external_windows
