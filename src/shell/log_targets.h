#pragma once

#include <string_view>

namespace vandrel::shell {

// The logging-facade target of the web view layer's own messages (the diagnostics log's bridge
// admits its informational messages and recognises its "webview reloaded" notice).
inline constexpr std::string_view kRuntimeTarget = "vandrel_shell::webview";

// The target of the platform's image handling (the default window icon).
inline constexpr std::string_view kImageTarget = "vandrel_shell::image";

}  // namespace vandrel::shell
