#include "main/menu_actions.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "base/url/url.h"
#include "logging/diagnostics_log.h"
#include "main/app_windows.h"
#include "main/desktop_config.h"
#include "shell/webview_window.h"
#include "updater/update_menu.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kMenuActionEvent = "native_menu_action";
constexpr std::string_view kLogTarget = "vandrel_desktop";
constexpr std::string_view kActionFailed = "native_menu_action_failed: ";
constexpr std::string_view kNewWindowFailed = "new_window_failed: ";

constexpr std::string_view kFindScript = "window.__vandrelFind.open()";
constexpr std::string_view kZoomInScript =
    "document.documentElement.style.zoom = Math.min(3, "
    "(parseFloat(document.documentElement.style.zoom) || 1) + 0.1)";
constexpr std::string_view kZoomOutScript =
    "document.documentElement.style.zoom = Math.max(0.5, "
    "(parseFloat(document.documentElement.style.zoom) || 1) - 0.1)";
constexpr std::string_view kZoomResetScript = "document.documentElement.style.zoom = 1";
constexpr std::string_view kBackScript = "history.back()";
constexpr std::string_view kForwardScript = "history.forward()";

// The page script of an id that acts by script alone.
std::optional<std::string_view> script_of(std::string_view id) {
  if (id == "zoom-in") return kZoomInScript;
  if (id == "zoom-out") return kZoomOutScript;
  if (id == "zoom-reset") return kZoomResetScript;
  if (id == "back") return kBackScript;
  if (id == "forward") return kForwardScript;
  return std::nullopt;
}

// The first window in the platform's list that has the keyboard focus; a window whose focus
// question fails counts as unfocused.
std::optional<shell::WebviewWindow> focused_window(const shell::App& app) {
  for (shell::WebviewWindow& window : shell::list_webview_windows(app)) {
    Result<bool> focused = window.is_focused();
    if (focused && *focused) return std::move(window);
  }
  return std::nullopt;
}

void log_failure(const Result<void>& done) {
  if (done) return;
  log::error(kLogTarget, std::string(kActionFailed) + shell::format_shell_error(done.error()));
}

Result<void> navigate_home(const shell::WebviewWindow& window) {
  return window.navigate(start_page_url(hosted_url().href()));
}

// The engine's reload rather than the page's location.reload(): a script reaches neither a view
// whose web process has ended nor the page whose load failed.
Result<void> reload(const shell::WebviewWindow& window) {
  Result<std::string> current = window.url();
  if (current) {
    // The start page stands in for a page that has nothing of its own to reload.
    if (auto parsed = url::Url::parse(*current); parsed && parsed->scheme() == "about")
      return navigate_home(window);
    // A start page, maybe waiting out failures, tries again at once, as on a first open.
    if (auto start = read_start_page_url(*current))
      return window.navigate(start_page_url(start->target.value_or(hosted_url().href())));
  }
  return window.reload();
}

// Asked every time: the tools' state belongs to the web view, which also opens and closes them
// by itself.
void toggle_developer_tools(const shell::WebviewWindow& window) {
  Result<bool> open = window.are_developer_tools_open();
  if (open && *open) {
    (void)window.close_developer_tools();
  } else {
    (void)window.open_developer_tools();
  }
}

void act_on(const shell::WebviewWindow& window, std::string_view id) {
  if (auto script = script_of(id)) {
    log_failure(window.evaluate_script(std::string(*script)));
  } else if (id == "find") {
    // Where the box's script defined it: no global of the page's can stand in for it.
    log_failure(window.evaluate_script(
        shell::WorldScript{std::string(kFindWorld), std::string(kFindScript)}));
  } else if (id == "home") {
    log_failure(navigate_home(window));
  } else if (id == "reload") {
    log_failure(reload(window));
  } else if (id == "devtools") {
    toggle_developer_tools(window);
  }
}

}  // namespace

void handle_native_menu_action(const shell::App& app, const shell::MenuEvent& event) {
  logging::emit_log_record("INFO", kMenuActionEvent, event.id, nullptr);
  if (event.id == "new") {
    runtime::spawn_background_task([app] { open_new_window_task(app); });
    return;
  }
  if (event.id == "check-updates") {
    updater::check_for_updates(app, true);
    return;
  }
  std::optional<shell::WebviewWindow> target = focused_window(app);
  if (!target) return;
  act_on(*target, event.id);
}

void open_new_window_task(shell::App app) {
  std::string label = AppWindowLabel::window(next_window_number());
  Result<shell::WebviewWindow> window = create_app_window(app, std::move(label), hosted_url());
  if (!window) {
    log::error(kLogTarget,
               std::string(kNewWindowFailed) + shell::format_shell_error(window.error()));
  }
}

}  // namespace vandrel::desktop
