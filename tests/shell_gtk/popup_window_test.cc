#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/components.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/opener.h"
#include "shell/webview_window.h"
#include "shell/window_core.h"
#include "webview_scenario.h"
#include "x_input.h"

// Pop-up windows on the real web engine: the engine's new-window request answered with a
// related, hidden view; the page's window features; the pop-up's own navigation rule for its
// frames; the engine's close request; and the system handler through GIO.

namespace vandrel::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kScheme[] = "vandrel-popup-test";
constexpr char kPageUrl[] = "vandrel-popup-test://localhost/opener";
constexpr char kPage[] = "<!doctype html><title>opener</title>";

// Counts the connections made to a port on 127.0.0.1: the pop-ups' remote content must make
// none.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        int client = ::accept(socket_, nullptr, nullptr);
        if (client < 0) continue;
        ++connections_;
        ::close(client);
      }
    });
  }
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

using test::eventually;
using test::find_x_window;
using test::native_of;
using test::on_ui;
using test::page_title;
using test::run_scenario;

// Runs `script` in the opener's page and waits for what it hands to `report`.
std::string ask(const App& app, const WebviewWindow& window, const std::string& script) {
  static int asked = 0;
  const std::string tag = std::to_string(++asked) + ":";
  EXPECT_TRUE(window.evaluate_script("(() => { const report = (value) => { document.title = '" +
                                     tag + "' + JSON.stringify(value); }; " + script + " })();"));
  std::string title;
  EXPECT_TRUE(eventually([&] {
    title = page_title(app, window);
    return title.starts_with(tag);
  })) << script;
  return title.starts_with(tag) ? title.substr(tag.size()) : title;
}

Result<App> app_with_page(std::vector<std::unique_ptr<Component>> components = {}) {
  auto backend = gtk::create_gtk_backend();
  if (!backend) return std::unexpected(backend.error());
  Builder builder;
  builder.register_custom_protocol(kScheme, [](const App&, const SchemeRequest&,
                                               SchemeResponder responder) {
    responder.respond(
        {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = kPage});
  });
  for (auto& component : components) builder.register_shell_plugin(std::move(component));
  return builder.build(*backend, ApplicationContext{});
}

// What the opener's new-window hook does with the next request.
enum class Answer { kPopup, kEarlierPopup, kDeny };

