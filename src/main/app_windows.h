#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"
#include "main/window_labels.h"
#include "shell/app.h"
#include "shell/webview_window.h"

namespace vandrel::desktop {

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

// The number of loads begun in one window, counted by its page-load hook.
using LoadCount = std::shared_ptr<std::atomic<uint64_t>>;

// The load-failed hook: a failed load of the hosted origin is logged as "page_load_failed: " and
// the engine's text, and the window goes back to the start page for the same URL shortly after,
// so that it keeps trying; true then. The return is dropped when another load has begun in the
// window meanwhile (`loads` counts them). Other failures are left to the engine (false). Main
// thread.
bool return_to_start_page(const shell::App& app, const shell::WebviewWindow& window,
                          const std::string& page_url, const std::string& error,
                          const LoadCount& loads);

// The find box's script world: the box's script and the Find… action's call run there, sharing
// the page's DOM but none of its JavaScript objects, so that the page can neither read nor forge
// the box nor replace what Find… calls.
inline constexpr std::string_view kFindWorld = "vandrel-find";

// Builds an application window on the start page that forwards to `url`. Main thread or an async
// runtime worker; the platform builds it on the main thread and this returns when it exists.
Result<shell::WebviewWindow> create_app_window(const shell::App& app, std::string label,
                                               url::Url url);

}  // namespace vandrel::desktop
