#include "shell/access_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/permission_catalogue.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::HasSubstr;

AccessControl program_access_control() {
  AccessControl access(test::test_catalogue(), {test::kStartScheme},
                       test::parsed(test::kHostedUrl));
  EXPECT_TRUE(access.add_capability(test::hosted_notifications()).has_value());
  EXPECT_TRUE(access.add_capability(test::desktop_diagnostics()).has_value());
  return access;
}

TEST(AccessControl, AdmitsOnlyWhatTheProgramsCapabilitiesGrant) {
  struct Case {
    const char* command;
    const char* window;
    const char* page_url;
    bool allowed;
  };
  const Case cases[] = {
      // record_diagnostic: application windows on the hosted origin and the start page.
      {"record_diagnostic", "main", "https://app.example.test/inbox?x=1#top", true},
      {"record_diagnostic", "main", "vandrel-start://localhost/?to=https%3A%2F%2Fapp", true},
      {"record_diagnostic", "window-1", "https://app.example.test/", true},
      {"record_diagnostic", "window-10", "https://app.example.test/", true},
      {"record_diagnostic", "external-popup-main-1", "https://app.example.test/", false},
      {"record_diagnostic", "external-popup-window-1-2", "vandrel-start://localhost/", false},
      {"record_diagnostic", "main2", "https://app.example.test/", false},
      {"record_diagnostic", "Main", "https://app.example.test/", false},
      {"record_diagnostic", "main", "https://other.example.test/", false},
      {"record_diagnostic", "main", "http://app.example.test/", false},
      {"record_diagnostic", "main", "not a url", false},
      // Ports: the default written out is the same origin, any other is not.
      {"record_diagnostic", "main", "https://app.example.test:443/inbox", true},
      {"record_diagnostic", "main", "https://app.example.test:444/inbox", false},
      // A look-alike host or user info before the real host.
      {"record_diagnostic", "main", "https://app.example.test@evil.test/", false},
      {"record_diagnostic", "main", "https://app.example.test.evil.test/", false},
      {"record_diagnostic", "main", "https://evil.test/https://app.example.test/", false},
      {"plugin:webview|internal_toggle_devtools", "main", "https://app.example.test/", true},
      {"plugin:webview|internal_toggle_devtools", "external-popup-main-1",
       "https://app.example.test/", false},
      // Notifications: every window, for local pages and the hosted origin.
      {"plugin:notification|notify", "external-popup-main-1", "https://app.example.test/", true},
      {"plugin:notification|is_permission_granted", "anything", "vandrel-start://localhost/", true},
      {"plugin:notification|request_permission", "window-3", "https://app.example.test/a", true},
      {"plugin:notification|notify", "main", "https://other.example.test/", false},
      {"plugin:notification|notify", "main", "https://app.example.test:444/", false},
      // Everything else is refused.
      {"plugin:opener|open_url", "main", "https://app.example.test/", false},
      {"plugin:dialog|message", "main", "https://app.example.test/", false},
      {"plugin:updater|check", "main", "vandrel-start://localhost/", false},
      {"plugin:window-state|save_window_state", "main", "https://app.example.test/", false},
      {"plugin:notification|unknown", "main", "https://app.example.test/", false},
  };
  AccessControl access = program_access_control();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window + " " + c.page_url);
    auto refusal = access.check(c.command, CallOrigin{c.window, c.window, c.page_url});
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_THAT(*refusal, HasSubstr(c.command));
    }
  }
}

TEST(AccessControl, CoversAPageInAWindowWhereverSomeCapabilityGrantsIt) {
  struct Case {
    const char* window;
    const char* page_url;
    bool covered;
  };
  const Case cases[] = {
      {"main", "https://app.example.test/inbox?x=1", true},
      {"external-popup-main-1", "https://app.example.test/", true},
      {"anything", "vandrel-start://localhost/?to=x", true},
      {"main", "https://other.example.test/", false},
      {"main", "https://app.example.test:444/", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,<a download>", false},
      {"main", "", false},
  };
  AccessControl access = program_access_control();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.page_url);
    EXPECT_EQ(access.covers(CallOrigin{c.window, c.window, c.page_url}), c.covered);
  }
  // Only what grants a command covers: without a capability, nothing does.
  AccessControl none(test::test_catalogue(), {test::kStartScheme}, std::nullopt);
  EXPECT_FALSE(none.covers(CallOrigin{"main", "main", "vandrel-start://localhost/"}));
}

