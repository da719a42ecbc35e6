#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/downloads.h"

namespace vandrel::desktop {

// The download listener: one record for every download a page started, "download_saved"
// (INFO), "download_failed" or "download_refused" (WARN), with the window's label as its
// context; the message holds the address (scrubbed as every message is) and the name saved under
// or the reason. Main thread.
void log_download(const shell::App& app, const shell::DownloadReport& report);

// The address as a download record names it: a data: URL without its data, which is the file.
std::string download_address(std::string_view url);

}  // namespace vandrel::desktop
