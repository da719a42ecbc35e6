/*
 * Tests of the GTK web view window in the real engine. Each test builds an application on a new
 * GTK backend that serves one fixed page through a custom scheme, runs the loop, and drives
 * windows from a worker thread, reading widget and engine state back on the UI thread through
 * on_ui. The tests cover the first load with initialization scripts, hooks and sizes, reload after
 * a killed web process, a page's window.close, failed loads, a data: sub-frame, window icons, and
 * saved window geometry. The recording sink is shared by the tests; runtime_messages reads only
 * its runtime-target entries.
 */
#include "shell/webview_window.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../shell/test_context.h"
#include "../support/recording_sink.h"
#include "base/log/log.h"
#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/components.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/log_targets.h"
#include "shell/window_core.h"
#include "shell/window_state.h"
#include "web_processes.h"
#include "webview_scenario.h"

namespace vandrel::shell {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every request on this scheme gets the same page, whatever its path, so any URL of the scheme
// shows kPage.
constexpr char kScheme[] = "vandrel-window-test";
constexpr char kPageUrl[] = "vandrel-window-test://localhost/page";
// Reports what the initialization scripts left before the page's own script ran.
constexpr char kPage[] =
    "<!doctype html><title>loading</title><script>"
    "document.title = JSON.stringify({order: window.__order || null,"
    "  ipc: typeof window.__VANDREL_IPC__});"
    "</script>";

::vandrel::test::RecordingSink& sink() { return ::vandrel::test::RecordingSink::installed(); }

// What the web view layer wrote under its runtime target.
std::vector<std::string> runtime_messages() {
  // Keeps the order in which the sink recorded the messages and drops those of any other target.
  std::vector<std::string> texts;
  for (const auto& logged : sink().messages())
    if (logged.target == kRuntimeTarget) texts.push_back(logged.text);
  return texts;
}

using test::eventually;
using test::native_of;
using test::on_ui;
using test::page_title;
using test::run_scenario;
using test::web_processes;

// The handler answers each request with status 200 and kPage as UTF-8 HTML, ignoring the request
// itself.
Builder builder_with_page() {
  Builder builder;
  builder.register_custom_protocol(kScheme, [](const App&, const SchemeRequest&,
                                               SchemeResponder responder) {
    responder.respond(
        {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = kPage});
  });
  return builder;
}

// An application on a new GTK backend that serves the test page, with `components` registered.
Result<App> app_with_page(std::vector<std::unique_ptr<Component>> components = {},
                          ApplicationContext context = {}) {
  // A backend that cannot be created comes back as the application's error, so the callers' ASSERT
  // prints its text.
  auto backend = gtk::create_gtk_backend();
  if (!backend) return std::unexpected(backend.error());
  Builder builder = builder_with_page();
  // The components are moved into the builder; the caller's vector is left holding empty pointers.
  for (auto& component : components) builder.register_shell_plugin(std::move(component));
  return builder.build(*backend, std::move(context));
}

// A capability that covers the test page in "main", so that the page has the IPC global.
ApplicationContext context_with_ipc() {
  ApplicationContext context;
  // The permission catalogue has to know the manifest for the capability's permission to resolve.
  context.permission_authority.catalogue = {test::program_manifest()};
  Capability capability;
  capability.identifier = "test-page";
  capability.local = true;
  // Only the window labelled "main" is named, which is the label the first test gives its window,
  // where the page reports the IPC global as "object".
  capability.add_window("main").add_permission("allow-record-diagnostic");
  context.shell_config.capabilities = {capability};
  return context;
}

// Calls app->run directly instead of run_scenario so that every run event, including the ones
// after the loop is asked to end, is recorded.
TEST(GtkWebviewWindow, LoadsItsFirstPageWithItsScriptsHooksAndSize) {
  auto app = app_with_page({}, context_with_ipc());
  ASSERT_TRUE(app.has_value()) << app.error().text();

  std::mutex mutex;
  std::vector<std::string> loads;
  std::vector<std::string> navigations;
  std::vector<std::string> events;
  std::vector<RunEvent> run_events;
  std::thread worker;
  int code = app->run([&](const App& a, const RunEvent& event) {
    // Appended on the UI thread by the run callback and read only after run returns, so it needs
    // no lock.
    run_events.push_back(event);
    if (event.kind != RunEventKind::kReady) return;
    // The worker takes the App by value, since the callback's reference ends when the callback
    // returns.
    worker = std::thread([&, a] {
      auto attributes = new_window_attributes("main", kPageUrl);
      attributes.title = "vandrel test";
      attributes.inner_size = LogicalSize{1440, 960};
      attributes.min_inner_size = LogicalSize{900, 640};
      attributes.devtools = true;
      attributes.drag_drop_handler = false;
      // The scripts run in the order added and before the page's script; the second already sees
      // the IPC global, so the page reports ["first","object"].
      add_initialization_script(attributes, "window.__order = ['first'];");
      add_initialization_script(attributes, "window.__order.push(typeof window.__VANDREL_IPC__);");
      attributes.navigation_hook = [&](const url::Url& url, const UserGesture&) {
        std::lock_guard lock(mutex);
        navigations.push_back(url.href());
        // Returning false refuses the navigation: data: URLs are refused, everything else,
        // including the first page, goes on.
        return url.scheme() != "data";
      };
      attributes.page_load_hook = [&](const WebviewWindow& w, const std::string& url,
                                      PageLoadEvent event) {
        std::lock_guard lock(mutex);
        loads.push_back(w.label() +
                        (event == PageLoadEvent::kStarted ? " started " : " finished ") + url);
      };
      auto window = build_webview_window(a, std::move(attributes));
      ASSERT_TRUE(window.has_value()) << window.error().text();
      // A second window with a label that is already in use is refused while the first exists.
      auto again = build_webview_window(a, new_window_attributes("main", kPageUrl));
      EXPECT_FALSE(again.has_value());

      // The title is "loading" from the HTML, then replaced by the page's script with the JSON
      // report; waiting for neither means the script has run.
      EXPECT_TRUE(eventually(
          [&] { return page_title(a, *window) != "loading" && !page_title(a, *window).empty(); }));
      EXPECT_EQ(page_title(a, *window), R"({"order":["first","object"],"ipc":"object"})");
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return loads.size() >= 2;
      }));
      {
        std::lock_guard lock(mutex);
        // Exactly one started and one finished load, both for the first page, each prefixed with
        // the window's label.
        EXPECT_THAT(loads, ElementsAre(std::string("main started ") + kPageUrl,
                                       std::string("main finished ") + kPageUrl));
      }
      EXPECT_EQ(window->title(), "vandrel test");
      EXPECT_EQ(window->url(), kPageUrl);

      // The web view's own area has the inner size; the menu bar, if any, comes on top.
      EXPECT_TRUE(eventually([&] {
        return on_ui<bool>(a, [&] {
          GtkWidget* view = GTK_WIDGET(native_of(*window)->view());
          return gtk_widget_get_allocated_width(view) == 1440 &&
                 gtk_widget_get_allocated_height(view) == 960;
        });
      }));
      auto min_size = on_ui<std::pair<int, int>>(a, [&] {
        int w = 0, h = 0;
        // The minimum inner size is kept as the view's size request, so 900 by 640 comes back
        // here.
        gtk_widget_get_size_request(GTK_WIDGET(native_of(*window)->view()), &w, &h);
        return std::pair{w, h};
      });
      EXPECT_EQ(min_size, (std::pair{900, 640}));
      EXPECT_TRUE(on_ui<bool>(a, [&] {
        // devtools = true turns on the developer extras; scripts may also open windows without a
        // gesture.
        WebKitSettings* settings = webkit_web_view_get_settings(native_of(*window)->view());
        return webkit_settings_get_enable_developer_extras(settings) &&
               webkit_settings_get_javascript_can_open_windows_automatically(settings);
      }));

      EXPECT_TRUE(window->evaluate_script("document.title = 'evaluated'"));
      EXPECT_TRUE(eventually([&] { return page_title(a, *window) == "evaluated"; }));

      // navigate succeeds as a request even though the hook refuses it; the wait is for the hook
      // to have seen the data: URL.
      EXPECT_TRUE(window->navigate(*url::Url::parse("data:text/html,<title>data</title>")));
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !navigations.empty() && navigations.back().starts_with("data:");
      }));
      // A cancelled navigation leaves the page where it was.
      EXPECT_TRUE(window->evaluate_script("document.title = 'still here'"));
      EXPECT_TRUE(eventually([&] { return page_title(a, *window) == "still here"; }));
      EXPECT_EQ(window->url(), kPageUrl);

      // A second window shown neither on screen, in the taskbar, nor with focus on map, checked
      // through its GtkWindow.
      auto popup = new_window_attributes("hidden", "about:blank");
      popup.visible = false;
      popup.focused = false;
      popup.skip_taskbar = true;
      auto hidden = build_webview_window(a, std::move(popup));
      ASSERT_TRUE(hidden.has_value());
      EXPECT_TRUE(on_ui<bool>(a, [&] {
        GtkWindow* w = native_of(*hidden)->window();
        return !gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_skip_taskbar_hint(w) &&
               !gtk_window_get_focus_on_map(w);
      }));
      EXPECT_TRUE(hidden->on_window_event([&](const WindowEvent& event) {
        std::lock_guard lock(mutex);
        if (event.kind == WindowEventKind::kDestroyed) events.push_back("hidden destroyed");
      }));
      // Destroying is asynchronous: the window leaves the registry later, and after that a script
      // on its handle fails.
      EXPECT_TRUE(hidden->destroy());
      EXPECT_TRUE(eventually([&] { return !find_webview_window(a, "hidden"); }));
      EXPECT_EQ(list_webview_windows(a).size(), 1u);
      EXPECT_FALSE(hidden->evaluate_script("1").has_value());
      {
        std::lock_guard lock(mutex);
        // The destroyed event reached the handler registered before destroy, and only once.
        EXPECT_THAT(events, ElementsAre("hidden destroyed"));
      }
      // The last window going ends the loop as an ordinary exit.
      EXPECT_TRUE(window->destroy());
    });
  });
  // run returns only after the loop ended, and the worker's captures refer to this frame, so the
  // join must come before any of them goes.
  worker.join();
  EXPECT_EQ(code, 0);
  // The last two run events are the exit request made by destroying the last window and the exit
  // itself, with code 0.
  ASSERT_GE(run_events.size(), 2u);
  EXPECT_EQ(run_events[run_events.size() - 2].kind, RunEventKind::kExitRequested);
  EXPECT_EQ(run_events.back().kind, RunEventKind::kExit);
}

