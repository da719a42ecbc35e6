/*
 * Turns each download report into one diagnostics record, choosing the event name, level and
 * message suffix by outcome, with the window label as JSON context; download_address shortens
 * data: URLs so that their content stays out of the message.
 */
#include "main/download_records.h"

#include <utility>

#include "base/json/json.h"
#include "logging/diagnostics_log.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kDownloadSaved = "download_saved";
constexpr std::string_view kDownloadFailed = "download_failed";
constexpr std::string_view kDownloadRefused = "download_refused";
constexpr std::string_view kSavedAs = " saved as ";
constexpr std::string_view kFailed = " failed: ";
constexpr std::string_view kRefused = " refused: ";
constexpr std::string_view kDataScheme = "data:";

}  // namespace

std::string download_address(std::string_view url) {
  // Shorter URLs cannot carry the scheme and are returned whole.
  if (url.size() >= kDataScheme.size()) {
    std::string scheme(url.substr(0, kDataScheme.size()));
    // Only the first five characters are lower-cased, so "DATA:" matches too;
    // "data:image/png;base64,AAAA" becomes "data:image/png;base64".
    for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // The media type stays; what follows the comma is the content itself.
    if (scheme == kDataScheme) return std::string(url.substr(0, url.find(',')));
  }
  return std::string(url);
}

void log_download(const shell::App&, const shell::DownloadReport& report) {
  // Nothing is built when the log is not ready, so reports that arrive before the log opens leave
  // no trace.
  if (!logging::diagnostics_logger_ready()) return;
  json::Value context = json::Value::object();
  context["window"] = report.window_label;
  std::string message = download_address(report.url);
  // The message is the address, a fixed joiner and then the file name or the error, as in
  // "<address> failed: <error>".
  switch (report.outcome) {
    case shell::DownloadOutcome::kSaved:
      logging::emit_log_record("INFO", kDownloadSaved,
                               message + std::string(kSavedAs) + report.file_name,
                               std::move(context));
      return;
    case shell::DownloadOutcome::kFailed:
      logging::emit_log_record("WARN", kDownloadFailed,
                               message + std::string(kFailed) + report.error, std::move(context));
      return;
    case shell::DownloadOutcome::kRefused:
      logging::emit_log_record("WARN", kDownloadRefused,
                               message + std::string(kRefused) + report.error, std::move(context));
      return;
  }
}

}  // namespace vandrel::desktop
