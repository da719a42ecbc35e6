#include "main/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/app_windows.h"
#include "main/application_context.h"
#include "main/desktop_config.h"
#include "shell/menu.h"
#include "shell/start_scheme.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"
#include "unreachable_feed.h"
#include "updater/update_menu.h"
#include "updater/update_state.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;
using ::testing::ElementsAre;

url::Url parsed(std::string_view text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

TEST(DesktopDiagnosticsCapabilityTest, NamesTheHostedOriginAndTheStartPage) {
  struct Case {
    std::string hosted;
    std::string first_pattern;
  };
  const Case cases[] = {
      {"https://app.example/", "https://app.example/*"},
      {"https://app.example/deep/path?query=1#fragment", "https://app.example/*"},
      {"https://user:secret@app.example/x", "https://app.example/*"},
      {"https://app.example:8443/", "https://app.example:8443/*"},
      {"https://app.example:443/", "https://app.example/*"},
      {"http://127.0.0.1:80/a", "http://127.0.0.1/*"},
      {"http://127.0.0.1:47813/", "http://127.0.0.1:47813/*"},
      {"https://APP.Example./", "https://app.example./*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosted);
    const shell::Capability capability = desktop_diagnostics_capability(parsed(c.hosted));
    EXPECT_EQ(capability.identifier, "desktop-diagnostics");
    EXPECT_EQ(capability.description, "");
    EXPECT_TRUE(capability.local);
    EXPECT_THAT(capability.remote_urls,
                ElementsAre(c.first_pattern, "vandrel-start://localhost/*"));
    EXPECT_THAT(capability.windows, ElementsAre("main", "window-*"));
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_THAT(capability.permissions, ElementsAre("core:webview:allow-internal-toggle-devtools",
                                                    "allow-record-diagnostic"));
    EXPECT_TRUE(capability.platforms.empty());
  }
}

TEST(DesktopDiagnosticsCapabilityTest, AdmitsApplicationWindowsOnTheirTwoOriginsOnly) {
  auto backend = std::make_shared<TestBackend>();
  auto app = shell::Builder().build(backend, build_application_context({}, *backend));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  const url::Url hosted = hosted_url();
  app->add_capability(desktop_diagnostics_capability(hosted));

  struct Case {
    std::string window;
    std::string page;
    bool admitted;
  };
  const std::string origin = hosted.origin().ascii_serialization();
  const std::string start_page = start_page_url(hosted.href()).href();
  const Case cases[] = {
      {"main", hosted.href(), true},
      {"main", origin + "/workspace/7?tab=files", true},
      {"main", start_page, true},
      {"window-1", start_page, true},
      {"window-12", origin + "/", true},
      {"external-popup-main-1", hosted.href(), false},
      {"external-popup-window-1-2", start_page, false},
      {"main", "https://elsewhere.example/", false},
      {"settings", hosted.href(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.page);
    const auto refusal = app->access_control().check(
        "record_diagnostic",
        shell::CallOrigin{.window_label = c.window, .webview_label = c.window, .page_url = c.page});
    EXPECT_EQ(!refusal.has_value(), c.admitted) << refusal.value_or("");
  }
}

// What a setup run left behind, read on the UI thread right after it.
struct SetupOutcome {
  Result<void> result;
  // Seen when the application menu was installed.
  std::optional<size_t> windows_when_menu_installed;
  bool capability_when_menu_installed = false;
  bool main_window = false;
  std::optional<std::string> main_first_page;
  bool menu_installed = false;
  bool update_menu_registered = false;
  bool update_check_started = false;
};

bool diagnostics_admitted(const shell::App& app, const std::string& window) {
  return !app.access_control()
              .check("record_diagnostic", shell::CallOrigin{.window_label = window,
                                                            .webview_label = window,
                                                            .page_url = hosted_url().href()})
              .has_value();
}

// Runs setup_app as the first job of a running loop on the in-memory backend (from a worker
// after the loop has ended when `after_loop` is set), with `prepare` applied first.
SetupOutcome run_setup(const std::function<void(TestBackend&)>& prepare, bool after_loop = false) {
  auto backend = std::make_shared<TestBackend>();
  shell::Builder builder;
  builder.manage(updater::UpdateState{});
  auto app = builder.build(backend, build_application_context({}, *backend));
  EXPECT_TRUE(app.has_value()) << app.error().text();
  if (prepare) prepare(*backend);
  shell::set_updater_service(*app, std::make_shared<test::UnreachableFeed>());

  SetupOutcome outcome;
  outcome.result = fail("setup did not run");
  // The application keeps its listeners: this one must not hold it.
  shell::on_application_menu_changed(*app, [&outcome, &app] {
    outcome.windows_when_menu_installed = shell::list_webview_windows(*app).size();
    outcome.capability_when_menu_installed = diagnostics_admitted(*app, "main");
  });
  auto observe = [&] {
    if (auto record = backend->window_record("main")) {
      outcome.main_window = true;
      outcome.main_first_page = record->attributes.url;
    }
    outcome.menu_installed = shell::application_menu(*app).has_value();
    outcome.update_menu_registered = app->try_state<updater::UpdateMenu>() != nullptr;
    outcome.update_check_started =
        app->try_state<updater::UpdateState>()->in_progress->load() ||
        (outcome.update_menu_registered &&
         app->try_state<updater::UpdateMenu>()->item.text() != "Check for Updates\u2026");
  };
  if (after_loop) {
    backend->request_exit(0);
    app->run([](const shell::App&, const shell::RunEvent&) {});
    std::thread([&] {
      shell::App copy = *app;
      outcome.result = setup_app(copy);
    }).join();
    observe();
    return outcome;
  }
  backend->post([&] {
    shell::App copy = *app;
    outcome.result = setup_app(copy);
    observe();
    app->request_exit(0);
  });
  app->run([](const shell::App&, const shell::RunEvent&) {});
  // The update task may still be ending on a worker; it must not outlive the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app->try_state<updater::UpdateState>()->in_progress->load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return outcome;
}

TEST(SetupAppTest, GrantsInstallsTheMenuThenOpensMainThenChecksForUpdates) {
  const SetupOutcome outcome = run_setup({});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text();
  EXPECT_EQ(outcome.windows_when_menu_installed, 0u);
  EXPECT_TRUE(outcome.capability_when_menu_installed);
  EXPECT_TRUE(outcome.main_window);
  EXPECT_EQ(outcome.main_first_page, start_page_url(hosted_url().href()).href());
  EXPECT_TRUE(outcome.menu_installed);
  EXPECT_TRUE(outcome.update_menu_registered);
  EXPECT_TRUE(outcome.update_check_started);
}

TEST(SetupAppTest, FailuresEndTheSetupAtOnce) {
  struct Case {
    std::string name;
    std::function<void(TestBackend&)> prepare;
    bool after_loop;
    bool menu_installed;
    bool update_menu_registered;
  };
  const Case cases[] = {
      {"main window", [](TestBackend& backend) { backend.fail_window_builds(1); }, false, true,
       true},
      {"menu", {}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetupOutcome outcome = run_setup(c.prepare, c.after_loop);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_NE(outcome.result.error().text(), "setup did not run");
    EXPECT_FALSE(outcome.main_window);
    EXPECT_EQ(outcome.menu_installed, c.menu_installed);
    EXPECT_EQ(outcome.update_menu_registered, c.update_menu_registered);
    EXPECT_FALSE(outcome.update_check_started);
  }
}

}  // namespace
}  // namespace vandrel::desktop
