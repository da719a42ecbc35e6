#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"
#include "main/window_labels.h"
#include "shell/app.h"
#include "shell/webview_window.h"

namespace vandrel::desktop {

// The start page's address that forwards to `target`: the start scheme's root with the
// form-encoded query pair "to" and, when failed loads brought the window back to it, the pair
// "failures" with their count, from which the page's waits go on. Any thread.
url::Url start_page_url(std::string_view target, uint64_t failures = 0);

// What a start page address says: its "to" (none when it has none) and its "failures" (0 when
// it has none, or one that is no plain decimal count). Nothing for any other address.
struct StartPageRequest {
  std::optional<std::string> target;
  uint64_t failures = 0;
};
std::optional<StartPageRequest> read_start_page_url(std::string_view page_url);

// The diagnostics installer as an application window injects it: the installer text called with
// {"origins":[the hosted origin, the start page origin]}. Any thread.
std::string diagnostics_installer_script(const url::Url& hosted);

// The navigation policy of application windows' main frames. Main thread.
bool allow_main_navigation(const url::Url& url);

// The kind of page a page-load record names.
enum class PageSurface { kHosted, kStart, kExternal };
std::string_view page_surface_name(PageSurface surface);
// Reads the hosted URL anew for every page. Any thread.
PageSurface page_surface(std::string_view page_url);

// The page-load hook: writes "page_load_started" or "page_load_finished". Main thread.
void log_page_load(const shell::WebviewWindow& window, const std::string& page_url,
                   shell::PageLoadEvent event);

// What one application window's hooks keep of its loads. Main thread only.
struct WindowLoads {
  // Loads begun, so that a return to the start page that a later load overtook is dropped.
  uint64_t started = 0;
  // Failed loads since the window last showed a hosted page, counted on from the count of the
  // start page that the window last opened: what the next start page it returns to carries.
  uint64_t failures = 0;
  // A start page has loaded since the window last came back from a web process that ended.
  bool start_page_loaded = false;
};

// The page-load hook's book-keeping, before the record is written.
void note_page_load(WindowLoads& loads, const std::string& page_url, shell::PageLoadEvent event);

// The load-failed hook: every failed load is logged as "page_load_failed: " and the engine's
// text. After a failed load of the hosted origin the window goes back to the start page for the
// same URL, which carries the window's failures on and waits before it tries again; true then.
// The return is dropped when another load has begun in the window meanwhile. Other failures are
// left to the engine (false). Main thread.
bool return_to_start_page(const shell::App& app, const shell::WebviewWindow& window,
                          const std::string& page_url, const std::string& error,
                          const std::shared_ptr<WindowLoads>& loads);

// The reloads-stopped hook: the start page for the page whose web process ended (for a start
// page, its own target; for any other page, the hosted home), carrying the window's failures on, so
// that the user sees the offline state and the page keeps trying at its own pace. Nothing when no
// start page has loaded since the last such return: a start page that ends its web process too is
// not loaded again and again. Main thread.
std::optional<std::string> start_page_after_reloads_stopped(WindowLoads& loads,
                                                            const std::string& page_url);

// The find box's script world: the box's script and the Find… action's call run there, sharing
// the page's DOM but none of its JavaScript objects, so that the page can neither read nor forge
// the box nor replace what Find… calls.
inline constexpr std::string_view kFindWorld = "vandrel-find";

// Builds an application window on the start page that forwards to `url`. Main thread or an async
// runtime worker; the platform builds it on the main thread and this returns when it exists.
Result<shell::WebviewWindow> create_app_window(const shell::App& app, std::string label,
                                               url::Url url);

}  // namespace vandrel::desktop
