/*
 * Tests for the GTK backend. Most tests build an App with Builder on a backend from gtk_backend(),
 * run it under a Watchdog and check what the run reports: event order, exit codes, which thread
 * jobs ran on, SIGTERM handling and panics. Other tests check that GLib messages are bridged into
 * the recording sink and reach the on-disk log before a fatal abort, that PNGs decode into RGBA,
 * and that a custom URI scheme serves a real offscreen WebKit view. The fatal-message test runs
 * its helper as a separate child process, and the panic test uses death tests, because both must
 * end a process.
 */
#include "shell/gtk/gtk_backend.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_sink.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/gtk/uri_schemes.h"
#include "watchdog.h"

// Passed to posix_spawn so the helper inherits this process's environment; the helper then
// overwrites HOME itself.
extern char** environ;

namespace vandrel::shell {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Seen = ::vandrel::test::LoggedMessage;

// Takes every message, so that the bridge's mapping shows unfiltered.
::vandrel::test::RecordingSink& sink() { return ::vandrel::test::RecordingSink::installed(); }

// Scans every message recorded so far and keeps all exact matches, so a caller can assert that a
// message arrived exactly once rather than merely at least once.
std::vector<Seen> messages_with_text(const std::string& text) {
  std::vector<Seen> found;
  for (const auto& seen : sink().messages())
    if (seen.text == text) found.push_back(seen);
  return found;
}

// On failure this records a non-fatal expectation with the error text and returns null, so callers
// still need ASSERT_TRUE on the pointer.
std::shared_ptr<Backend> gtk_backend() {
  auto backend = gtk::create_gtk_backend();
  EXPECT_TRUE(backend.has_value()) << backend.error().text();
  return backend ? *backend : nullptr;
}

ApplicationContext empty_context() { return ApplicationContext{}; }

// Reduces events to their kinds so ElementsAre can compare the sequence; the exit code is checked
// separately on the last event.
std::vector<RunEventKind> kinds(const std::vector<RunEvent>& events) {
  std::vector<RunEventKind> result;
  for (const auto& event : events) result.push_back(event.kind);
  return result;
}

using test::Watchdog;

// The expected log order needs setup to run before the job posted ahead of run executes, and
// posted jobs to run in the order they were posted.
TEST(GtkBackend, RunsReadyThenPostedJobsThenExitsWithTheRequestedCode) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::string> log;
  Builder builder;
  builder.setup([&log](App& app) -> Result<void> {
    log.push_back("setup");
    app.post_to_event_loop([&log, app] {
      log.push_back("job");
      app.request_exit(5);
    });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  EXPECT_TRUE(app->post_to_event_loop([&log] { log.push_back("posted before run"); }));
  Watchdog watchdog(*app, 30);

  std::vector<RunEvent> events;
  bool all_on_main = true;
  // Records every event and checks that each callback arrives on the thread that called run.
  int code = app->run([&](const App&, const RunEvent& event) {
    events.push_back(event);
    all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
  });

  EXPECT_EQ(code, 5);
  EXPECT_THAT(kinds(events),
              ElementsAre(RunEventKind::kReady, RunEventKind::kExitRequested, RunEventKind::kExit));
  EXPECT_EQ(events.back().exit_code, 5);
  EXPECT_TRUE(all_on_main);
  EXPECT_THAT(log, ElementsAre("setup", "posted before run", "job"));
  // Once run has returned, posting is refused and reports false.
  EXPECT_FALSE(app->post_to_event_loop([] {}));
}

TEST(GtkBackend, DispatchesFromAWorkerAndFailsOnceTheLoopHasEnded) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  const auto main_thread = std::this_thread::get_id();
  std::thread worker;
  // Starts as a failure, so a worker that never got to dispatch leaves the later check false.
  Result<void> dispatched = fail("not run");
  // Atomic because the dispatched job writes it on the UI thread while this thread reads it after
  // the run.
  std::atomic<bool> ran_on_main{false};
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    worker = std::thread([&, app] {
      dispatched = app.dispatch_to_ui_thread(
          [&] { ran_on_main = std::this_thread::get_id() == main_thread; });
      app.request_exit(0);
    });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  Watchdog watchdog(*app, 30);
  EXPECT_EQ(app->run({}), 0);
  // Joined before `dispatched` is read, because the worker thread writes it.
  worker.join();
  EXPECT_TRUE(dispatched.has_value());
  EXPECT_TRUE(ran_on_main);

  Result<void> late;
  // After the loop has ended, a dispatch from another thread has to fail instead of queueing work
  // that would never run.
  std::thread([&] { late = app->dispatch_to_ui_thread([] {}); }).join();
  EXPECT_FALSE(late.has_value());
}

// A SIGTERM sent from a posted job must give exit code 0 and the same event sequence as
// request_exit.
TEST(GtkBackend, SigtermIsAnOrdinaryExit) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  Builder builder;
  builder.setup([](App& app) -> Result<void> {
    app.post_to_event_loop([] { kill(getpid(), SIGTERM); });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  Watchdog watchdog(*app, 30);
  std::vector<RunEvent> events;
  int code = app->run([&](const App&, const RunEvent& event) { events.push_back(event); });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(kinds(events),
              ElementsAre(RunEventKind::kReady, RunEventKind::kExitRequested, RunEventKind::kExit));
}

TEST(GtkBackendDeathTest, APanicInsideTheLoopLeavesItWithoutExitAndEndsWith101) {
  // The threadsafe style re-executes the test binary for each death statement instead of forking a
  // process that may already hold GTK threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool fail_setup;  // else a posted job panics
    const char* message;
  };
  const Case cases[] = {
      {"failing setup hook", true,
       "Failed to setup app: error encountered during setup hook: no main window"},
      {"panicking job", false, "the job broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs inside the death-test child; the return codes 2 and 3 separate setup failures from the
    // panic path, which must end with 101.
    auto body = [&c] {
      return panic::run_main([&c] {
        auto backend = gtk::create_gtk_backend();
        if (!backend) return 2;
        Builder builder;
        builder.setup([&c](App& app) -> Result<void> {
          if (c.fail_setup) return fail("no main window");
          app.post_to_event_loop([] { panic::panic("the job broke"); });
          app.post_to_event_loop([] { panic::write_to_standard_error("later job ran\n"); });
          return {};
        });
        auto app = builder.build(*backend, empty_context());
        if (!app) return 3;
        app->run([](const App&, const RunEvent& event) {
          if (event.kind == RunEventKind::kExit)
            panic::write_to_standard_error("exit event seen\n");
        });
        return 0;
      });
    };
    // 101 can only come from the panic path, since body otherwise returns 0, 2 or 3. Neither the
    // exit event nor the job posted after the panicking one may print.
    EXPECT_EXIT(panic::exit_process(body()), ::testing::ExitedWithCode(101),
                AllOf(HasSubstr(c.message), Not(HasSubstr("exit event seen")),
                      Not(HasSubstr("later job ran"))));
  }
}

TEST(GtkBackend, BridgesGlibMessagesToTheLoggingFacade) {
  // Installs the recording sink before the backend exists, so messages bridged from then on are
  // captured.
  sink();
  ASSERT_TRUE(gtk_backend());
  struct Case {
    const char* domain;  // null: no domain
    GLogLevelFlags level;
    log::Level expected_level;
    const char* expected_target;
  };
  // Warning maps to kWarn, critical to kError, and message and info both map to kInfo. A null
  // domain gets the target "glib".
  const Case cases[] = {
      {"Gtk", G_LOG_LEVEL_WARNING, log::Level::kWarn, "Gtk"},
      {"GLib-GObject", G_LOG_LEVEL_CRITICAL, log::Level::kError, "GLib-GObject"},
      {"WebKit", G_LOG_LEVEL_MESSAGE, log::Level::kInfo, "WebKit"},
      {"Gdk", G_LOG_LEVEL_INFO, log::Level::kInfo, "Gdk"},
      {nullptr, G_LOG_LEVEL_WARNING, log::Level::kWarn, "glib"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Gives every case its own text ("bridged message 1" to "5"), so each lookup finds only that
    // case's message.
    const std::string text = "bridged message " + std::to_string(++n);
    SCOPED_TRACE(text);
    // Passed through "%s" so the text is never read as a format string.
    g_log(c.domain, c.level, "%s", text.c_str());
    auto seen = messages_with_text(text);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, c.expected_level);
    EXPECT_EQ(seen[0].target, c.expected_target);
  }
}

// A message that ends the process reaches the log before GLib aborts, although the writer thread
// has 200 records to write before it.
TEST(GtkBackend, AFatalGlibMessageIsOnDiskBeforeTheProcessEnds) {
  struct Case {
    const char* mode;
    const char* level;
  };
  // `level` is the level string expected in the last log record. A critical message made fatal is
  // expected to log as ERROR, while a warning made fatal for its domain logs as WARN.
  const Case cases[] = {
      {"error", "ERROR"},
      {"structured-error", "ERROR"},
      {"fatal-critical", "ERROR"},
      {"fatal-domain-warning", "WARN"},
  };
  for (const Case& c : cases) {
    // Three runs per mode, because the outcome depends on how the writer thread and the abort are
    // timed.
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(run));
      // mkdtemp replaces the trailing XXXXXX in place through home.data(). The helper uses this
      // folder as HOME, so the log lands under it.
      std::string home = ::testing::TempDir() + "glib_fatal_XXXXXX";
      ASSERT_NE(::mkdtemp(home.data()), nullptr);
      std::vector<char*> argv = {const_cast<char*>(VANDREL_GLIB_FATAL_HELPER), home.data(),
                                 const_cast<char*>(c.mode), nullptr};
      pid_t pid;
      ASSERT_EQ(
          ::posix_spawn(&pid, VANDREL_GLIB_FATAL_HELPER, nullptr, nullptr, argv.data(), environ),
          0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // The helper returns 4 if GLib lets the message through without aborting, so a normal exit
      // fails this check.
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;

      std::ifstream in(home + "/.vandrel/logs/vandrel-desktop.webview.log.jsonl");
      std::vector<json::Value> records;
      for (std::string line; std::getline(in, line);) records.push_back(json::Value::parse(line));
      // The helper's 200 filler records plus two more, the last of which must be the fatal
      // message.
      ASSERT_EQ(records.size(), 202u);
      EXPECT_EQ(records.back()["msg"], "native_log");
      EXPECT_EQ(records.back()["level"], c.level);
      EXPECT_EQ(records.back()["message"], "the fatal message");
      EXPECT_EQ(records.back()["context"], json::Value({{"target", "Helper"}}));
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    }
  }
}

// gdk_pixbuf_save_to_buffer allocates the buffer; it is copied into the string and then released
// with g_free.
std::string encode_png(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// A w×h image whose pixel (x, y) is (x, y, x + y, alpha).
GdkPixbuf* make_pixbuf(int w, int h, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  // Rows can be padded, so each pixel is addressed through the rowstride rather than w × channels.
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guchar* p = pixels + y * stride + x * channels;
      p[0] = static_cast<guchar>(x);
      p[1] = static_cast<guchar>(y);
      p[2] = static_cast<guchar>(x + y);
      if (alpha) p[3] = static_cast<guchar>(40 * x + 10 * y);
    }
  }
  return pixbuf;
}

