#include "shell/gtk/gtk_downloads.h"

#include <glib.h>

#include <string>
#include <utility>

#include "base/home/home.h"
#include "shell/downloads.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_webview_window.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kJobKey[] = "vandrel-download-job";
constexpr std::string_view kCancelled = "the download was cancelled";
constexpr std::string_view kNoFileUri = "the download folder has no file URI: ";

// The backend whose application decides; one per process at a time. UI thread.
std::weak_ptr<GtkBackend>& download_backend() {
  static std::weak_ptr<GtkBackend> backend;
  return backend;
}

DownloadJob* job_of(WebKitDownload* download) {
  return static_cast<DownloadJob*>(g_object_get_data(G_OBJECT(download), kJobKey));
}

// Runs `body` the way every callback of the backend runs its C++; without a backend as it is.
template <class F>
void guarded(F&& body) {
  if (auto backend = download_backend().lock()) {
    backend->guarded(std::forward<F>(body));
  } else {
    body();
  }
}

// Returns TRUE in every case: the engine's own handler, which picks a file in the download
// folder by the page's name and replaces it, must never run.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadJob* job = job_of(download);
  if (job == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  bool cancel = true;
  guarded([&] {
    // The user may have chosen another folder since the last download.
    g_reload_user_special_dirs_cache();
    auto path = job->destination(suggested != nullptr ? suggested : "",
                                 g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD),
                                 home::user_home_directory());
    if (!path) return;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, &error);
    if (uri == nullptr) {
      job->failed(std::string(kNoFileUri) + (error != nullptr ? error->message : ""));
      g_clear_error(&error);
      return;
    }
    // The file is new in a folder of the download's own: nothing may be there to replace.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    cancel = false;
  });
  if (cancel) webkit_download_cancel(download);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadJob* job = job_of(download);
  if (job == nullptr) return;
  std::string why =
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)
          ? std::string(kCancelled)
          : std::string(error != nullptr && error->message != nullptr ? error->message : "");
  guarded([&] { job->failed(std::move(why)); });
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadJob* job = job_of(download);
  if (job == nullptr) return;
  guarded([job] { job->finished(); });
  // Frees the job, and with it what is left of its file.
  g_object_set_data(G_OBJECT(download), kJobKey, nullptr);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Connected first, so that the engine's own choice of a file never runs for this download.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  std::unique_ptr<DownloadJob> job;
  guarded([&] {
    auto backend = download_backend().lock();
    GtkWebviewWindow* window = GtkWebviewWindow::of_view(webkit_download_get_web_view(download));
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    job = DownloadJob::start(
        backend ? backend->host() : nullptr, window != nullptr ? window->label() : std::string(),
        window != nullptr ? window->page_url() : std::string(), uri != nullptr ? uri : "");
  });
  if (!job) {
    webkit_download_cancel(download);
    return;
  }
  g_object_set_data_full(G_OBJECT(download), kJobKey, job.release(),
                         [](gpointer data) { delete static_cast<DownloadJob*>(data); });
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void take_over_downloads(WebKitWebContext* context, std::weak_ptr<GtkBackend> backend) {
  download_backend() = std::move(backend);
  static bool connected = false;
  if (std::exchange(connected, true)) return;
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace vandrel::shell::gtk
