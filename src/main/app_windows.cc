/*
 * Builds the application windows, each opening on a start page that forwards to the hosted
 * address, and keeps the per-window load book-keeping that decides when a failed or crashed page
 * goes back to that start page. The three page hooks of one window share a single WindowLoads
 * through a shared_ptr. The page-load hook counts begun loads and resets or adopts the failure
 * count. The load-failed hook raises it and posts a navigation to the start page, and the
 * reloads-stopped hook raises it and names the start page to show. The count travels in the start
 * page's "failures" pair, so each return resumes from it.
 */
#include "main/app_windows.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "diagnostics_installer.h"
#include "external_windows/popup_windows.h"
#include "find_in_page_script.h"
#include "logging/diagnostics_log.h"
#include "main/desktop_config.h"
#include "shell/backend.h"
#include "shell/start_scheme.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kStartPageUrlFailure = "valid start page URL";
constexpr std::string_view kTargetParameter = "to";
constexpr std::string_view kFailuresParameter = "failures";
// As the start page reads its count: up to nine decimal digits.
constexpr size_t kMaxFailuresDigits = 9;
constexpr std::string_view kPageLoadStarted = "page_load_started";
constexpr std::string_view kPageLoadFinished = "page_load_finished";
constexpr std::string_view kDesktopTarget = "vandrel_desktop";
constexpr std::string_view kPageLoadFailed = "page_load_failed: ";

// Accepts one to nine ASCII digits and nothing else, so the value stays below 10^9 and cannot
// overflow: "042" gives 42, while "", "+4", "4.0" and "1234567890" give nothing.
std::optional<uint64_t> decimal_count(std::string_view text) {
  if (text.empty() || text.size() > kMaxFailuresDigits) return std::nullopt;
  uint64_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<uint64_t>(c - '0');
  }
  return count;
}

}  // namespace

std::string diagnostics_installer_script(const url::Url& hosted) {
  // The second origin is the start page root without its final "/".
  std::string_view start_root = shell::kStartPageRoot;
  start_root.remove_suffix(1);
  json::Value config = json::Value::object();
  config["origins"] =
      json::Value::array({hosted.origin().ascii_serialization(), std::string(start_root)});
  // Trailing CR and LF bytes are trimmed first so the JSON argument follows ")(" directly; the
  // result is the installer text, the compact config object, then ");".
  std::string_view installer = scripts::diagnostics_installer_js;
  // The text ends with ")(", the start of its own call; a line end after it is not part of it.
  while (!installer.empty() && (installer.back() == '\n' || installer.back() == '\r'))
    installer.remove_suffix(1);
  return std::string(installer) + json::write_json_compact(config) + ");";
}

url::Url start_page_url(std::string_view target, uint64_t failures) {
  auto root = url::Url::parse(shell::kStartPageRoot);
  if (!root)
    panic::panic(std::string(kStartPageUrlFailure) + ": " + std::string(root.error().name()));
  root->append_query_pair(kTargetParameter, target);
  // "to" is always appended, even for an empty target; "failures" only from 1 up, so a first visit
  // carries no count.
  if (failures > 0) root->append_query_pair(kFailuresParameter, std::to_string(failures));
  return *std::move(root);
}

std::optional<StartPageRequest> read_start_page_url(std::string_view page_url) {
  auto parsed = url::Url::parse(page_url);
  // The text must both parse and begin with the start page root; an address with another scheme or
  // path gives nothing.
  if (!parsed || !page_url.starts_with(shell::kStartPageRoot)) return std::nullopt;
  StartPageRequest request;
  // An address without a query yields no target and zero failures.
  if (!parsed->query()) return request;
  // The first of each, as the page's own URLSearchParams.get reads them.
  bool failures_seen = false;
  for (auto& [name, value] : url::form_urldecode(*parsed->query())) {
    if (name == kTargetParameter && !request.target) request.target = std::move(value);
    // std::exchange marks the first "failures" pair as seen whatever its value, so in
    // "failures=x&failures=3" the first pair decides and the count is 0.
    if (name == kFailuresParameter && !std::exchange(failures_seen, true))
      request.failures = decimal_count(value).value_or(0);
  }
  return request;
}

bool allow_main_navigation(const url::Url& url) {
  // Any scheme outside these five, such as file or data, is refused in the main frame.
  const std::string_view scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "about" ||
         scheme == shell::kStartScheme;
}

std::string_view page_surface_name(PageSurface surface) {
  switch (surface) {
    case PageSurface::kHosted:
      return "hosted";
    case PageSurface::kStart:
      return "start";
    case PageSurface::kExternal:
      // kExternal leaves the switch, so it and any value outside the enum both name "external".
      break;
  }
  return "external";
}

PageSurface page_surface(std::string_view page_url) {
  // The hosted origin is tested first, and the start page test is a plain prefix match that needs
  // no successful parse.
  if (auto parsed = url::Url::parse(page_url);
      parsed && url::same_origin(parsed->origin(), hosted_url().origin())) {
    return PageSurface::kHosted;
  }
  if (page_url.starts_with(shell::kStartPageRoot)) return PageSurface::kStart;
  return PageSurface::kExternal;
}

void log_page_load(const shell::WebviewWindow& window, const std::string& page_url,
                   shell::PageLoadEvent event) {
  json::Value context = json::Value::object();
  context["window"] = window.label();
  context["surface"] = page_surface_name(page_surface(page_url));
  logging::emit_log_record(
      "INFO", event == shell::PageLoadEvent::kStarted ? kPageLoadStarted : kPageLoadFinished, "",
      std::move(context));
}

