/*
 * Tests how the shell's application context is assembled: the updater settings, the shell config
 * and package identity, the permission authority with its resolved commands, the access checks
 * built from them, and the choice and decoding of the default window icon. A test backend stands
 * in for the platform. decoding_backend gives it a large icon size and a decoder that reads only a
 * PNG's header dimensions, so each test can tell which embedded icon was picked. Warnings go to a
 * process-wide recording sink, which a test drains before it acts.
 */
#include "main/application_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/recording_sink.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "config/build_settings.h"
#include "shell/components.h"
#include "shell/log_targets.h"
#include "shell/start_scheme.h"
#include "shell/testing/test_backend.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;

// Gives an image of the size that the PNG's header names, so that a test sees which of the
// embedded images was picked.
Result<shell::RgbaImage> decode_png_header(std::string_view bytes) {
  // After the 8-byte PNG signature come the first chunk's length and its type "IHDR" at bytes 12
  // to 15. Width and height follow at 16 and 20 as big-endian 32-bit values, so 24 bytes are the
  // least that can hold both. The signature itself is not checked.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return fail("not a PNG");
  auto be32 = [&](size_t at) {
    uint32_t value = 0;
    // Bytes are shifted in from the most significant byte; for example, 00 00 01 00 gives 256.
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  shell::RgbaImage image{.width = be32(16), .height = be32(20), .rgba = {}};
  // The buffer holds four bytes per pixel, all zero. It is sized in size_t so that the product is
  // not formed in 32 bits.
  image.rgba.resize(size_t{image.width} * image.height * 4);
  return image;
}

// The facade's messages, kept for the test that looks at them. Installed once per process.
using ::vandrel::test::RecordingSink;

// The decoder is fixed, so only the reported large icon size varies between the icon tests.
std::shared_ptr<TestBackend> decoding_backend(int large_icon_size) {
  auto backend = std::make_shared<TestBackend>();
  backend->set_large_icon_size(large_icon_size);
  backend->set_png_decoder(decode_png_header);
  return backend;
}

TEST(ApplicationContextTest, UpdaterSettingsHoldExactlyFourKeys) {
  json::Value settings = updater_settings();
  // The compact JSON is compared whole, so key order, the single endpoint and the absence of any
  // extra key are all checked.
  EXPECT_EQ(json::write_json_compact(settings),
            R"({"endpoints":[")" + std::string(config::kUpdateEndpoint) + R"("],"pubkey":")" +
                std::string(config::kUpdatePubkey) +
                R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
  EXPECT_EQ(config::kUpdatePubkey.size(), 152u);
  // The settings must also pass the shell's own updater validation.
  EXPECT_TRUE(shell::validate_updater_settings(settings).has_value());
}

TEST(ApplicationContextTest, ShellConfigAndPackageIdentity) {
  auto backend = decoding_backend(32);
  shell::ApplicationContext context = build_application_context({}, *backend);

  const shell::ShellConfig& shell = context.shell_config;
  EXPECT_EQ(shell.product_name, "vandrel");
  EXPECT_EQ(shell.version, "0.1.4");
  EXPECT_EQ(shell.identifier, config::kAppIdentifier);
  EXPECT_EQ(shell.front_end.href(), config::kHostedUrl);
  EXPECT_EQ(shell.plugins, json::Value({{"updater", updater_settings()}}));
  EXPECT_EQ(shell.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));

  // There is one capability. It is local and is also granted to remote pages matching the hosted
  // URL followed by "*", in every window, limited to the three notification permissions.
  ASSERT_EQ(shell.capabilities.size(), 1u);
  const shell::Capability& capability = shell.capabilities[0];
  EXPECT_EQ(capability.identifier, "hosted-notifications");
  EXPECT_EQ(capability.description, "");
  EXPECT_TRUE(capability.local);
  EXPECT_EQ(capability.remote_urls,
            std::vector<std::string>{std::string(config::kHostedUrl) + "*"});
  EXPECT_EQ(capability.windows, std::vector<std::string>{"*"});
  EXPECT_TRUE(capability.webviews.empty());
  EXPECT_EQ(capability.permissions,
            (std::vector<std::string>{"notification:allow-notify",
                                      "notification:allow-is-permission-granted",
                                      "notification:allow-request-permission"}));
  EXPECT_TRUE(capability.platforms.empty());

  const shell::PackageIdentity& package = context.package_identity;
  EXPECT_EQ(package.name, "vandrel");
  EXPECT_EQ(package.version,
            (version::Version{.major = 0, .minor = 1, .patch = 4, .pre_release = {}, .build = {}}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "vandrel desktop application");
  EXPECT_EQ(package.package_name, "vandrel-desktop");

  EXPECT_TRUE(context.asset_provider.empty());
  EXPECT_FALSE(context.asset_provider.get("index.html").has_value());
}

TEST(ApplicationContextTest, PermissionAuthority) {
  auto backend = decoding_backend(32);
  shell::ApplicationContext context = build_application_context({}, *backend);
  const shell::PermissionAuthority& authority = context.permission_authority;

  // The application's own manifest is the one with an empty prefix. It must define a matching
  // allow and deny pair for record_diagnostic.
  const shell::PermissionManifest* own = nullptr;
  for (const auto& manifest : authority.catalogue) {
    if (manifest.prefix.empty()) own = &manifest;
  }
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->permissions.size(), 2u);
  EXPECT_EQ(own->permissions[0].identifier, "allow-record-diagnostic");
  EXPECT_EQ(own->permissions[0].allowed_commands, std::vector<std::string>{"record_diagnostic"});
  EXPECT_TRUE(own->permissions[0].denied_commands.empty());
  EXPECT_EQ(own->permissions[1].identifier, "deny-record-diagnostic");
  EXPECT_TRUE(own->permissions[1].allowed_commands.empty());
  EXPECT_EQ(own->permissions[1].denied_commands, std::vector<std::string>{"record_diagnostic"});

  std::vector<std::string> commands;
  for (const auto& resolved : authority.resolved_commands) {
    SCOPED_TRACE(resolved.command);
    commands.push_back(resolved.command);
    // Each resolved command carries a local entry first and a remote entry second; the checks
    // below rely on that order.
    ASSERT_EQ(resolved.entries.size(), 2u);
    const shell::CommandEntry& local = resolved.entries[0];
    const shell::CommandEntry& remote = resolved.entries[1];
    EXPECT_TRUE(local.local);
    EXPECT_FALSE(local.remote.has_value());
    EXPECT_FALSE(remote.local);
    ASSERT_TRUE(remote.remote.has_value());
    EXPECT_EQ(remote.remote->text(), std::string(config::kHostedUrl) + "*");
    for (const auto* entry : {&local, &remote}) {
      ASSERT_EQ(entry->windows.size(), 1u);
      EXPECT_EQ(entry->windows[0].text(), "*");
      EXPECT_TRUE(entry->webviews.empty());
    }
  }
  // The order of resolved commands is not asserted, so the names are sorted before comparing.
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"plugin:notification|is_permission_granted",
                                                "plugin:notification|notify",
                                                "plugin:notification|request_permission"}));
}