TEST(GtkPopupWindow, AnswersTheEnginesRequestWithAHiddenRelatedViewThatKeepsItsOwnRules) {
  ConnectionCounter remote;
  auto app = app_with_page();
  ASSERT_TRUE(app.has_value()) << app.error().text();

  std::mutex mutex;
  Answer answer = Answer::kPopup;
  int popups = 0;
  std::vector<std::string> popup_navigations;
  std::vector<std::string> popup_events;
  std::optional<WebviewWindow> earlier;

  run_scenario(*app, [&] {
    auto attributes = new_window_attributes("opener", kPageUrl);
    attributes.inner_size = LogicalSize{800, 600};
    attributes.new_window_hook = [&](const url::Url& url, const NewWindowFeatures& features) {
      EXPECT_EQ(url.href(), "about:blank");
      EXPECT_EQ(features.opener_label, "opener");
      // The engine hands the page's features to the new view later, at ready-to-show.
      EXPECT_FALSE(features.size.has_value());
      if (answer == Answer::kDeny) return NewWindowAnswer::deny();
      if (answer == Answer::kEarlierPopup) return NewWindowAnswer::use_window(*earlier);
      auto popup = new_window_attributes("popup-" + std::to_string(++popups), url.href());
      popup.opener_label = features.opener_label;
      popup.visible = false;
      popup.focused = false;
      popup.skip_taskbar = true;
      popup.navigation_hook = [&](const url::Url& target, const UserGesture&) {
        std::lock_guard lock(mutex);
        popup_navigations.push_back(target.href());
        return target.href() == "about:blank";
      };
      auto built = build_webview_window(*app, std::move(popup));
      EXPECT_TRUE(built.has_value()) << built.error().text();
      if (!built) return NewWindowAnswer::deny();
      earlier = *built;
      return NewWindowAnswer::use_window(*built);
    };
    auto opener = build_webview_window(*app, std::move(attributes));
    ASSERT_TRUE(opener.has_value()) << opener.error().text();
    ASSERT_TRUE(eventually([&] { return page_title(*app, *opener) == "opener"; }));

    EXPECT_EQ(
        ask(*app, *opener,
            "window.p = window.open('about:blank', '', 'left=40,top=50,width=420,height=300');"
            "report({opened: !!p, href: p && p.location.href});"),
        R"({"opened":true,"href":"about:blank"})");
    auto popup = find_webview_window(*app, "popup-1");
    ASSERT_TRUE(popup.has_value());
    EXPECT_TRUE(popup->on_window_event([&](const WindowEvent& event) {
      std::lock_guard lock(mutex);
      if (event.kind == WindowEventKind::kDestroyed) popup_events.push_back("destroyed");
    }));
    // Hidden, out of the taskbar, not taking the focus when shown; the page's size and position
    // are the window's once the engine has handed them over.
    EXPECT_TRUE(eventually([&] {
      return on_ui<bool>(*app, [&] {
        GtkWindow* w = native_of(*popup)->window();
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_default_size(w, &width, &height);
        gtk_window_get_position(w, &x, &y);
        return width == 420 && height >= 300 && x == 40 && y == 50;
      });
    }));
    EXPECT_TRUE(on_ui<bool>(*app, [&] {
      GtkWindow* w = native_of(*popup)->window();
      return !gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_skip_taskbar_hint(w) &&
             !gtk_window_get_focus_on_map(w);
    }));

    // The opener writes into its pop-up. Frames, objects, embeds, WebSockets and connection
    // hints load nothing and never reach the pop-up's rule, which is for its own navigations.
    const std::string frame = remote.url("https", "/frame");
    const std::string page = remote.url("http", "/page");
    EXPECT_EQ(ask(*app, *opener,
                  "p.document.body.innerHTML = '<iframe src=\"" + frame +
                      "\"></iframe><object data=\"" + remote.url("https", "/object") +
                      "\"></object><embed src=\"" + remote.url("https", "/embed") +
                      "\"><link rel=preconnect href=\"" + remote.url("http", "/") +
                      "\"><link rel=dns-prefetch href=\"" + remote.url("http", "/") +
                      "\"><p>written</p>';"
                      "const text = p.document.body.textContent;"
                      "const inner = p.document.createElement('script');"
                      "inner.textContent = 'window.inner = typeof WebSocket';"
                      "p.document.body.append(inner);"
                      "report({text, ws: typeof p.WebSocket, inner: p.inner});"),
              R"({"text":"written","ws":"undefined","inner":"undefined"})");
    // The opener's own WebSocket, asked for after all of the pop-up's, reaches the network.
    ConnectionCounter own;
    EXPECT_EQ(ask(*app, *opener,
                  "const ws = new WebSocket('" + own.url("ws", "/own") +
                      "'); ws.onclose = () => report({closed: true});"),
              R"({"closed":true})");
    EXPECT_EQ(own.connections(), 1);
    EXPECT_EQ(remote.connections(), 0);
    EXPECT_TRUE(opener->evaluate_script("p.location = '" + page + "';"));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(popup_navigations.begin(), popup_navigations.end(), page) !=
             popup_navigations.end();
    }));
    {
      std::lock_guard lock(mutex);
      for (const std::string& seen : popup_navigations) {
        EXPECT_TRUE(seen == page || seen.starts_with("about:")) << seen;
      }
    }
    EXPECT_EQ(ask(*app, *opener, "report({href: p.location.href});"), R"({"href":"about:blank"})");
    EXPECT_EQ(remote.connections(), 0);

    // A change of the fragment alone, the way a page closes a pop-up, meets the rule as well.
    EXPECT_TRUE(opener->evaluate_script("p.location.replace('about:blank#marker');"));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(popup_navigations.begin(), popup_navigations.end(), "about:blank#marker") !=
             popup_navigations.end();
    }));
    EXPECT_EQ(ask(*app, *opener, "report({href: p.location.href});"), R"({"href":"about:blank"})");

    // Sent to about:blank again, the pop-up has a new document with the same policy.
    EXPECT_TRUE(opener->evaluate_script("p.document.old = true; p.location = 'about:blank';"));
    EXPECT_TRUE(eventually([&] {
      return ask(*app, *opener, "report(p.document.old === undefined && !!p.document.body);") ==
             "true";
    }));
    const std::string again = remote.url("https", "/again");
    // The engine refuses the frame itself, as its violation event says (naming the origin
    // alone, as it does for another origin's address).
    EXPECT_EQ(ask(*app, *opener,
                  "p.document.addEventListener('securitypolicyviolation', (event) => report({"
                  "  blocked: event.blockedURI, roots: p.document.children.length,"
                  "  head: !!p.document.head}));"
                  "p.document.body.innerHTML = '<iframe src=\"" +
                      again + "\"></iframe>';"),
              R"({"blocked":")" + remote.url("https", "") + R"(","roots":1,"head":true})");
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(std::find(popup_navigations.begin(), popup_navigations.end(), again),
                popup_navigations.end());
    }

    // Only a view made for the request itself opens; the engine would take no view twice.
    answer = Answer::kEarlierPopup;
    EXPECT_EQ(ask(*app, *opener, "report({opened: !!window.open('about:blank')});"),
              R"({"opened":false})");
    answer = Answer::kDeny;
    EXPECT_EQ(ask(*app, *opener, "report({opened: !!window.open('about:blank')});"),
              R"({"opened":false})");
    EXPECT_EQ(list_webview_windows(*app).size(), 2u);

    // Shown and focused on request from this worker thread.
    EXPECT_TRUE(popup->show());
    EXPECT_TRUE(popup->set_focus());
    EXPECT_TRUE(eventually([&] { return popup->is_focused().value_or(false); }));

    // The engine asks to close a window its page opened when the page's script closes it.
    EXPECT_TRUE(opener->evaluate_script(
        "const s = p.document.createElement('script'); s.textContent = 'window.close()';"
        "p.document.body.appendChild(s);"));
    EXPECT_TRUE(eventually([&] { return !find_webview_window(*app, "popup-1"); }));
    EXPECT_EQ(ask(*app, *opener, "report({closed: p.closed});"), R"({"closed":true})");
    {
      std::lock_guard lock(mutex);
      EXPECT_THAT(popup_events, ::testing::ElementsAre("destroyed"));
    }
    EXPECT_EQ(remote.connections(), 0);
    app->request_exit(0);
  });
}

