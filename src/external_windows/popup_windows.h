#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// How many pop-ups of one application window may wait at once: a sign-in takes one, a page that
// opens the next before the last has gone a few more, and each costs a hidden web view.
inline constexpr size_t kMaxWaitingPopups = 4;
// How many URLs an application window and its pop-ups may hand to the system browser after the
// last press that led to one: a sign-in hands off one, also after an await, three leave room to
// try again, and no page opens the browser over and over by itself.
inline constexpr int kMaxHandoffsWithoutGesture = 3;

// Refusals of what a page asked for beyond those bounds, written at warning level once for each
// run of refusals.
inline constexpr std::string_view kPopupRefused = "external_popup_refused";
inline constexpr std::string_view kBrowserOpenRefused = "external_browser_open_refused";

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

// What the pages of one application window may still hand to the system browser, and whether
// their last refusals were logged; shared by the window's new-window hook and its pop-ups'
// navigation hooks. Main thread only.
struct PageAllowance {
  uint64_t last_gesture = 0;  // the press that the last hand-off with a new gesture came from
  int handoffs_without_gesture = 0;
  bool handoff_refusal_logged = false;
  bool popup_refusal_logged = false;
};

// Whether one more URL of the window may go to the system browser: always when a press that no
// earlier hand-off came from led to it, otherwise kMaxHandoffsWithoutGesture times since the last
// such one. A refusal is logged when it begins a run of them. Main thread.
bool admit_handoff(PageAllowance& allowance, const shell::UserGesture& gesture);

// Captured by an application window's new-window hook.
struct AppWindowHooksContext {
  shell::App app;
  std::string label;  // the window's own
  std::shared_ptr<PageAllowance> allowance = std::make_shared<PageAllowance>();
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
  std::shared_ptr<PageAllowance> allowance = std::make_shared<PageAllowance>();  // its owner's
};

// The new-window hook of application windows: exactly about:blank (or the empty URL, which is
// the same) becomes a pop-up while fewer than kMaxWaitingPopups of the window's wait; http, https
// and mailto go to the system handler within the window's allowance; the rest is refused
// silently. Main thread.
shell::NewWindowAnswer handle_new_window_request(const AppWindowHooksContext& context,
                                                 const url::Url& url,
                                                 const shell::NewWindowFeatures& features);

// A pop-up's navigation hook: about:blank proceeds, the close marker closes the pop-up, the
// first http, https or mailto navigation is handed off within the owner's allowance,
// everything is cancelled. Main thread.
bool handle_popup_navigation(const PopupNavigationContext& context, const url::Url& url,
                             const shell::UserGesture& gesture);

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