TEST(AccessControl, ResolvesTheConfiguredCapabilityIntoLocalAndRemoteEntries) {
  AccessControl access(test::test_catalogue(), {test::kStartScheme},
                       test::parsed(test::kHostedUrl));
  ASSERT_TRUE(access.add_capability(test::hosted_notifications()).has_value());
  auto resolved = access.resolved_commands();
  std::vector<std::string> commands;
  for (const auto& command : resolved) {
    commands.push_back(command.command);
    SCOPED_TRACE(command.command);
    ASSERT_EQ(command.entries.size(), 2u);
    EXPECT_TRUE(command.entries[0].local);
    EXPECT_FALSE(command.entries[0].remote.has_value());
    ASSERT_TRUE(command.entries[1].remote.has_value());
    EXPECT_EQ(command.entries[1].remote->text(), "https://app.example.test/*");
    for (const auto& entry : command.entries) {
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].text(), "*");
      EXPECT_TRUE(entry.webviews.empty());
    }
  }
  EXPECT_THAT(commands, ::testing::ElementsAre("plugin:notification|is_permission_granted",
                                               "plugin:notification|notify",
                                               "plugin:notification|request_permission"));
  EXPECT_TRUE(access.denied_commands().empty());
}

TEST(AccessControl, AnUnknownPermissionIsAnErrorAndAddsNothing) {
  AccessControl access(test::test_catalogue(), {}, std::nullopt);
  Capability capability = test::desktop_diagnostics();
  capability.add_permission("core:webview:allow-everything");
  auto added = access.add_capability(capability);
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error().text(), HasSubstr("core:webview:allow-everything"));
  EXPECT_TRUE(access.resolved_commands().empty());
  EXPECT_TRUE(access.check("record_diagnostic", {"main", "main", "https://app.example.test/"}));
}

TEST(AccessControl, ADenyWinsOverAnAllowWhereverBothCover) {
  AccessControl access(test::test_catalogue(), {}, std::nullopt);
  Capability everywhere;
  everywhere.identifier = "everywhere";
  everywhere.add_remote_url("https://app.example.test/*")
      .add_window("*")
      .add_permission("allow-record-diagnostic");
  Capability not_in_main;
  not_in_main.identifier = "not-in-main";
  not_in_main.add_remote_url("https://app.example.test/*")
      .add_window("main")
      .add_permission("deny-record-diagnostic");
  ASSERT_TRUE(access.add_capability(everywhere).has_value());
  ASSERT_TRUE(access.add_capability(not_in_main).has_value());
  EXPECT_TRUE(access.check("record_diagnostic", {"main", "main", "https://app.example.test/"}));
  EXPECT_FALSE(
      access.check("record_diagnostic", {"window-1", "window-1", "https://app.example.test/"}));
}

TEST(AccessControl, CapabilitiesForOtherPlatformsAndWebviewLabels) {
  AccessControl access(test::test_catalogue(), {}, std::nullopt);
  Capability windows_only;
  windows_only.identifier = "windows-only";
  windows_only.platforms = {"windows"};
  windows_only.add_remote_url("https://app.example.test/*")
      .add_window("*")
      .add_permission("allow-record-diagnostic");
  Capability by_webview;
  by_webview.identifier = "by-webview";
  by_webview.add_remote_url("https://app.example.test/*")
      .add_webview("panel-*")
      .add_permission("notification:allow-notify");
  ASSERT_TRUE(access.add_capability(windows_only).has_value());
  ASSERT_TRUE(access.add_capability(by_webview).has_value());
  EXPECT_TRUE(access.check("record_diagnostic", {"main", "main", "https://app.example.test/"}));
  EXPECT_FALSE(
      access.check("plugin:notification|notify", {"main", "panel-1", "https://app.example.test/"}));
  EXPECT_TRUE(
      access.check("plugin:notification|notify", {"main", "main", "https://app.example.test/"}));
}

TEST(AccessControl, LocalPagesAreTheShellsSchemesAndPagesUnderTheFrontEnd) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"vandrel-start://localhost/", true},    {"vandrel-start://localhost/any/path?to=x", true},
      {"https://app.example.test/app/", true}, {"https://app.example.test/app/inbox?q=1", true},
      {"https://app.example.test/app", false}, {"https://app.example.test/apple", false},
      {"https://app.example.test/", false},    {"https://app.example.test:8443/app/", false},
      {"http://app.example.test/app/", false}, {"other-scheme://localhost/", false},
  };
  AccessControl access(test::test_catalogue(), {test::kStartScheme},
                       test::parsed("https://app.example.test/app/"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(access.is_local_page(test::parsed(c.url)), c.local);
  }
}

