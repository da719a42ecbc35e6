#pragma once

#include <functional>
#include <string_view>

#include "base/url/url.h"
#include "shell/app.h"
#include "shell/start_scheme.h"

namespace vandrel::start_page {

using shell::kStartPageRoot;

// The http origin of the web view's page-side IPC endpoint, for the page's connect-src. Empty:
// WebKitGTK's script message handlers send through no origin.
inline constexpr std::string_view kPageIpcOrigin = "";

// The value of the start page's Content-Security-Policy header.
std::string_view start_page_csp();

// Gives the hosted application URL; asked anew for every request.
using HostedUrlSource = std::function<url::Url()>;

// Answers every request on the start scheme with the same start page, whatever its method, path
// or query, and responds before it returns. Keeps nothing between requests. Main thread.
void start_page_response(const HostedUrlSource& hosted_url, const shell::App& app,
                         const shell::SchemeRequest& request, shell::SchemeResponder responder);

// The handler to register for the start scheme.
shell::SchemeHandler make_start_page_handler(HostedUrlSource hosted_url);

}  // namespace vandrel::start_page