TEST(GtkWebviewWindow, ReloadsAViewWhoseWebProcessCrashed) {
  // Makes sure the recording sink is in place before the application logs its reload.
  sink();
  auto app = app_with_page();
  ASSERT_TRUE(app.has_value()) << app.error().text();
  std::mutex mutex;
  int finished = 0;
  bool skipped = false;
  // run_scenario does not end the loop itself, so the scenario calls request_exit on each path,
  // skipped or not.
  run_scenario(*app, [&] {
    auto attributes = new_window_attributes("main", kPageUrl);
    attributes.page_load_hook = [&](const WebviewWindow&, const std::string&, PageLoadEvent e) {
      std::lock_guard lock(mutex);
      if (e == PageLoadEvent::kFinished) ++finished;
    };
    auto window = build_webview_window(*app, std::move(attributes));
    ASSERT_TRUE(window.has_value()) << window.error().text();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      // One finished load is the first page; the kill below must bring a second.
      return finished == 1;
    }));
    // Web processes that are children of this process or of its sandbox helper; with none found
    // the test is skipped instead of failing.
    auto processes = web_processes();
    if (processes.empty()) {
      skipped = true;
    } else {
      // JavaScriptCore handles SIGSEGV itself; an uncatchable end is what a crash looks like.
      for (pid_t pid : processes) kill(pid, SIGKILL);
      // The window reloads its page in a new web process, which the hook sees as a second finished
      // load.
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return finished == 2;
      }));
      EXPECT_THAT(runtime_messages(), ::testing::Contains("webview reloaded"));
    }
    app->request_exit(0);
  });
  if (skipped) GTEST_SKIP() << "no web process of this process found to crash";
}

