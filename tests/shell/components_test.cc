/*
 * Builds applications on the in-memory test backend with shell plugin components registered, and
 * checks what each component does when the app is built and afterwards. Each test makes a Builder,
 * registers components through the make_*_component factories, and builds with a test context
 * whose shell_config.plugins holds each component's settings. Build yields either an App or an
 * error whose text the tests match. The updater tests vary those settings, the window-state test
 * reads managed state back, and the notification test sends commands through the backend's
 * deliver_ipc to a recording notification service.
 */
#include "shell/components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/testing/recording_notifications.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::HasSubstr;

// Returns the updater settings from the shipped test configuration; each case edits its own copy,
// so no case sees another's changes.
json::Value valid_updater_settings() {
  return test::test_context().shell_config.plugins["updater"];
}

TEST(UpdaterComponent, ValidatesItsSettings) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* error_part;  // empty: valid
  };
  const Case cases[] = {
      {"the shipped settings", [](json::Value&) {}, ""},
      {"only endpoints and key",
       [](json::Value& s) {
         s.erase("requireSignedVersion");
         s.erase("windows");
       },
       ""},
      {"empty key text", [](json::Value& s) { s["pubkey"] = ""; }, ""},
      {"no endpoints", [](json::Value& s) { s.erase("endpoints"); }, "\"endpoints\""},
      {"empty endpoints", [](json::Value& s) { s["endpoints"] = json::Value::array(); },
       "\"endpoints\""},
      {"plain http endpoint",
       [](json::Value& s) { s["endpoints"] = {"http://releases.example.test/updater.json"}; },
       "is not an https URL"},
      {"endpoint that is no URL", [](json::Value& s) { s["endpoints"] = {"not a url"}; },
       "is not an https URL"},
      {"endpoint that is a number", [](json::Value& s) { s["endpoints"] = {443}; }, "URL texts"},
      {"no key", [](json::Value& s) { s.erase("pubkey"); }, "\"pubkey\""},
      {"key as a number", [](json::Value& s) { s["pubkey"] = 7; }, "\"pubkey\""},
      {"signed version as text", [](json::Value& s) { s["requireSignedVersion"] = "true"; },
       "\"requireSignedVersion\""},
      {"windows as text", [](json::Value& s) { s["windows"] = "passive"; }, "\"windows\""},
      {"unknown install mode", [](json::Value& s) { s["windows"]["installMode"] = "loud"; },
       "installMode"},
      {"unknown windows key", [](json::Value& s) { s["windows"]["mode"] = "passive"; },
       "windows.mode"},
      {"misspelt key", [](json::Value& s) { s["pubKey"] = "x"; }, "unknown key \"pubKey\""},
      {"not an object", [](json::Value& s) { s = json::Value::array(); }, "not a JSON object"},
  };
  // Every case builds a whole application because settings errors show up only through
  // Builder::build here; a fresh context per case keeps one case's settings out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value settings = valid_updater_settings();
    c.change(settings);
    auto context = test::test_context();
    context.shell_config.plugins["updater"] = settings;
    Builder builder;
    builder.register_shell_plugin(make_updater_component());
    auto app = builder.build(std::make_shared<testing::TestBackend>(), std::move(context));
    // An empty error_part marks settings that must build, such as those without
    // requireSignedVersion and windows, or with an empty key text. Every other case must fail with
    // the "updater settings: " prefix plus its own part, e.g. the dotted "windows.mode" for an
    // unknown key inside windows, or "pubKey" since key names are matched exactly.
    if (std::string(c.error_part).empty()) {
      // gtest evaluates the streamed text only when the expectation fails, which is the only time
      // app holds an error to read.
      EXPECT_TRUE(app.has_value()) << app.error().text();
    } else {
      ASSERT_FALSE(app.has_value());
      EXPECT_THAT(app.error().text(), HasSubstr("updater settings: "));
      EXPECT_THAT(app.error().text(), HasSubstr(c.error_part));
    }
  }
}

TEST(UpdaterComponent, FailsWithoutSettings) {
  auto context = test::test_context();
  // An empty plugins object leaves no "updater" entry at all, which build reports as missing
  // rather than as invalid settings.
  context.shell_config.plugins = json::Value::object();
  Builder builder;
  builder.register_shell_plugin(make_updater_component());
  auto app = builder.build(std::make_shared<testing::TestBackend>(), std::move(context));
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().text(), HasSubstr("missing"));
}

