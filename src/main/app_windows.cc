#include "main/app_windows.h"

#include <chrono>
#include <memory>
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
constexpr std::string_view kPageLoadStarted = "page_load_started";
constexpr std::string_view kPageLoadFinished = "page_load_finished";
constexpr std::string_view kDesktopTarget = "vandrel_desktop";
constexpr std::string_view kPageLoadFailed = "page_load_failed: ";
// The start page's shortest wait between attempts: a server that answers the probe but drops
// every page load is asked no more often than the start page would ask it.
constexpr std::chrono::milliseconds kStartPageAgainDelay{2000};

}  // namespace

std::string diagnostics_installer_script(const url::Url& hosted) {
  // The second origin is the start page root without its final "/".
  std::string_view start_root = shell::kStartPageRoot;
  start_root.remove_suffix(1);
  json::Value config = json::Value::object();
  config["origins"] =
      json::Value::array({hosted.origin().ascii_serialization(), std::string(start_root)});
  std::string_view installer = scripts::diagnostics_installer_js;
  // The text ends with ")(", the start of its own call; a line end after it is not part of it.
  while (!installer.empty() && (installer.back() == '\n' || installer.back() == '\r'))
    installer.remove_suffix(1);
  return std::string(installer) + json::write_json_compact(config) + ");";
}

url::Url start_page_url(std::string_view target) {
  auto root = url::Url::parse(shell::kStartPageRoot);
  if (!root)
    panic::panic(std::string(kStartPageUrlFailure) + ": " + std::string(root.error().name()));
  root->append_query_pair(kTargetParameter, target);
  return *std::move(root);
}

bool allow_main_navigation(const url::Url& url) {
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
      break;
  }
  return "external";
}

PageSurface page_surface(std::string_view page_url) {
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

bool return_to_start_page(const shell::App& app, const shell::WebviewWindow& window,
                          const std::string& page_url, const std::string& error,
                          const LoadCount& loads) {
  if (page_surface(page_url) != PageSurface::kHosted) return false;
  log::warn(kDesktopTarget, std::string(kPageLoadFailed) + error);
  url::Url start = start_page_url(page_url);
  app.backend().post_delayed(
      [window, start = std::move(start), loads, seen = loads->load()] {
        // The user or the program has taken the window elsewhere meanwhile.
        if (loads->load() != seen) return;
        (void)window.navigate(start);
      },
      kStartPageAgainDelay);
  return true;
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
  attributes.navigation_hook = [](const url::Url& target, const shell::UserGesture&) {
    return allow_main_navigation(target);
  };
  attributes.new_window_hook =
      [context = external_windows::AppWindowHooksContext{app, attributes.label}](
          const url::Url& target, const shell::NewWindowFeatures& features) {
        return external_windows::handle_new_window_request(context, target, features);
      };
  shell::add_initialization_script(attributes, diagnostics_installer_script(hosted_url()));
  shell::add_initialization_script(attributes, std::string(assets::find_in_page_js));
  auto loads = std::make_shared<std::atomic<uint64_t>>(0);
  attributes.page_load_hook = [loads](const shell::WebviewWindow& window,
                                      const std::string& page_url, shell::PageLoadEvent event) {
    if (event == shell::PageLoadEvent::kStarted) ++*loads;
    log_page_load(window, page_url, event);
  };
  // The engine's own error page would strand the user on a page that never retries. Weak: the
  // application holds its windows, and with them this hook.
  attributes.load_failed_hook = [weak = std::weak_ptr<shell::AppCore>(app.core()), loads](
                                    const shell::WebviewWindow& window, const std::string& page_url,
                                    const std::string& error) {
    auto core = weak.lock();
    return core &&
           return_to_start_page(shell::App(std::move(core)), window, page_url, error, loads);
  };

  Result<shell::WebviewWindow> window = shell::build_webview_window(app, std::move(attributes));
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