TEST(ApplicationContextTest, HostedPagesMayOnlyUseNotifications) {
  auto backend = decoding_backend(32);
  shell::ApplicationContext context = build_application_context({}, *backend);
  shell::AccessControl access(context.permission_authority.catalogue,
                              {std::string(shell::kStartScheme)}, context.shell_config.front_end);
  for (const auto& capability : context.shell_config.capabilities) {
    ASSERT_TRUE(access.add_capability(capability).has_value());
  }

  const std::string hosted_page = std::string(config::kHostedUrl) + "projects/7?tab=files#top";
  const std::string start_page = std::string(shell::kStartScheme) + "://localhost/?to=x";
  const std::vector<std::string> windows = {"main", "window-12", "external-popup-main-3"};
  const std::vector<std::string> notifications = {"plugin:notification|notify",
                                                  "plugin:notification|is_permission_granted",
                                                  "plugin:notification|request_permission"};
  std::vector<std::string> refused = {"record_diagnostic"};
  // Every command allowed by any manifest other than the notification manifest and the
  // application's own is added to the refused list.
  for (const auto& manifest : context.permission_authority.catalogue) {
    if (manifest.prefix == "notification" || manifest.prefix.empty()) continue;
    for (const auto& permission : manifest.permissions) {
      for (const auto& command : permission.allowed_commands) refused.push_back(command);
    }
  }

  struct Case {
    std::string page;
    std::string command;
    bool allowed;
  };
  std::vector<Case> cases;
  for (const auto& command : notifications) {
    cases.push_back({hosted_page, command, true});
    cases.push_back({start_page, command, true});
    cases.push_back({"https://elsewhere.example/", command, false});
  }
  for (const auto& command : refused) {
    cases.push_back({hosted_page, command, false});
    cases.push_back({start_page, command, false});
  }

  // Every case is checked from a main window, a numbered window and a popup, matching the
  // capability's "*" window pattern.
  for (const auto& window : windows) {
    for (const Case& c : cases) {
      SCOPED_TRACE(window + " " + c.page + " " + c.command);
      shell::CallOrigin origin{.window_label = window, .webview_label = window, .page_url = c.page};
      // check yields a value only when it refuses a call, so an empty result means the call is
      // allowed.
      EXPECT_EQ(!access.check(c.command, origin).has_value(), c.allowed);
    }
  }
}

// The icon is the embedded size nearest to the backend's large icon size; zero or a negative size
// gives 32. Ties go to the larger size: 28 is 4 from both 24 and 32 and picks 32, and 40 picks 48.
// 161 is 97 from 64 but 95 from 256, so it picks 256.
TEST(ApplicationContextTest, IconOfTheNearestEmbeddedSize) {
  struct Case {
    int large_icon_size;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 32},  {-4, 32}, {16, 16}, {1, 16},   {24, 24},   {28, 32},   {32, 32},
      {40, 48}, {48, 48}, {64, 64}, {100, 64}, {161, 256}, {256, 256}, {4096, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.large_icon_size);
    auto backend = decoding_backend(c.large_icon_size);
    std::optional<shell::RgbaImage> icon = load_default_window_icon(*backend);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, c.want);
    EXPECT_EQ(icon->height, c.want);
    EXPECT_EQ(icon->rgba.size(), size_t{c.want} * c.want * 4);
  }
}

// A decode failure leaves the window icon absent, but the rest of the context is still built.
// Exactly one warning is logged, on the image target, with the decoder's error appended.
TEST(ApplicationContextTest, UndecodableIconIsAbsentWithOneWarning) {
  RecordingSink& sink = RecordingSink::installed();
  sink.take();
  auto backend = std::make_shared<TestBackend>();
  backend->set_large_icon_size(0);
  backend->set_png_decoder(
      [](std::string_view) -> Result<shell::RgbaImage> { return fail("bad PNG signature"); });

  shell::ApplicationContext context = build_application_context({}, *backend);

  EXPECT_FALSE(context.default_window_icon.has_value());
  EXPECT_EQ(context.shell_config.product_name, "vandrel");
  std::vector<::vandrel::test::LoggedMessage> entries = sink.take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].target, shell::kImageTarget);
  EXPECT_EQ(entries[0].text,
            "failed to load the default window icon from the application icon resource: bad PNG "
            "signature");
}

}  // namespace
}  // namespace vandrel::desktop