// Which documents get the IPC global: a superset of every page the access check admits in the
// window, whatever the command, and nothing that it refuses for every command.
TEST(AccessControl, IpcPagesCoverEveryPageThatSomeGrantAdmitsInTheWindow) {
  AccessControl access = program_access_control();
  Capability any_host;
  any_host.identifier = "any-host";
  any_host.add_remote_url("wss://*/*")
      .add_window("window-*")
      .add_permission("allow-record-diagnostic");
  Capability on_port;
  on_port.identifier = "on-port";
  on_port.add_remote_url("http://127.0.0.1:47813/*")
      .add_webview("panel")
      .add_permission("allow-record-diagnostic");
  ASSERT_TRUE(access.add_capability(any_host).has_value());
  ASSERT_TRUE(access.add_capability(on_port).has_value());
  struct Case {
    const char* window;
    const char* url;
    bool covered;
  };
  const Case cases[] = {
      {"main", "https://app.example.test/inbox?q=1#top", true},
      {"main", "https://app.example.test:443/", true},
      {"main", "vandrel-start://localhost/?to=x", true},
      {"main", "vandrel-start://elsewhere/", true},  // every page of a local scheme is local
      {"main", "https://app.example.test:8443/", false},
      {"main", "http://app.example.test/", false},
      {"main", "https://elsewhere.test/", false},
      {"main", "http://127.0.0.1:47813/", false},
      {"main", "wss://anything.test/", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,x", false},
      {"window-2", "wss://anything.test/", true},
      {"external-popup-main-1", "https://app.example.test/", true},  // notifications: any window
      {"external-popup-main-1", "wss://anything.test/", false},
      {"panel", "http://127.0.0.1:47813/x", true},
      {"panel", "http://127.0.0.1:47814/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.url);
    const std::string webview = std::string(c.window) == "panel" ? "panel" : c.window;
    const std::string window = std::string(c.window) == "panel" ? "host" : c.window;
    EXPECT_EQ(access.ipc_pages(window, webview).covers(test::parsed(c.url)), c.covered);
  }
  IpcPages main = access.ipc_pages("main", "main");
  EXPECT_EQ(main.origins,
            (std::vector<std::string>{"https://app.example.test", "vandrel-start://localhost"}));
  EXPECT_EQ(main.schemes, std::vector<std::string>{"vandrel-start"});
  EXPECT_EQ(access.ipc_pages("host", "panel").origins,
            (std::vector<std::string>{"http://127.0.0.1:47813", "https://app.example.test"}));
}

TEST(UrlPattern, MatchesComponentByComponent) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://host.test/*", "https://host.test/", true},
      {"https://host.test/*", "https://HOST.test/deep/path?q=1#f", true},
      {"https://host.test/*", "https://host.test.evil/", false},
      {"https://host.test/*", "https://host.test@evil/", false},
      {"https://host.test/*", "https://user:pw@host.test/", true},
      {"https://host.test/*", "https://host.test:444/", false},
      {"https://host.test:443/*", "https://host.test/", true},
      {"https://host.test:8443/*", "https://host.test:8443/x", true},
      {"https://host.test:8443/*", "https://host.test/x", false},
      {"https://host.test/*", "http://host.test/", false},
      {"https://host.test/*", "wss://host.test/", false},
      {"https://host.test", "https://host.test/", true},
      {"https://host.test", "https://host.test/page", false},
      {"https://host.test/app/*", "https://host.test/app/x", true},
      {"https://host.test/app/*", "https://host.test/apple", false},
      {"https://host.test/app/*/edit", "https://host.test/app/1/2/edit", true},
      {"https://*/*", "https://anything.test:9/x", true},
      {"https://*/*", "http://anything.test/", false},
      {"vandrel-start://localhost/*", "vandrel-start://localhost/?to=x", true},
      {"vandrel-start://localhost/*", "vandrel-start://elsewhere/", false},
      {"https://host.test/*", "about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().text();
    EXPECT_EQ(pattern->matches(test::parsed(c.url)), c.matches);
  }
}

TEST(UrlPattern, RefusesPatternsItCannotMatchSafely) {
  const char* cases[] = {
      "",
      "host.test/*",
      "://host.test/*",
      "https:///*",
      "https://user@host.test/*",
      "https://*.host.test/*",
      "https://host.test/?q=*",
      "https://host.test/#*",
      "https://host.test:99999/*",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UrlPattern::compile(text).has_value());
  }
}

TEST(GlobPattern, StarStandsForAnyRunOfCharacters) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main-1", false},
      {"main", "mai", false},
      {"window-*", "window-1", true},
      {"window-*", "window-10", true},
      {"window-*", "window-", true},
      {"window-*", "window", false},
      {"window-*", "external-popup-window-1-1", false},
      {"*", "", true},
      {"*", "external-popup-main-1", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*-1", "window-1", true},
      {"*-1", "window-10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->matches(c.label), c.matches);
  }
  EXPECT_FALSE(GlobPattern::compile("").has_value());
}

TEST(PermissionIdentifier, ParsesPrefixAndName) {
  struct Case {
    const char* text;
    bool valid;
    const char* prefix;
    const char* name;
  };
  const Case cases[] = {
      {"allow-record-diagnostic", true, "", "allow-record-diagnostic"},
      {"notification:allow-notify", true, "notification", "allow-notify"},
      {"core:webview:allow-internal-toggle-devtools", true, "core:webview",
       "allow-internal-toggle-devtools"},
      {"window-state:allow-save-window-state", true, "window-state", "allow-save-window-state"},
      {"", false, "", ""},
      {"Allow-Notify", false, "", ""},
      {"notification:", false, "", ""},
      {":allow-notify", false, "", ""},
      {"allow--notify", false, "", ""},
      {"a:b:c:d", false, "", ""},
      {"allow notify", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_permission_identifier(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->prefix, c.prefix);
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->text(), c.text);
  }
}

}  // namespace
}  // namespace vandrel::shell