TEST(GtkWebviewWindow, APagesWindowCloseClosesAPopupButNoApplicationWindow) {
  sink().take();
  auto app = app_with_page();
  ASSERT_TRUE(app.has_value()) << app.error().text();
  run_scenario(*app, [&] {
    auto main = build_webview_window(*app, new_window_attributes("main", kPageUrl));
    ASSERT_TRUE(main.has_value()) << main.error().text();
    // The external-popup- label and the opener make this window a popup opened by "main".
    auto attributes = new_window_attributes("external-popup-main-1", kPageUrl);
    attributes.opener_label = "main";
    auto popup = build_webview_window(*app, std::move(attributes));
    ASSERT_TRUE(popup.has_value()) << popup.error().text();
    // Both pages must have run their script, so their windows are live before the close calls.
    for (const WebviewWindow* window : {&*main, &*popup}) {
      EXPECT_TRUE(eventually([&] {
        return page_title(*app, *window) != "loading" && !page_title(*app, *window).empty();
      }));
    }
    // Each page is on its first history entry, where the engine lets a script close its window.
    EXPECT_TRUE(main->evaluate_script("window.close(); window.close(); document.title = 'asked'"));
    EXPECT_TRUE(eventually([&] { return page_title(*app, *main) == "asked"; }));
    EXPECT_TRUE(popup->evaluate_script("window.close()"));
    // A popup's own window.close is honoured, and its window leaves the registry.
    EXPECT_TRUE(eventually([&] { return !find_webview_window(*app, "external-popup-main-1"); }));
    EXPECT_TRUE(find_webview_window(*app, "main"));
    EXPECT_TRUE(main->evaluate_script("document.title = 'still open'"));
    EXPECT_TRUE(eventually([&] { return page_title(*app, *main) == "still open"; }));
    const auto messages = runtime_messages();
    // The two refused calls from "main" leave one refusal message between them, and the popup's
    // accepted close leaves none.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& text) {
                              return text.starts_with("window.close() from the page refused");
                            }),
              1);
    app->request_exit(0);
  });
}

