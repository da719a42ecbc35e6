/*
 * Turns an application window's about:blank new-window requests into hidden, scriptable pop-ups
 * and sends http, https and mailto URLs to the system handler. Each pop-up gets a navigation hook
 * that holds a fresh hand-off flag and the window's shared PageAllowance. Both that hook and the
 * window's own hook go through admit_handoff before any hand-off. Pop-up hand-offs and closing run
 * as background tasks, which close the pop-up on success or show failure_display_script on
 * failure. close_popups_on_destroyed closes the pop-ups a destroyed window leaves behind.
 */
#include "external_windows/popup_windows.h"

#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "main/window_labels.h"
#include "popup_assets.h"
#include "shell/opener.h"

namespace vandrel::external_windows {
namespace {

constexpr std::string_view kBlank = "about:blank";
constexpr std::string_view kFailureDisplayStart = "document.body.textContent = ";

// The scheme is compared exactly; any other scheme is neither loaded nor handed off.
bool hands_off(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void log_failure(std::string_view text) { log::error(kLogTarget, text); }

// Logs `text` unless the refusal before this one was logged already.
void log_refusal(bool& logged, std::string_view text) {
  // exchange returns the old flag, so only the first refusal of a run is written.
  if (std::exchange(logged, true)) return;
  log::warn(kLogTarget, text);
}

// Counts the open windows whose labels carry this window's pop-up prefix; the one about to be
// built is not yet among them.
size_t waiting_popups(const AppWindowHooksContext& context) {
  const std::string prefix = desktop::AppWindowLabel::popup_prefix(context.label);
  size_t waiting = 0;
  for (const auto& window : shell::list_webview_windows(context.app)) {
    if (window.label().starts_with(prefix)) ++waiting;
  }
  return waiting;
}

}  // namespace

bool admit_handoff(PageAllowance& allowance, const shell::UserGesture& gesture) {
  // With a limit of 3, a press newer than any used admits and resets the count. After that, three
  // hand-offs without one are admitted, the fourth is refused and logged, and the fifth is refused
  // silently. A gesture equal to last_gesture is not new.
  if (gesture && *gesture > allowance.last_gesture) {
    allowance.last_gesture = *gesture;
    allowance.handoffs_without_gesture = 0;
  } else if (allowance.handoffs_without_gesture < kMaxHandoffsWithoutGesture) {
    ++allowance.handoffs_without_gesture;
  } else {
    log_refusal(allowance.handoff_refusal_logged, kBrowserOpenRefused);
    return false;
  }
  // Any admission ends a run of refusals, so the next refusal is logged again.
  allowance.handoff_refusal_logged = false;
  return true;
}

std::string_view popup_close_script() { return assets::popup_close_js; }

std::string failure_display_script() {
  // The text is written as a JSON string, which the script then uses as a quoted string literal.
  return std::string(kFailureDisplayStart) + json::write_json_string(kBrowserFailureText) + ";";
}

shell::NewWindowAnswer handle_new_window_request(const AppWindowHooksContext& context,
                                                 const url::Url& url,
                                                 const shell::NewWindowFeatures& features) {
  if (url.href() == kBlank) {
    // With 4 pop-ups waiting, a fifth request is denied; closing one frees a place.
    if (waiting_popups(context) >= kMaxWaitingPopups) {
      log_refusal(context.allowance->popup_refusal_logged, kPopupRefused);
      return shell::NewWindowAnswer::deny();
    }
    context.allowance->popup_refusal_logged = false;
    // Taken before the build, so that a failed build uses its number up.
    const std::string label =
        desktop::AppWindowLabel::popup(context.label, desktop::next_popup_number());
    shell::WindowAttributes attributes = shell::new_window_attributes(label, url.href());
    attributes.position = features.position;
    attributes.inner_size = features.size;
    attributes.opener_label = features.opener_label;
    attributes.title = std::string(kPopupTitle);
    attributes.visible = false;
    attributes.focused = false;
    attributes.skip_taskbar = true;
    shell::add_initialization_script(attributes, std::string(popup_close_script()));
    PopupNavigationContext navigation{
        context.app, label, std::make_shared<std::atomic<bool>>(false), context.allowance};
    attributes.navigation_hook = [navigation = std::move(navigation)](
                                     const url::Url& target, const shell::UserGesture& gesture) {
      return handle_popup_navigation(navigation, target, gesture);
    };
    attributes.new_window_hook = deny_popup_new_window;
    auto popup = shell::build_webview_window(context.app, std::move(attributes));
    if (!popup) {
      log_failure(kPopupReservationFailed);
      return shell::NewWindowAnswer::deny();
    }
    return shell::NewWindowAnswer::use_window(*popup);
  }
  // Other URLs never open a window; an admitted http, https or mailto URL is opened
  // asynchronously, and only a failure is logged.
  if (hands_off(url.scheme()) && admit_handoff(*context.allowance, features.user_gesture)) {
    shell::open_with_system_handler(context.app, url.href(), [](Result<void> opened) {
      if (!opened) log_failure(kBrowserOpenFailed);
    });
  }
  return shell::NewWindowAnswer::deny();
}

bool handle_popup_navigation(const PopupNavigationContext& context, const url::Url& url,
                             const shell::UserGesture& gesture) {
  const std::string& text = url.href();
  if (text == kCloseMarkerUrl) {
    spawn_close_popup(context.app, context.label);
    return false;
  }
  // Returning true lets the navigation proceed; every other path cancels it.
  if (text == kBlank) return true;
  if (hands_off(url.scheme())) {
    // Only the navigation that turns the flag on starts a hand-off; the others are dropped, and
    // spend none of the owner's allowance.
    if (context.browser_handoff_started->load()) return false;
    if (!admit_handoff(*context.allowance, gesture)) return false;
    // The flag is set before the task starts, so later navigations stop at the load check above.
    if (context.browser_handoff_started->exchange(true)) return false;
    // The lambda captures copies, so the task does not depend on the hook's arguments once it
    // returns.
    runtime::spawn_background_task([app = context.app, label = context.label, text,
                                    flag = context.browser_handoff_started]() mutable {
      open_in_system_browser_task(std::move(app), std::move(label), std::move(text),
                                  std::move(flag));
    });
  }
  return false;
}

shell::NewWindowAnswer deny_popup_new_window(const url::Url&, const shell::NewWindowFeatures&) {
  return shell::NewWindowAnswer::deny();
}

void close_popups_on_destroyed(const PopupCleanupContext& context,
                               const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::kDestroyed) return;
  for (const auto& window : shell::list_webview_windows(context.app)) {
    if (window.label().starts_with(context.prefix)) spawn_close_popup(context.app, window.label());
  }
}

void spawn_close_popup(shell::App app, std::string label) {
  runtime::spawn_background_task(
      [app = std::move(app), label = std::move(label)] { close_popup_task(app, label); });
}

void close_popup_task(const shell::App& app, const std::string& label) {
  auto popup = shell::find_webview_window(app, label);
  // A pop-up that is already gone is not a failure.
  if (!popup) return;
  if (!popup->destroy()) log_failure(kPopupCloseFailed);
}

void open_in_system_browser_task(shell::App app, std::string label, std::string url,
                                 HandoffFlag browser_handoff_started) {
  if (shell::open_with_system_handler_blocking(app, url)) {
    // The flag stays set: the closing pop-up's further navigations start nothing.
    spawn_close_popup(std::move(app), std::move(label));
    return;
  }
  // Cleared so that a later navigation of this pop-up may try again, still within the allowance.
  browser_handoff_started->store(false);
  log_failure(kBrowserOpenFailed);
  auto popup = shell::find_webview_window(app, label);
  // Nothing to show when the pop-up was closed meanwhile.
  if (!popup) return;
  // The first request that fails ends the display; the later ones are not made.
  if (!popup->evaluate_script(failure_display_script()) || !popup->show() || !popup->set_focus())
    log_failure(kBrowserErrorDisplayFailed);
}

}  // namespace vandrel::external_windows