// Decoding runs on a separate thread. The result must be tightly packed 4-byte pixels in row-major
// order, with colour values left unpremultiplied.
TEST(GtkBackend, DecodesPngIntoStraightRgbaRowsOnAnyThread) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->large_icon_size(), 48);
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
    GdkPixbuf* pixbuf = make_pixbuf(3, 2, alpha);
    const std::string png = encode_png(pixbuf);
    g_object_unref(pixbuf);
    Result<RgbaImage> image = fail("not run");
    std::thread([&] { image = backend->decode_png(png); }).join();
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    ASSERT_EQ(image->rgba.size(), 3u * 2u * 4u);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        // Pixel (x, y) starts at byte (y·3 + x)·4. For example, (2, 1) starts at byte 20 and must
        // read (2, 1, 3, 90), or alpha 255 when the source has no alpha channel.
        const uint8_t* p = image->rgba.data() + (y * 3 + x) * 4;
        EXPECT_EQ(p[0], x);
        EXPECT_EQ(p[1], y);
        EXPECT_EQ(p[2], x + y);
        EXPECT_EQ(p[3], alpha ? 40 * x + 10 * y : 255u);
      }
    }
  }
  // Both garbage input and empty input must fail rather than produce an image.
  EXPECT_FALSE(backend->decode_png("not a png").has_value());
  EXPECT_FALSE(backend->decode_png("").has_value());
}

