#pragma once

#include <string_view>

namespace vandrel::shell {

// The custom URI scheme of the start page.
inline constexpr std::string_view kStartScheme = "vandrel-start";

// Where the web view serves the start scheme. WebKitGTK cannot serve a custom scheme under an
// http URL, so the scheme is its own, registered as secure to keep crypto.randomUUID on the page.
inline constexpr std::string_view kStartPageRoot = "vandrel-start://localhost/";

}  // namespace vandrel::shell