// The engine asks with an empty URL for window.open() and window.open(''); both mean about:blank,
// and the page gets its pop-up. Each request says whether a press of the user's led to it.
TEST(GtkPopupWindow, AnEmptyUrlOpensAPopupAndARequestCarriesThePressThatLedToIt) {
  auto app = app_with_page();
  ASSERT_TRUE(app.has_value()) << app.error().text();
  std::mutex mutex;
  std::vector<std::pair<std::string, UserGesture>> requests;
  std::vector<std::pair<std::string, UserGesture>> navigations;
  int popups = 0;
  run_scenario(*app, [&] {
    auto attributes = new_window_attributes("opener", kPageUrl);
    attributes.title = "gesture opener";
    attributes.inner_size = LogicalSize{600, 400};
    attributes.new_window_hook = [&](const url::Url& url, const NewWindowFeatures& features) {
      {
        std::lock_guard lock(mutex);
        requests.emplace_back(url.href(), features.user_gesture);
      }
      if (url.href() != "about:blank") return NewWindowAnswer::deny();
      auto popup = new_window_attributes("popup-" + std::to_string(++popups), url.href());
      popup.opener_label = features.opener_label;
      popup.visible = false;
      popup.navigation_hook = [&](const url::Url& target, const UserGesture& gesture) {
        std::lock_guard lock(mutex);
        navigations.emplace_back(target.href(), gesture);
        return target.href() == "about:blank";
      };
      auto built = build_webview_window(*app, std::move(popup));
      return built ? NewWindowAnswer::use_window(*built) : NewWindowAnswer::deny();
    };
    auto opener = build_webview_window(*app, std::move(attributes));
    ASSERT_TRUE(opener.has_value()) << opener.error().text();
    ASSERT_TRUE(eventually([&] { return page_title(*app, *opener) == "opener"; }));

    EXPECT_EQ(ask(*app, *opener,
                  "const kinds = [window.open(), window.open(''),"
                  "  window.open('', 'named', 'width=320,height=200')];"
                  "report(kinds.map((w) => !!w && w.location.href));"),
              R"(["about:blank","about:blank","about:blank"])");
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(requests.size(), 3u);
      for (const auto& [url, gesture] : requests) {
        EXPECT_EQ(url, "about:blank");
        // WebKit takes a script the program runs for a gesture, but no press had come.
        EXPECT_EQ(gesture.value_or(0), 0u);
      }
      requests.clear();
    }

    // Two clicks: everything the first leads to carries one number, the second a greater one.
    EXPECT_TRUE(opener->evaluate_script(
        "document.body.style.margin = 0;"
        "const b = document.createElement('button');"
        "b.style.cssText = 'width: 100vw; height: 100vh';"
        "b.onclick = () => { window.open('https://sign-in.example.test/a');"
        "  const p = window.open(''); p.location = 'https://sign-in.example.test/b'; };"
        "document.body.append(b); document.title = 'gesture page';"));
    ASSERT_TRUE(eventually([&] { return page_title(*app, *opener) == "gesture page"; }));
    const std::string x_window = find_x_window("gesture opener");
    ASSERT_FALSE(x_window.empty());
    const std::string click = "xdotool windowfocus --sync " + x_window + " mousemove --window " +
                              x_window + " 300 250 click 1";
    for (int clicks = 1; clicks <= 2; ++clicks) {
      ASSERT_EQ(std::system(click.c_str()), 0);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return requests.size() == 2u * clicks && navigations.size() >= static_cast<size_t>(clicks);
      }));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 4u);
    ASSERT_TRUE(requests[0].second.has_value());
    EXPECT_GT(*requests[0].second, 0u);
    EXPECT_EQ(requests[1].second, requests[0].second);
    ASSERT_TRUE(requests[2].second.has_value());
    EXPECT_GT(*requests[2].second, *requests[0].second);
    EXPECT_EQ(requests[3].second, requests[2].second);
    std::vector<std::pair<std::string, UserGesture>> handed;
    for (const auto& navigation : navigations)
      if (navigation.first.starts_with("https:")) handed.push_back(navigation);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].second, requests[0].second);
    EXPECT_EQ(handed[1].second, requests[2].second);
    app->request_exit(0);
  });
}