constexpr char kTestScheme[] = "vandrel-start-test";
// "/silent" gets no answer from its handler: its load must fail rather than hang.
constexpr char kFetchPage[] =
    "<!doctype html><title>loading</title><script>"
    "Promise.all(["
    "  fetch('/data').then(r => r.text().then(t =>"
    "      r.status + ' ' + r.headers.get('x-test') + ' ' + t)),"
    "  fetch('/silent').then(() => 'answered', () => 'rejected')])"
    "  .then(([a, b]) => { document.title = a + ' | ' + b; },"
    "        e => { document.title = 'failed ' + e; });"
    "</script>";
// An offscreen web view labelled "main" on `uri`; the first title the page sets other than
// "loading" goes to `title` and ends the loop.
GtkWidget* open_offscreen_view(App& app, const char* uri, std::string* title) {
  // The label is stored under kWebviewLabelKey; the handler expects every request from this view
  // to carry "main" as its webview label.
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new();
  g_object_set_data_full(G_OBJECT(view), gtk::kWebviewLabelKey, g_strdup("main"), g_free);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  struct Watch {
    App app;
    std::string* title;
  };
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK. The
  // heap-allocated Watch is deleted by the closure's destroy notify.
  g_signal_connect_data(
      view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        const char* text = webkit_web_view_get_title(v);
        // Skips empty titles and the page's initial "loading" title, so only the result title ends
        // the loop.
        if (text == nullptr || *text == '\0' || std::string(text) == "loading") return;
        *watch->title = text;
        watch->app.request_exit(0);
      }),
      new Watch{app, title}, [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
      GConnectFlags{});
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  return window;
}