// A TCP port of the loopback that nothing listens on once this returns.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname both reads and writes this length.
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free port";
  }
  close(fd);
  // The port comes in network byte order and is turned to host order.
  return ntohs(address.sin_port);
}

TEST(GtkWebviewWindow, AFailedLoadGoesToItsHookInsteadOfAnErrorPage) {
  auto app = app_with_page();
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // A loopback port that was just free: nothing listens there, and the load fails at once.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(free_port()) + "/page";
  // Held through a shared_ptr by both hooks, which run on the UI thread, so the mutex guards every
  // read from the worker.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> loads;
    std::vector<std::string> failures;
  };
  struct Case {
    const char* label;
    bool take;
    bool from_page;  // the page shown navigates to the unreachable one
  };
  // "taken": the hook returns true and only the started load is seen; "left": it returns false and
  // the failed load finishes; "left-from-a-page": the same, reached by the page's own navigation.
  const Case cases[] = {
      {"taken", true, false},
      {"left", false, false},
      {"left-from-a-page", false, true},
  };
  run_scenario(*app, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      // Copied out so the failure hook captures the value, not the loop's reference.
      const bool take = c.take;
      auto seen = std::make_shared<Seen>();
      auto attributes = new_window_attributes(c.label, c.from_page ? kPageUrl : unreachable);
      attributes.page_load_hook = [seen](const WebviewWindow&, const std::string& url,
                                         PageLoadEvent event) {
        std::lock_guard lock(seen->mutex);
        seen->loads.push_back((event == PageLoadEvent::kStarted ? "started " : "finished ") + url);
      };
      attributes.load_failed_hook = [seen, take](const WebviewWindow&, const std::string& url,
                                                 const std::string& error) {
        std::lock_guard lock(seen->mutex);
        seen->failures.push_back(url + " " + error);
        return take;
      };
      auto window = build_webview_window(*app, std::move(attributes));
      ASSERT_TRUE(window.has_value()) << window.error().text();
      if (c.from_page) {
        // Two loads, started and finished, of kPageUrl before the page is sent to the unreachable
        // address.
        EXPECT_TRUE(eventually([&] {
          std::lock_guard lock(seen->mutex);
          return seen->loads.size() == 2;
        }));
        EXPECT_TRUE(window->evaluate_script("location.href = '" + unreachable + "';"));
      }
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return !seen->failures.empty();
      }));
      // The engine's error page, when it shows one, is a load of its own that finishes.
      EXPECT_TRUE(eventually([&] {
        return on_ui<bool>(*app,
                           [&] { return !webkit_web_view_is_loading(native_of(*window)->view()); });
      }));
      {
        std::lock_guard lock(seen->mutex);
        // Exactly one failure per failed load; a second one would come from the reload below.
        ASSERT_EQ(seen->failures.size(), 1u);
        EXPECT_THAT(seen->failures[0], HasSubstr(unreachable + " "));
        // The failure is "url error"; being longer than the URL and its space means the engine
        // gave a non-empty error text.
        EXPECT_GT(seen->failures[0].size(), unreachable.size() + 1) << "no engine text";
        // When the hook takes the failure no finished load and no error page follow, so only the
        // start is recorded.
        if (take) {
          EXPECT_THAT(seen->loads, ElementsAre("started " + unreachable));
          continue;
        }
        // The failed load finishes under its own address, not the page's before it; the engine's
        // error page, when it shows one, comes as a load of its own for that address too.
        const size_t first = c.from_page ? 2 : 0;
        ASSERT_GE(seen->loads.size(), first + 2);
        EXPECT_EQ(seen->loads[first], "started " + unreachable);
        EXPECT_EQ(seen->loads[first + 1], "finished " + unreachable);
        // Every later load, an error page's included, names the unreachable address and never the
        // page before it.
        for (size_t i = first; i < seen->loads.size(); ++i)
          EXPECT_THAT(seen->loads[i], HasSubstr(unreachable));
      }
      // The view names the failed page, and reloading asks for it again.
      EXPECT_EQ(window->url(), unreachable);
      // Reloading asks for the failed address again, which fails again and brings the second
      // failure.
      EXPECT_TRUE(window->reload());
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->failures.size() == 2;
      }));
      // Held to the end of this iteration, which is also the end of the last read.
      std::lock_guard lock(seen->mutex);
      EXPECT_THAT(seen->failures[1], HasSubstr(unreachable + " "));
    }
    app->request_exit(0);
  });
}