// XDG folders in which https has a default handler that records the URL it gets, and nothing
// else has one. Set up before any test, since GLib reads these variables once per process.
class XdgHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data" / "applications");
    std::filesystem::create_directories(root_ / "config");
    // All of the system's data but its programs, so that no installed browser answers.
    std::filesystem::create_directories(root_ / "system");
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share")) {
      if (entry.path().filename() != "applications")
        std::filesystem::create_symlink(entry.path(), root_ / "system" / entry.path().filename());
    }
    const auto recorder = root_ / "record-url.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << recorded().string()
                            << "'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::ofstream(root_ / "data" / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
  }
  std::filesystem::path recorded() const { return root_ / "recorded.txt"; }
  std::string recorded_text() const {
    std::ifstream in(recorded());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  const std::filesystem::path root_ =
      std::filesystem::path(::testing::TempDir()) / "vandrel-gtk-opener";
};

XdgHome* const xdg_home = static_cast<XdgHome*>(::testing::AddGlobalTestEnvironment(new XdgHome));

TEST(GtkOpener, HandsUrlsToTheDefaultHandlerOffTheUiThread) {
  const XdgHome& home = *xdg_home;
  std::vector<std::unique_ptr<Component>> components;
  components.push_back(make_opener_component());
  auto app = app_with_page(std::move(components));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  run_scenario(*app, [&] {
    ASSERT_NE(get_opener_service(*app), nullptr);
    auto opened = open_with_system_handler_blocking(*app, "https://sign-in.example.test/a?b=c#d");
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(eventually(
        [&] { return home.recorded_text() == "https://sign-in.example.test/a?b=c#d\n"; }));

    auto mail = open_with_system_handler_blocking(*app, "mailto:support@example.test");
    EXPECT_FALSE(mail.has_value());

    // Started from the UI thread, the answer comes from the service's own thread.
    std::mutex mutex;
    std::optional<bool> answered_on_ui;
    std::optional<bool> ok;
    EXPECT_TRUE(app->dispatch_to_ui_thread([&] {
      open_with_system_handler(*app, "https://sign-in.example.test/second",
                               [&, a = *app](Result<void> result) {
                                 std::lock_guard lock(mutex);
                                 answered_on_ui = a.on_ui_thread();
                                 ok = result.has_value();
                               });
    }));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return ok.has_value();
    }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(answered_on_ui, false);
      EXPECT_EQ(ok, true);
    }
    EXPECT_TRUE(
        eventually([&] { return home.recorded_text().find("/second\n") != std::string::npos; }));
    app->request_exit(0);
  });
}

}  // namespace
}  // namespace vandrel::shell
