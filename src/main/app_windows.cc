#include "main/app_windows.h"

#include <atomic>
#include <utility>

#include "base/json/json.h"
#include "base/panic/panic.h"
#include "diagnostics_installer.h"
#include "logging/diagnostics_log.h"
#include "main/desktop_config.h"
#include "shell/start_scheme.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kStartPageUrlFailure = "valid start page URL";
constexpr std::string_view kTargetParameter = "to";
constexpr std::string_view kPageLoadStarted = "page_load_started";
constexpr std::string_view kPageLoadFinished = "page_load_finished";

std::atomic<uint64_t> window_numbers{1};
std::atomic<uint64_t> popup_numbers{1};

}  // namespace

uint64_t next_window_number() { return window_numbers.fetch_add(1); }
uint64_t next_popup_number() { return popup_numbers.fetch_add(1); }

std::string AppWindowLabel::window(uint64_t number) {
  return std::string(kWindowPrefix) + std::to_string(number);
}

std::string AppWindowLabel::popup_prefix(std::string_view owner) {
  return std::string(kPopupPrefix) + std::string(owner) + "-";
}

std::string AppWindowLabel::popup(std::string_view owner, uint64_t number) {
  return popup_prefix(owner) + std::to_string(number);
}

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
  attributes.navigation_hook = allow_main_navigation;
  // Pages may ask for windows without a user gesture; until the pop-up windows fill this hook,
  // such a request opens nothing.
  shell::add_initialization_script(attributes, diagnostics_installer_script(hosted_url()));
  attributes.page_load_hook = log_page_load;

  Result<shell::WebviewWindow> window = shell::build_webview_window(app, std::move(attributes));
  if (!window) return window;
  // Closing the window's pop-ups when it is destroyed comes with the pop-up windows; that
  // listener's registration may fail, and the window works without it.
  return window;
}

}  // namespace vandrel::desktop
