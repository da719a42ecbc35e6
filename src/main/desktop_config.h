#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"

namespace vandrel::desktop {

// The built-in desktop configuration: window title and geometry (logical pixels), hosted URL.
struct DesktopConfig {
  std::string url;
  std::string name;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

// Reads a desktop configuration text; the error names what is wrong and the line and column
// where reading stopped.
Result<DesktopConfig> parse_desktop_config(std::string_view text);

// The configuration's `url` as an absolute URL; the error is the URL parser's error kind name.
Result<url::Url> parse_hosted_url(const DesktopConfig& config);

// Parse the built-in text on every call, so that nobody keeps configuration. A failure is a
// defect of the build and panics the calling thread. Any thread.
DesktopConfig desktop_config();
url::Url hosted_url();

}  // namespace vandrel::desktop
