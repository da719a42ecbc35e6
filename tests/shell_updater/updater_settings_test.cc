/*
 * Checks the updater settings path in two stages. First, parse_updater_settings turns a JSON
 * object, the running version and a CA bundle path into UpdaterSettings. Then
 * new_updater_builder(settings).build_updater() rejects settings that lack a usable endpoint or
 * public key. Each test is a table of named cases run under SCOPED_TRACE: a null error means the
 * step must succeed, and otherwise the error text must contain that fragment.
 */
#include "shell/updater/updater_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/updater/updater.h"
#include "test_support.h"

namespace vandrel::shell::updater {
namespace {

namespace t = testing;

// The version handed to the parser; the shipped case expects the same value back as
// current_version.
version::Version running_version() { return version::Version{0, 1, 4, {}, {}}; }

TEST(UpdaterSettingsTest, ReadsTheSettingsObject) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // part of the error text; nullptr: parses
  };
  // Only the first case is valid. Each later case gives one key the wrong JSON type, or makes the
  // whole document an array, and expects the error to name that key; installMode sits under
  // windows, so its error names the dotted path windows.installMode.
  const Case cases[] = {
      {"shipped form",
       R"({"endpoints":["https://releases.example/desktop/current/updater.json"],
           "pubkey":"a2V5","requireSignedVersion":true,"windows":{"installMode":"passive"}})",
       nullptr},
      {"not an object", R"(["https://releases.example/"])", "not a JSON object"},
      {"endpoints not an array", R"({"endpoints":"https://releases.example/"})",
       "endpoints is not an array"},
      {"endpoint not a text", R"({"endpoints":[7]})", "an endpoint is not a text"},
      {"pubkey not a text", R"({"pubkey":{}})", "pubkey is not a text"},
      {"requireSignedVersion not a boolean", R"({"requireSignedVersion":"yes"})",
       "requireSignedVersion is not a boolean"},
      {"installMode not a text", R"({"windows":{"installMode":1}})",
       "windows.installMode is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA bundle path travels beside the JSON, not inside it; the valid case expects it back
    // unchanged as extra_ca_bundle.
    auto parsed = parse_updater_settings(json::Value::parse(c.json), running_version(), "/ca.pem");
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed.has_value());
      // Matching a fragment with find leaves room for any wording around it, and streaming the
      // full text shows the real message when the match fails.
      EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->endpoints,
              std::vector<std::string>{"https://releases.example/desktop/current/updater.json"});
    EXPECT_EQ(parsed->pubkey, "a2V5");
    EXPECT_TRUE(parsed->require_signed_version);
    EXPECT_EQ(parsed->windows_install_mode, "passive");
    EXPECT_EQ(parsed->current_version, running_version());
    EXPECT_EQ(parsed->extra_ca_bundle, "/ca.pem");
    // target is not read from the JSON; it must equal running_target().
    EXPECT_EQ(parsed->target, running_target());
  }
}

TEST(UpdaterSettingsTest, BuildUpdaterNamesWhatIsNotConfigured) {
  t::TempDir dir;
  // A real minisign key in a temporary folder; its setting is the public key text that every case
  // except the last two passes as pubkey.
  auto key = t::make_minisign_key(dir.path(), "release");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  const std::string feed = "https://127.0.0.1:9/desktop/current/updater.json";

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string pubkey;
    const char* error;  // part of the error text; nullptr: builds
  };
  // The second-endpoint case shows that each endpoint is checked, not just the first. A bare word
  // like releases is refused with the same "is not an https URL" text as plain http.
  const Case cases[] = {
      {"configured", {feed}, key->setting, nullptr},
      {"no endpoint", {}, key->setting, "no update endpoint is configured"},
      {"plain http endpoint",
       {"http://127.0.0.1:9/desktop/current/updater.json"},
       key->setting,
       "is not an https URL"},
      {"endpoint not a URL", {"releases"}, key->setting, "is not an https URL"},
      {"second endpoint plain http",
       {feed, "http://127.0.0.1:9/"},
       key->setting,
       "is not an https URL"},
      {"no public key", {feed}, "", "no update public key is configured"},
      {"public key not base64", {feed}, "not base64!", "update public key is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSettings settings;
    settings.endpoints = c.endpoints;
    settings.pubkey = c.pubkey;
    // Only endpoints and pubkey are set; every other UpdaterSettings field keeps its default, and
    // the configured case shows those defaults are enough to build.
    auto updater = new_updater_builder(settings).build_updater();
    if (c.error == nullptr) {
      EXPECT_TRUE(updater.has_value()) << updater.error().text();
    } else {
      ASSERT_FALSE(updater.has_value());
      EXPECT_NE(updater.error().text().find(c.error), std::string::npos) << updater.error().text();
    }
  }
}

}  // namespace
}  // namespace vandrel::shell::updater