// WebKitGTK puts sub-frame navigations to the navigation hook too; a data: frame, which the main
// frame's rule refuses, still loads, while the main frame never shows a data: document.
TEST(GtkWebviewWindow, ASubFrameLoadsADataDocumentThatTheMainFrameMayNotShow) {
  auto app = app_with_page();
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // Atomic because the hook increments on the UI thread while the worker reads.
  std::atomic<int> finished{0};
  run_scenario(*app, [&] {
    auto attributes = new_window_attributes("main", kPageUrl);
    attributes.navigation_hook = [](const url::Url& url, const UserGesture&) {
      return url.scheme() != "data";
    };
    attributes.page_load_hook = [&](const WebviewWindow&, const std::string&, PageLoadEvent e) {
      if (e == PageLoadEvent::kFinished) ++finished;
    };
    auto window = build_webview_window(*app, std::move(attributes));
    ASSERT_TRUE(window.has_value()) << window.error().text();
    // A title starting with "{" is the page's JSON report, so its script has run and the body
    // exists.
    ASSERT_TRUE(eventually([&] { return page_title(*app, *window).starts_with("{"); }));
    // The listener turns the frame's message into the title, so the title can only change if the
    // refused data: frame still loaded and ran.
    EXPECT_TRUE(window->evaluate_script(
        "window.addEventListener('message', (event) => { document.title = event.data; });"
        "const frame = document.createElement('iframe');"
        "frame.src = 'data:text/html,<script>parent.postMessage(\"from the data frame\", \"*\")"
        "</script>';"
        "document.body.append(frame);"));
    EXPECT_TRUE(eventually([&] { return page_title(*app, *window) == "from the data frame"; }));
    // The main frame's data: navigation goes on to its response, which is refused there: the
    // load ends, and the page is still the one before.
    const int finished_before = finished.load();
    EXPECT_TRUE(window->navigate(*url::Url::parse("data:text/html,<title>data</title>")));
    EXPECT_TRUE(eventually([&] { return finished.load() > finished_before; }));
    EXPECT_TRUE(window->evaluate_script("document.title = 'still here'"));
    EXPECT_TRUE(eventually([&] { return page_title(*app, *window) == "still here"; }));
    // The refused main-frame navigation leaves the address on the first page.
    EXPECT_EQ(window->url(), kPageUrl);
    app->request_exit(0);
  });
}

TEST(GtkWebviewWindow, EveryWindowAndTheDialogsTakeTheApplicationIcon) {
  ApplicationContext context;
  // 2 by 3 pixels at four RGBA bytes each is 24 bytes.
  context.default_window_icon =
      RgbaImage{.width = 2, .height = 3, .rgba = std::vector<uint8_t>(24, 200)};
  auto app = app_with_page({}, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  run_scenario(*app, [&] {
    // The first window and a later one both take the icon, not only "main".
    for (const char* label : {"main", "window-1"}) {
      SCOPED_TRACE(label);
      auto window = build_webview_window(*app, new_window_attributes(label, kPageUrl));
      ASSERT_TRUE(window.has_value()) << window.error().text();
      auto size = on_ui<std::pair<int, int>>(*app, [&] {
        GdkPixbuf* icon = gtk_window_get_icon(native_of(*window)->window());
        return icon ? std::pair{gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)}
                    : std::pair{0, 0};
      });
      // The window's icon has the default icon's 2 by 3 size, so the application icon was used as
      // given.
      EXPECT_EQ(size, (std::pair{2, 3}));
    }
    // GTK's default icon, which its dialogs and the About box take.
    EXPECT_TRUE(on_ui<bool>(*app, [] {
      GList* icons = gtk_window_get_default_icon_list();
      const bool set = icons != nullptr;
      g_list_free(icons);
      return set;
    }));
    app->request_exit(0);
  });
}