TEST(GtkBackend, ServesACustomSchemeToARealWebView) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  std::vector<std::string> requests;
  std::string title;
  Builder builder;
  builder.register_custom_protocol(
      kTestScheme,
      [&requests](const App&, const SchemeRequest& request, SchemeResponder responder) {
        requests.push_back(request.method + " " + request.uri + " " + request.webview_label);
        // Returning without respond drops the responder, and the page expects this fetch to be
        // rejected.
        if (request.uri.ends_with("/silent")) return;
        if (request.uri.ends_with("/data")) {
          // Answered from another thread: the backend carries the answer to the UI thread.
          std::thread([responder = std::move(responder)]() mutable {
            responder.respond({.status = 201,
                               .headers = {{"X-Test", "yes"}, {"Content-Type", "text/plain"}},
                               .body = "payload"});
          }).detach();
          return;
        }
        responder.respond({.status = 200,
                           .headers = {{"Content-Type", "text/html; charset=utf-8"},
                                       {"Cache-Control", "no-store"}},
                           .body = kFetchPage});
      });
  GtkWidget* window = nullptr;
  builder.setup([&](App& app) -> Result<void> {
    window = open_offscreen_view(app, "vandrel-start-test://localhost/", &title);
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // Given a longer limit than the other tests, since a real web view has to load the page.
  Watchdog watchdog(*app, 60);
  EXPECT_EQ(app->run({}), 0);
  // Null if setup never ran.
  if (window != nullptr) gtk_widget_destroy(window);

  // "201 yes payload" comes from the /data status, its X-Test header and its body; "rejected"
  // comes from the unanswered /silent fetch.
  EXPECT_EQ(title, "201 yes payload | rejected");
  // Unordered, because the two fetches run concurrently and may reach the handler in either order.
  EXPECT_THAT(requests,
              ::testing::UnorderedElementsAre("GET vandrel-start-test://localhost/ main",
                                              "GET vandrel-start-test://localhost/data main",
                                              "GET vandrel-start-test://localhost/silent main"));
}

}  // namespace
}  // namespace vandrel::shell