TEST(WindowStateComponent, KeepsItsLabelFilterAsManagedState) {
  Builder builder;
  // All five components are built together from the shipped context; the window-state one is given
  // a label filter that rejects labels starting with "external-popup-".
  builder.register_shell_plugin(make_opener_component())
      .register_shell_plugin(make_notification_component())
      .register_shell_plugin(make_dialog_component())
      .register_shell_plugin(make_updater_component())
      .register_shell_plugin(make_window_state_component(
          [](std::string_view label) { return !label.starts_with("external-popup-"); }));
  auto app = builder.build(std::make_shared<testing::TestBackend>(), test::test_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // try_state gives null when no state of that type is managed, so this checks that the component
  // stored its settings.
  const auto* settings = app->try_state<WindowStateSettings>();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->store_file, ".window-state.json");
  // tracks applies the filter: "main" and "window-2" pass, while "external-popup-main-1" has the
  // excluded prefix.
  EXPECT_TRUE(settings->tracks("main"));
  EXPECT_TRUE(settings->tracks("window-2"));
  EXPECT_FALSE(settings->tracks("external-popup-main-1"));
}

TEST(NotificationComponent, GrantsTheCapabilitysOriginsAndServesItsThreeCommands) {
  auto backend = std::make_shared<testing::TestBackend>();
  auto notifications = std::make_shared<testing::RecordingNotifications>();
  backend->set_notification_service(notifications);
  Builder builder;
  // A handler that does nothing is enough, because the start scheme is only needed here as the
  // origin of local pages.
  builder.register_custom_protocol(test::kStartScheme,
                                   [](const App&, const SchemeRequest&, SchemeResponder) {});
  builder.register_shell_plugin(make_notification_component());
  auto app = builder.build(backend, test::test_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // The hosted origin and the local pages (the front end, the start scheme).
  EXPECT_THAT(notifications->granted_origins(),
              ::testing::ElementsAre("https://app.example.test", "vandrel-start://localhost"));
  // Every IPC below comes from this window, whose label is passed twice to deliver_ipc.
  ASSERT_TRUE(build_webview_window(*app, new_window_attributes("window-3", "about:blank")));

  struct Case {
    const char* name;
    std::string command;
    json::Value arguments;
    std::string page_url;
    InvokeReply expected;
  };
  const Case cases[] = {
      {"granted?", "plugin:notification|is_permission_granted", json::Value::object(),
       "https://app.example.test/a", json::Value(true)},
      {"ask", "plugin:notification|request_permission", json::Value::object(),
       "vandrel-start://localhost/", json::Value("granted")},
      {"notify",
       "plugin:notification|notify",
       {{"title", "Hi"}, {"body", "there"}},
       "https://app.example.test/a",
       json::Value(nullptr)},
      {"notify without a body",
       "plugin:notification|notify",
       {{"title", "Only"}},
       "https://app.example.test/",
       json::Value(nullptr)},
      {"notify without a title",
       "plugin:notification|notify",
       {{"body", "x"}},
       "https://app.example.test/",
       std::unexpected(std::string("invalid argument \"title\" of command "
                                   "plugin:notification|notify: missing field `title`"))},
      {"another origin: no IPC at all",
       "plugin:notification|notify",
       {{"title", "No"}},
       "https://elsewhere.test/",
       std::unexpected(std::string(kNoPageIpc))},
  };
  // Each case is delivered as if sent from a page at page_url. Both granted origins reach the
  // commands, a missing body is accepted, and a missing title fails argument parsing. A page on
  // another origin gets kNoPageIpc, and its notify never reaches the service.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend->deliver_ipc(c.command, c.arguments, "window-3", "window-3", c.page_url),
              c.expected);
  }
  // Only the two successful notify calls reached the service, in order, and the call without a
  // body shows an empty body.
  auto shown = notifications->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Hi");
  EXPECT_EQ(shown[0].body, "there");
  EXPECT_EQ(shown[1].title, "Only");
  EXPECT_EQ(shown[1].body, "");

  // With the service failing, notify replies with an error instead of null, so the reply tests
  // false.
  notifications->set_failing(true);
  EXPECT_FALSE(backend->deliver_ipc("plugin:notification|notify", {{"title", "x"}}, "window-3",
                                    "window-3", "https://app.example.test/"));
}

}  // namespace
}  // namespace vandrel::shell
