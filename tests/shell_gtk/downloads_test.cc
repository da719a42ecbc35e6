/*
 * Checks that downloads started by pages are saved in the user's XDG download folder without
 * overwriting a file already there, and that pages no capability covers, and pop-ups, are refused.
 * A local HTTP server serves the page and an attachment. XDG_CONFIG_HOME points at a temporary
 * config whose folder already holds a report.pdf. The on_download callback appends each
 * DownloadReport to Heard under its mutex, while the scenario thread starts the cases one by one
 * and compares the i-th report heard with the i-th case.
 */
#include "shell/downloads.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/folder_files.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/webview_window.h"
#include "webview_scenario.h"

namespace vandrel::shell {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::page_title;
using test::run_then_exit;

// The title "ready" is what the scenario polls for to know that each window has loaded this page.
constexpr char kPage[] = "<!doctype html><title>ready</title><body>a page that downloads</body>";
// The two reports differ so that folder_contents can tell the user's file from the downloaded
// copies.
constexpr char kReport[] = "the page's report";
constexpr char kUsersReport[] = "the user's own report";

// What a page does to start a download: a click on a link, or a plain navigation.
constexpr char kClickLink[] =
    "(() => { const a = document.createElement('a'); a.href = '/report'; document.body.append(a);"
    " a.click(); })()";
// A plain navigation to an attachment becomes a download; the end of the test checks that main
// still shows page_url afterwards.
constexpr char kNavigate[] = "location.href = '/report'";
// A download of what the page made itself, under the name its link gives.
constexpr char kSaveBlob[] =
    "(() => { const a = document.createElement('a');"
    " a.href = URL.createObjectURL(new Blob(['the page\\'s notes'])); a.download = 'notes.txt';"
    " document.body.append(a); a.click(); })()";

// An HTTP server on 127.0.0.1 with the page and the report as an attachment: the engine downloads
// only what it loads over the network.
class PageServer {
 public:
  // The port in the value-initialised address is zero, so the kernel picks a free port, which
  // getsockname reads back.
  PageServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The 50 ms poll timeout bounds how long the loop takes to notice stop_, which the
    // destructor's join waits on.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int client = ::accept(socket_, nullptr, nullptr);
        if (client < 0) continue;
        // The engine opens connections ahead of its requests: one that sends nothing must not
        // hold the others up, nor the server's end.
        timeval limit{.tv_sec = 2, .tv_usec = 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // One thread per connection, so a connection that is slow or silent delays only its own
        // answer.
        clients_.emplace_back([client] { answer(client); });
      }
    });
  }
  // The accepting thread is joined before the client threads, so clients_ no longer grows while it
  // is walked; the listening socket is closed last.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    for (auto& client : clients_) client.join();
    ::close(socket_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Reads until the blank line that ends the headers, or until recv fails, times out after 2 s or
  // sees the peer close; even an incomplete request is answered.
  static void answer(int client) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    // Only "GET /report " gets the attachment; every other request, including /page, gets kPage.
    const bool report = request.starts_with("GET /report ");
    const std::string body = report ? kReport : kPage;
    // Connection: close and an exact Content-Length tell the engine where the body ends, since the
    // socket is closed right after one send.
    const std::string head =
        std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") +
        (report ? "Content-Type: application/octet-stream\r\n"
                  "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                : "Content-Type: text/html; charset=utf-8\r\n") +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string response = head + body;
    (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;  // the accepting thread's alone
};

using ::vandrel::test::folder_contents;
using ::vandrel::test::write_file;

// The download callback pushes reports while the scenario thread reads them; both go through the
// mutex, and at() returns a copy taken under the lock.
struct Heard {
  std::mutex mutex;
  std::vector<DownloadReport> reports;
  size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  DownloadReport at(size_t i) {
    std::lock_guard lock(mutex);
    return reports.at(i);
  }
};

// The engine's downloads, from pages of the test server that a capability covers in "main".
TEST(GtkDownloads, ADownloadNeverTouchesAnExistingFileAndOnlyCoveredPagesMayDownload) {
  const fs::path root = fs::path(::testing::TempDir()) / "gtk-downloads";
  // Clears files left by an earlier run, which would otherwise shift the numbered file names
  // expected below.
  fs::remove_all(root);
  const fs::path folder = root / "Fetched";
  fs::create_directories(root / "config");
  // The user's XDG download folder, which GLib reads from user-dirs.dirs.
  write_file(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
  fs::create_directories(folder);
  // Because this name is taken, the two report downloads must become "report (1).pdf" and "report
  // (2).pdf".
  write_file(folder / "report.pdf", kUsersReport);
  // Set before the backend and app are created, and undone only after the run.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1), 0);

  PageServer server;
  const std::string page_url = server.origin() + "/page";
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  Heard heard;
  Builder builder;
  builder.on_download([&](const App&, const DownloadReport& report) {
    std::lock_guard lock(heard.mutex);
    heard.reports.push_back(report);
  });
  ApplicationContext context;
  Capability capability;
  capability.identifier = "downloads-test";
  // The capability covers this origin for the window "main" only, so the same page in "window-1"
  // must be refused.
  capability.add_remote_url(server.origin() + "/*")
      .add_window("main")
      .add_permission("notification:allow-notify");
  context.shell_config.capabilities = {capability};
  auto app = builder.build(*backend, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().text();

  run_then_exit(*app, [&](const App& a) {
    auto main = build_webview_window(a, new_window_attributes("main", page_url));
    ASSERT_TRUE(main.has_value()) << main.error().text();
    auto other = build_webview_window(a, new_window_attributes("window-1", page_url));
    ASSERT_TRUE(other.has_value()) << other.error().text();
    auto popup_attributes = new_window_attributes("external-popup-main-1", page_url);
    popup_attributes.opener_label = "main";
    auto popup = build_webview_window(a, std::move(popup_attributes));
    ASSERT_TRUE(popup.has_value()) << popup.error().text();
    // Pop-ups load nothing from the network; this one stays on about:blank.
    for (const WebviewWindow* window : {&*main, &*other}) {
      ASSERT_TRUE(eventually([&] { return page_title(a, *window) == "ready"; }))
          << window->label() << ": " << page_title(a, *window);
    }

    struct Case {
      const WebviewWindow* window;
      const char* script;
      DownloadReport report;  // its url: the address's start
    };
    const std::string saved_in = folder.string();
    const std::string url = server.origin() + "/report";
    // Order matters: each case's report must be the next one heard, and the first two downloads
    // take the numbers 1 and 2 in that order.
    const Case cases[] = {
        {&*main,
         kClickLink,
         {.window_label = "main",
          .url = url,
          .outcome = DownloadOutcome::kSaved,
          .file_name = "report (1).pdf",
          .folder = saved_in}},
        {&*main,
         kNavigate,
         {.window_label = "main",
          .url = url,
          .outcome = DownloadOutcome::kSaved,
          .file_name = "report (2).pdf",
          .folder = saved_in}},
        {&*main,
         kSaveBlob,
         {.window_label = "main",
          .url = "blob:" + server.origin() + "/",
          .outcome = DownloadOutcome::kSaved,
          .file_name = "notes.txt",
          .folder = saved_in}},
        {&*other,
         kClickLink,
         {.window_label = "window-1",
          .url = url,
          .outcome = DownloadOutcome::kRefused,
          .error = "no capability covers the page that started it"}},
        {&*popup,
         kSaveBlob,
         {.window_label = "external-popup-main-1",
          .url = "blob:",
          .outcome = DownloadOutcome::kRefused,
          .error = "pop-ups download nothing"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].report.window_label + " " + cases[i].script);
      ASSERT_TRUE(cases[i].window->evaluate_script(cases[i].script));
      // Waits until a report exists for the current case; a download that never reports fails here
      // rather than shifting later comparisons.
      ASSERT_TRUE(eventually([&] { return heard.count() > i; }));
      DownloadReport report = heard.at(i);
      // A blob URL carries a generated part after its origin, so only the expected start is
      // checked; the popup's is checked only for its scheme.
      EXPECT_TRUE(report.url.starts_with(cases[i].report.url)) << report.url;
      // With the URL made equal, the comparison covers the label, outcome, file name, folder and
      // error.
      report.url = cases[i].report.url;
      EXPECT_EQ(report, cases[i].report);
    }
    // Refused downloads leave nothing, and no download leaves anything but its file.
    EXPECT_EQ(folder_contents(folder),
              (std::map<std::string, std::string>{{"report.pdf", kUsersReport},
                                                  {"report (1).pdf", kReport},
                                                  {"report (2).pdf", kReport},
                                                  {"notes.txt", "the page's notes"}}));
    // No further report arrived after the last case.
    EXPECT_EQ(heard.count(), std::size(cases));
    EXPECT_EQ(main->url(), page_url);
  });
  // Keeps the temporary config from reaching later tests in this process.
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vandrel::shell