void note_page_load(WindowLoads& loads, const std::string& page_url, shell::PageLoadEvent event) {
  const PageSurface surface = page_surface(page_url);
  if (event == shell::PageLoadEvent::kStarted) {
    ++loads.started;
    // Home and New Window open a start page without failures: the count begins again.
    if (surface == PageSurface::kStart) {
      auto request = read_start_page_url(page_url);
      // A start page opened with failures=3 sets the count to 3; one opened by Home or New Window
      // has no pair and sets it to 0.
      loads.failures = request ? request->failures : 0;
    }
    return;
  }
  // An external page that finishes leaves both the count and the flag unchanged.
  if (surface == PageSurface::kHosted) loads.failures = 0;
  if (surface == PageSurface::kStart) loads.start_page_loaded = true;
}

bool return_to_start_page(const shell::App& app, const shell::WebviewWindow& window,
                          const std::string& page_url, const std::string& error,
                          const std::shared_ptr<WindowLoads>& loads) {
  log::warn(kDesktopTarget, std::string(kPageLoadFailed) + error);
  // Failures of start or external pages are only logged; the engine keeps its own handling.
  if (page_surface(page_url) != PageSurface::kHosted) return false;
  ++loads->failures;
  // The failed page itself becomes the target, so the start page retries that exact URL; with
  // failures at 2 before this call the new address carries failures=3.
  url::Url start = start_page_url(page_url, loads->failures);
  // Posted: the engine is still reporting the failed load. The start page does the waiting.
  app.post_to_event_loop([window, start = std::move(start), loads, seen = loads->started] {
    // The user or the program has taken the window elsewhere meanwhile.
    if (loads->started != seen) return;
    (void)window.navigate(start);
  });
  return true;
}

std::optional<std::string> start_page_after_reloads_stopped(WindowLoads& loads,
                                                            const std::string& page_url) {
  // Reading and clearing the flag in one step means a second ended web process with no finished
  // start page in between gets nothing.
  if (!std::exchange(loads.start_page_loaded, false)) return std::nullopt;
  ++loads.failures;
  std::string target = hosted_url().href();
  // A hosted page is reopened as is, a start page keeps its own target, and any other page falls
  // back to the hosted home.
  if (page_surface(page_url) == PageSurface::kHosted) {
    target = page_url;
  } else if (auto start = read_start_page_url(page_url); start && start->target) {
    target = *start->target;
  }
  return start_page_url(target, loads.failures).href();
}

Result<shell::WebviewWindow> create_app_window(const shell::App& app, std::string label,
                                               url::Url url) {
  const DesktopConfig config = desktop_config();
  shell::WindowAttributes attributes =
      shell::new_window_attributes(std::move(label), start_page_url(url.href()).href());
  attributes.title = config.name;
  attributes.inner_size = shell::LogicalSize{.width = config.width, .height = config.height};
  attributes.min_inner_size =
      shell::LogicalSize{.width = config.min_width, .height = config.min_height};
  attributes.devtools = true;
  attributes.drag_drop_handler = false;
  // The user gesture is ignored; only the scheme decides.
  attributes.navigation_hook = [](const url::Url& target, const shell::UserGesture&) {
    return allow_main_navigation(target);
  };
  attributes.new_window_hook =
      [context = external_windows::AppWindowHooksContext{app, attributes.label}](
          const url::Url& target, const shell::NewWindowFeatures& features) {
        return external_windows::handle_new_window_request(context, target, features);
      };
  // The installer goes into the page's own world; the find script goes into kFindWorld.
  shell::add_initialization_script(attributes, diagnostics_installer_script(hosted_url()));
  shell::add_initialization_script(
      attributes,
      shell::WorldScript{std::string(kFindWorld), std::string(assets::find_in_page_js)});
  // One WindowLoads per window, owned jointly by the hooks below and by any posted return task.
  auto loads = std::make_shared<WindowLoads>();
  attributes.page_load_hook = [loads](const shell::WebviewWindow& window,
                                      const std::string& page_url, shell::PageLoadEvent event) {
    note_page_load(*loads, page_url, event);
    log_page_load(window, page_url, event);
  };
  // The engine's own error page would strand the user on a page that never retries. Weak: the
  // application holds its windows, and with them this hook.
  attributes.load_failed_hook = [weak = std::weak_ptr<shell::AppCore>(app.core()), loads](
                                    const shell::WebviewWindow& window, const std::string& page_url,
                                    const std::string& error) {
    // Once the application core is gone the hook reports false and leaves the failure to the
    // engine.
    auto core = weak.lock();
    return core &&
           return_to_start_page(shell::App(std::move(core)), window, page_url, error, loads);
  };
  // A view whose reloads are used up would keep its last picture for good.
  attributes.reloads_stopped_hook = [loads](const shell::WebviewWindow&,
                                            const std::string& page_url) {
    return start_page_after_reloads_stopped(*loads, page_url);
  };

  Result<shell::WebviewWindow> window = shell::build_webview_window(app, std::move(attributes));
  // A failed build returns its error without registering the pop-up listener.
  if (!window) return window;
  // A window whose listener could not be registered still works; its pop-ups then stay when
  // it goes.
  (void)window->on_window_event(
      [context = external_windows::PopupCleanupContext{
           app, AppWindowLabel::popup_prefix(window->label())}](const shell::WindowEvent& event) {
        external_windows::close_popups_on_destroyed(context, event);
      });
  return window;
}

}  // namespace vandrel::desktop