TEST(GtkWebviewWindow, SavesTheWindowStateAndRestoresItForTheLabel) {
  // Removed first so that no state file from an earlier run is restored by the first application.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "gtk-window-state";
  std::filesystem::remove_all(dir);
  // The state file is looked up under XDG_CONFIG_HOME, which makes its path the one built below
  // from the directory and the identifier.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  ApplicationContext context;
  context.shell_config.identifier = "test.vandrel.window-state";
  const std::string path = (dir / "test.vandrel.window-state" / ".window-state.json").string();
  // Popups, named with the external-popup- prefix, are kept out of the saved state.
  auto filter = [](std::string_view label) { return !label.starts_with("external-popup-"); };

  struct Seen {
    int width = 0, height = 0, x = 0, y = 0;
  };
  // Outer size and position of the GtkWindow, read together on the UI thread.
  auto read_window = [](const App& a, const WebviewWindow& window) {
    return on_ui<Seen>(a, [&] {
      Seen seen;
      GtkWindow* w = native_of(window)->window();
      gtk_window_get_size(w, &seen.width, &seen.height);
      gtk_window_get_position(w, &seen.x, &seen.y);
      return seen;
    });
  };

  {
    // The first application lives in this block; the file is read only after the block ends and
    // the application is gone.
    std::vector<std::unique_ptr<Component>> components;
    components.push_back(make_window_state_component(filter));
    auto app = app_with_page(std::move(components), context);
    ASSERT_TRUE(app.has_value()) << app.error().text();
    run_scenario(*app, [&] {
      auto attributes = new_window_attributes("main", kPageUrl);
      // Asks for 800 by 600, which the resize below replaces, so the saved values can only come
      // from the later geometry.
      attributes.inner_size = LogicalSize{800, 600};
      auto window = build_webview_window(*app, std::move(attributes));
      ASSERT_TRUE(window.has_value());
      auto popup =
          build_webview_window(*app, new_window_attributes("external-popup-main-1", "about:blank"));
      ASSERT_TRUE(popup.has_value());
      EXPECT_TRUE(app->dispatch_to_ui_thread([&] {
        gtk_window_resize(native_of(*window)->window(), 1000, 700);
        gtk_window_move(native_of(*window)->window(), 100, 120);
      }));
      // Resize and move are requests to the window manager; the wait is until GTK reports the new
      // geometry.
      EXPECT_TRUE(eventually([&] {
        Seen seen = read_window(*app, *window);
        return seen.width == 1000 && seen.height == 700 && seen.x == 100 && seen.y == 120;
      }));
      app->request_exit(0);
    });
  }
  auto saved = read_window_state_file(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  ASSERT_TRUE(saved->contains("main"));
  EXPECT_FALSE(saved->contains("external-popup-main-1"));
  // Only "main" is saved, with the geometry it had last.
  EXPECT_EQ(saved->at("main"), (WindowGeometry{.width = 1000, .height = 700, .x = 100, .y = 120}));

  {
    std::vector<std::unique_ptr<Component>> components;
    components.push_back(make_window_state_component(filter));
    auto app = app_with_page(std::move(components), context);
    ASSERT_TRUE(app.has_value()) << app.error().text();
    run_scenario(*app, [&] {
      auto attributes = new_window_attributes("main", kPageUrl);
      // The same 800 by 600 is asked for again; the saved geometry for the label has to win over
      // it.
      attributes.inner_size = LogicalSize{800, 600};
      auto window = build_webview_window(*app, std::move(attributes));
      ASSERT_TRUE(window.has_value());
      // Waits for the window to be mapped, since its size and position are only settled then.
      EXPECT_TRUE(eventually([&] {
        return on_ui<bool>(*app, [&] {
          return gtk_widget_get_mapped(GTK_WIDGET(native_of(*window)->window())) != FALSE;
        });
      }));
      Seen seen = read_window(*app, *window);
      EXPECT_EQ(seen.width, 1000);
      EXPECT_EQ(seen.height, 700);
      EXPECT_EQ(seen.x, 100);
      EXPECT_EQ(seen.y, 120);
      app->request_exit(0);
    });
  }
  // Unset so that later tests in this binary do not use this directory.
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vandrel::shell
