#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"
#include "shell/app.h"
#include "shell/webview_window.h"

namespace vandrel::desktop {

// Window labels: "main" for the first application window, "window-" and a number for each New
// Window, "external-popup-", the owner's label, "-" and a number for each pop-up.
struct AppWindowLabel {
  static constexpr std::string_view kMain = "main";
  static constexpr std::string_view kWindowPrefix = "window-";
  static constexpr std::string_view kPopupPrefix = "external-popup-";

  static std::string window(uint64_t number);
  // What every pop-up label of `owner` begins with; the final "-" keeps window-1's pop-ups
  // apart from window-10's.
  static std::string popup_prefix(std::string_view owner);
  static std::string popup(std::string_view owner, uint64_t number);
};

// Process-wide and never reused, also when a window fails to build. Any thread.
uint64_t next_window_number();
uint64_t next_popup_number();

// The start page's address that forwards to `target`: the start scheme's root with the one
// form-encoded query pair "to". Any thread.
url::Url start_page_url(std::string_view target);

// The diagnostics installer as an application window injects it: the installer text called with
// {"origins":[the hosted origin, the start page origin]}. Any thread.
std::string diagnostics_installer_script(const url::Url& hosted);

// The navigation policy of application windows, main frame and sub-frames alike. Main thread.
bool allow_main_navigation(const url::Url& url);

// The kind of page a page-load record names.
enum class PageSurface { kHosted, kStart, kExternal };
std::string_view page_surface_name(PageSurface surface);
// Reads the hosted URL anew for every page. Any thread.
PageSurface page_surface(std::string_view page_url);

// The page-load hook: writes "page_load_started" or "page_load_finished". Main thread.
void log_page_load(const shell::WebviewWindow& window, const std::string& page_url,
                   shell::PageLoadEvent event);

// Builds an application window on the start page that forwards to `url`. Main thread or an async
// runtime worker; the platform builds it on the main thread and this returns when it exists.
Result<shell::WebviewWindow> create_app_window(const shell::App& app, std::string label,
                                               url::Url url);

}  // namespace vandrel::desktop
