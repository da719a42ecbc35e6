/*
 * Tests the updater against real tools. One fixture for the whole suite makes two CAs, two
 * minisign keys and a local HTTPS server. Each case writes its own folder of served files and its
 * own installed copy, so no two cases share files. A typical case publishes a package and a feed,
 * builds an updater from settings, checks for a release, downloads with progress callbacks and
 * installs. It then compares the bytes, mode and folder contents of the installed copy. The
 * restart cases run the probe programs as child processes and pause them after the download to
 * change the installed file. A global environment ends GLib's idle pool threads before the process
 * exits.
 */
#include <elf.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "shell/updater/https_client.h"
#include "shell/updater/updater.h"
#include "test_support.h"

namespace vandrel::shell::updater {
namespace {

namespace t = testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A generous limit for a server on this machine. kShortLimit is far below the 3000 of the server's
// slow/3000/ paths, so any case that uses it must hit the time limit.
constexpr milliseconds kCheckLimit = std::chrono::seconds(10);
constexpr milliseconds kShortLimit{300};
// Narrower than the 0755 an install used to give every program.
constexpr auto kInstalledMode = fs::perms(0750);

// The names are sorted, so comparing them with an expected list does not depend on directory
// order. Hidden entries are included, which lets the tests see leftover temporary files.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The most memory the process has held since the last reset_peak_memory, in bytes.
uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   12345 kB". stoull skips the spaces and stops at " kB", giving
    // 12345, which becomes 12,641,280 bytes. A missing line gives 0.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Writing 5 to this file resets the process's peak resident size to its current size, so the next
// VmHWM reading covers only what happens after the reset.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// AddressSanitizer keeps freed memory resident in its quarantine: every buffer the TLS layer
// frees while the stream goes by counts in the peak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryStaysResident = true;
#else
constexpr bool kFreedMemoryStaysResident = false;
#endif

// Spaces become dashes, so case names can be used in paths and URLs. For example, "machine core
// dump" becomes "machine-core-dump".
std::string folder_name(std::string name) {
  for (char& ch : name) ch = ch == ' ' ? '-' : ch;
  return name;
}

// A feed that offers `version` with a single package entry, for linux-x86_64, giving `url` and the
// base64 `signature`.
std::string feed_text(const std::string& version, const std::string& url,
                      const std::string& signature) {
  json::Value feed = {{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2024-05-01T10:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return feed.dump();
}

// One server, CA and pair of keys for the whole suite: they cost more than the cases.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the server is stopped before the temporary folder
  // it serves is removed.
  struct Fixture {
    t::TempDir dir;
    fs::path root;
    t::TestCertificates certificates;
    fs::path other_ca;  // a CA that signed nothing the server shows
    t::MinisignKey key;
    t::MinisignKey other_key;
    t::HttpsServer server;
    std::vector<uint8_t> package;    // the new executable
    std::vector<uint8_t> installed;  // the executable it replaces
  };

  // The certificates must exist before the server starts, since the server needs them. The second
  // set is made in its own subfolder because make_test_certificates uses fixed file names and
  // would otherwise overwrite the first set.
  static Result<void> set_up(Fixture& f) {
    f.root = f.dir.path() / "www";
    fs::create_directories(f.root);
    auto certificates = t::make_test_certificates(f.dir.path());
    if (!certificates) return std::unexpected(certificates.error());
    f.certificates = *certificates;
    fs::create_directories(f.dir.path() / "other");
    auto other = t::make_test_certificates(f.dir.path() / "other");
    if (!other) return std::unexpected(other.error());
    f.other_ca = other->ca;
    auto key = t::make_minisign_key(f.dir.path(), "release");
    if (!key) return std::unexpected(key.error());
    f.key = *key;
    auto other_key = t::make_minisign_key(f.dir.path(), "other");
    if (!other_key) return std::unexpected(other_key.error());
    f.other_key = *other_key;
    // Two genuine executables whose bytes differ, so a replaced copy can be told apart from the
    // original by its bytes alone.
    f.package = t::read_bytes("/usr/bin/false");
    f.installed = t::read_bytes("/usr/bin/true");
    if (f.package.empty() || f.installed.empty() || f.package == f.installed) {
      return fail("need two different executables /usr/bin/false and /usr/bin/true");
    }
    return f.server.start(f.root, f.certificates, f.dir.path());
  }

  static void SetUpTestSuite() {
    auto fixture = std::make_unique<Fixture>();
    // On failure the unique_ptr frees the partly built fixture and `fixture_` stays null. The
    // error text is kept so that SetUp fails every test with the reason instead of letting it use
    // a null fixture.
    if (auto ready = set_up(*fixture); !ready) return void(setup_error_ = ready.error().text());
    fixture_ = fixture.release();
  }
  static void TearDownTestSuite() {
    // Deleting the fixture stops the server and removes the whole temporary tree.
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(fixture_, nullptr) << setup_error_; }

  // The copy at `install_path` stands in for the running program.
  static UpdaterSettings settings(std::vector<std::string> endpoints, fs::path install_path,
                                  bool require_signed_version = true) {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = fixture_->key.setting;
    s.require_signed_version = require_signed_version;
    s.current_version = version::Version{0, 1, 4, {}, {}};
    s.extra_ca_bundle = fixture_->certificates.ca.string();
    s.install_path = install_path.string();
    s.running_image = install_path.string();
    return s;
  }

  // Serves `package` under `name`, signed for version 0.2.0, with a feed that offers it; the
  // feed's URL.
  static Result<std::string> publish(const std::string& name, const std::vector<uint8_t>& package,
                                     const std::string& package_path = "") {
    // The signature covers the bytes written here, with "version:0.2.0" as its trusted comment.
    // `package_path` can point the feed's URL at one of the server's generated paths, such as
    // stream/..., whose bytes are not the ones that were signed.
    fs::path folder = published(name);
    fs::path file = folder / "vandrel";
    t::write_bytes(file, package);
    auto signature = t::minisign_signature(fixture_->key, file, "version:0.2.0");
    if (!signature) return std::unexpected(signature.error());
    const std::string url =
        fixture_->server.url(package_path.empty() ? name + "/vandrel" : package_path);
    t::write_bytes(folder / "updater.json", feed_text("0.2.0", url, *signature));
    return fixture_->server.url(name + "/updater.json");
  }

  // The update the feed at `feed` offers, for an install onto `target`.
  static Result<Update> offered(const std::string& feed, const fs::path& target) {
    return offered(settings({feed}, target));
  }
  // Both a failed check and a feed that offers nothing become an error, so callers get an Update
  // directly.
  static Result<Update> offered(const UpdaterSettings& s) {
    auto updater = new_updater_builder(s).set_timeout(kCheckLimit).build_updater();
    if (!updater) return std::unexpected(updater.error());
    auto update = updater->check_for_release();
    if (!update) return std::unexpected(update.error());
    if (!*update) return fail("the feed offers no update");
    return std::move(**update);
  }

  // A folder of the served tree for one case.
  static fs::path published(const std::string& name) {
    fs::path folder = fixture_->root / name;
    fs::create_directories(folder);
    return folder;
  }

  // A copy of the executable that an update replaces, alone in its own folder.
  static fs::path installed_copy(const std::string& name) {
    // Each case gets its own folder under "install", so names_in sees only what that case left.
    // The mode is set to one that no default gives, so the tests can tell whether an install keeps
    // it.
    fs::path folder = fixture_->dir.path() / "install" / name;
    fs::create_directories(folder);
    fs::path copy = folder / "vandrel";
    t::write_bytes(copy, fixture_->installed);
    fs::permissions(copy, kInstalledMode);
    return copy;
  }

  static inline Fixture* fixture_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(UpdaterServiceTest, InstallsOnlyAVerifiedDownload) {
  // Each field's default describes a valid release. A case changes only the fields it tests.
  struct Case {
    const char* name;
    const char* trusted_comment = "timestamp:1714557600 file:vandrel version:0.2.0";
    const char* offered_version = "0.2.0";
    bool legacy = false;
    bool other_key = false;
    bool tampered = false;                    // the server holds other bytes than were signed
    const char* rewritten_comment = nullptr;  // the signature file's comment, edited afterwards
    bool require_signed_version = true;
    const char* url_prefix = "";  // a server behaviour for the package's path
    const char* scheme = "https";
    bool missing = false;
    milliseconds limit = kCheckLimit;
    bool announces_total = true;
    bool wrapped_signature = false;  // the feed's signature text in lines, as `base64` writes it
    const char* error = nullptr;     // part of the error text; nullptr: installs
    bool signature_fault = false;    // install_update refuses the served bytes as well
    bool fetched = true;             // false: refused before any byte was downloaded
  };
  const Case cases[] = {
      {.name = "pre-hashed signature"},
      {.name = "legacy signature", .legacy = true},
      {.name = "no signed version needed",
       .trusted_comment = "timestamp:1714557600",
       .require_signed_version = false},
      {.name = "followed redirect to https", .url_prefix = "redirect/https/"},
      {.name = "no announced length", .url_prefix = "nolength/", .announces_total = false},
      {.name = "signature text in lines", .wrapped_signature = true},
      {.name = "tampered package",
       .tampered = true,
       .error = "does not match the downloaded package",
       .signature_fault = true},
      {.name = "signed by another key",
       .other_key = true,
       .error = "not with the update key",
       .signature_fault = true,
       .fetched = false},
      {.name = "no signed version",
       .trusted_comment = "timestamp:1714557600 file:vandrel",
       .error = "states no version",
       .signature_fault = true},
      {.name = "old package offered as a new version",
       .offered_version = "0.3.0",
       .error = "is for version 0.2.0, not for the offered version 0.3.0",
       .signature_fault = true},
      {.name = "version in the comment rewritten",
       .offered_version = "0.3.0",
       .rewritten_comment = "timestamp:1714557600 file:vandrel version:0.3.0",
       .error = "trusted comment is not signed",
       .signature_fault = true},
      {.name = "package missing", .missing = true, .error = "HTTP status 404"},
      {.name = "truncated body", .url_prefix = "truncate/", .error = "before its announced length"},
      {.name = "plain http URL",
       .scheme = "http",
       .error = "nothing was fetched",
       .fetched = false},
      {.name = "redirect to plain http",
       .url_prefix = "redirect/http/",
       .error = "redirected to a URL that is not https"},
      {.name = "slower than the limit",
       .url_prefix = "slow/3000/",
       .limit = kShortLimit,
       .error = "time limit"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same dash conversion that folder_name does, applied here inline.
    std::string name = std::string(c.name);
    for (char& ch : name) ch = ch == ' ' ? '-' : ch;
    fs::path folder = published(name);
    fs::path package = folder / "vandrel";
    t::write_bytes(package, fixture_->package);
    // A signature made with the other key cannot be checked against the fixture's public key. Its
    // case expects the refusal before any byte is downloaded.
    auto signature = t::minisign_signature(c.other_key ? fixture_->other_key : fixture_->key,
                                           package, c.trusted_comment, c.legacy);
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    if (c.rewritten_comment != nullptr) {
      // The signature file is decoded, the text of its trusted comment line is replaced up to the
      // next line feed, and the file is encoded again. For example, "...version:0.2.0" becomes
      // "...version:0.3.0". The global signature still covers the old text, so the edited comment
      // cannot match it.
      std::string file = t::from_base64(*signature);
      constexpr std::string_view kTrusted = "\ntrusted comment: ";
      size_t start = file.find(kTrusted) + kTrusted.size();
      file.replace(start, file.find('\n', start) - start, c.rewritten_comment);
      *signature = t::to_base64(file);
    }
    if (c.tampered) {
      auto changed = fixture_->package;
      // The signature was made first, so flipping the lowest bit of the middle byte afterwards
      // leaves the server holding bytes that were never signed.
      changed[changed.size() / 2] ^= 0x01;
      t::write_bytes(package, changed);
    }
    if (c.wrapped_signature) {
      std::string lines;
      // Lines of 76 characters, each followed by a line feed. The updater must accept signature
      // text laid out this way.
      for (size_t at = 0; at < signature->size(); at += 76)
        lines += signature->substr(at, 76) + "\n";
      *signature = lines;
    }
    // The bytes are read before a missing case removes the file. The signature-fault cases hand
    // these same served bytes straight to install_update.
    std::vector<uint8_t> served = t::read_bytes(package);
    if (c.missing) fs::remove(package);
    // The URL is built by hand, not with server.url, so that the scheme can be http and a
    // behaviour path can come before the name.
    std::string url = std::string(c.scheme) +
                      "://127.0.0.1:" + std::to_string(fixture_->server.port()) + "/" +
                      c.url_prefix + name + "/vandrel";
    t::write_bytes(folder / "updater.json", feed_text(c.offered_version, url, *signature));
    fs::path copy = installed_copy(name);

    // The feed itself is always fetched over https with no prefix. Only the package URL changes
    // from case to case.
    auto updater = new_updater_builder(settings({fixture_->server.url(name + "/updater.json")},
                                                copy, c.require_signed_version))
                       .set_timeout(kCheckLimit)
                       .build_updater();
    ASSERT_TRUE(updater.has_value()) << updater.error().text();
    auto update = updater->check_for_release();
    ASSERT_TRUE(update.has_value()) << update.error().text();
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->version, c.offered_version);

    (*update)->set_timeout(c.limit);
    size_t received = 0;
    size_t chunks = 0;
    std::vector<std::optional<uint64_t>> totals;
    std::optional<size_t> chunks_at_finish;
    int finishes = 0;
    // The first callback runs for each chunk with its length and the announced total, if there is
    // one. The second runs when the download finishes.
    auto bytes = (*update)->download_update(
        [&](size_t length, std::optional<uint64_t> total) {
          received += length;
          ++chunks;
          totals.push_back(total);
        },
        [&] {
          ++finishes;
          chunks_at_finish = chunks;
        });

    // A refused download must leave the installed copy and its folder unchanged. For signature
    // faults, install_update must also refuse the served bytes when they are given to it directly,
    // so the install checks them itself.
    if (c.error != nullptr) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_NE(bytes.error().text().find(c.error), std::string::npos) << bytes.error().text();
      // Refusals that happen before any fetch must not reach the progress callback even once.
      if (!c.fetched) {
        EXPECT_EQ(chunks, 0u);
      }
      if (c.signature_fault) {
        auto installed = install_update(**update, served);
        EXPECT_FALSE(installed.has_value());
      }
      EXPECT_EQ(t::read_bytes(copy), fixture_->installed);
      EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"vandrel"});
      continue;
    }

    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    EXPECT_EQ(*bytes, fixture_->package);
    EXPECT_EQ(received, fixture_->package.size());
    EXPECT_GT(chunks, 0u);
    // The download must finish exactly once, and only after the last chunk.
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(chunks_at_finish, chunks);
    std::optional<uint64_t> announced;
    if (c.announces_total) announced = fixture_->package.size();
    // Every chunk reports the same total: the package size when the server sends a length, and
    // none otherwise.
    for (const auto& total : totals) EXPECT_EQ(total, announced);

    auto installed = install_update(**update, std::move(*bytes));
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    EXPECT_EQ(t::read_bytes(copy), fixture_->package);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The replaced program keeps the mode of the file it replaced.
    EXPECT_EQ(fs::perms(info.st_mode & 07777), kInstalledMode);
    // Nothing else is left beside the program, such as a temporary file.
    EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"vandrel"});
  }
}

TEST_F(UpdaterServiceTest, OffersOnlyANewerReleaseForThisPlatform) {
  // The signature text is not checked when the feed is read. The package URL is never fetched in
  // these cases.
  const std::string entry =
      R"("linux-x86_64":{"url":"https://127.0.0.1/vandrel","signature":"c2ln"})";
  auto feed = [&](const std::string& version) {
    return R"({"version":")" + version + R"(","platforms":{)" + entry + "}}";
  };
  // The longest version the dialog is given, and one byte more.
  const std::string longest_version = "0.2.0-" + std::string(250, 'a');
  const std::string too_long_version = longest_version + "a";
  struct Case {
    const char* name;
    // Without a feed file, the server answers 404.
    std::string feed = {};  // empty: no feed file
    const char* endpoint_prefix = "";
    const char* host = "127.0.0.1";
    const char* extra_ca = nullptr;  // nullptr: the test CA; "": none besides the system's
    milliseconds limit = kCheckLimit;
    bool behind_missing_endpoint = false;
    const char* offered = nullptr;  // the offered version; nullptr: none or an error
    const char* error = nullptr;
  };
  // The running version is 0.1.4. A pre-release of 0.1.5 is newer, a pre-release of 0.1.4 is
  // older, and build metadata does not count when versions are compared.
  const Case cases[] = {
      {.name = "newer", .feed = feed("0.2.0"), .offered = "0.2.0"},
      {.name = "newer pre-release", .feed = feed("0.1.5-rc.1"), .offered = "0.1.5-rc.1"},
      {.name = "no content", .endpoint_prefix = "nocontent/"},
      {.name = "older", .feed = feed("0.1.3")},
      {.name = "equal", .feed = feed("0.1.4")},
      {.name = "equal but for build metadata", .feed = feed("0.1.4+build.7")},
      {.name = "pre-release of the running version", .feed = feed("0.1.4-rc.1")},
      {.name = "second endpoint",
       .feed = feed("0.2.0"),
       .behind_missing_endpoint = true,
       .offered = "0.2.0"},
      {.name = "redirected to https",
       .feed = feed("0.2.0"),
       .endpoint_prefix = "redirect/https/",
       .offered = "0.2.0"},
      {.name = "no entry for this platform",
       .feed = R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/",
                   "signature":"c2ln"}}})",
       .error = "no package for linux-x86_64"},
      {.name = "entry without signature",
       .feed = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/"}}})",
       .error = "has no signature text"},
      {.name = "malformed JSON", .feed = R"({"version":"0.2.0",)", .error = "not valid JSON"},
      {.name = "version of 256 bytes",
       .feed = feed(longest_version),
       .offered = longest_version.c_str()},
      {.name = "version of 257 bytes",
       .feed = feed(too_long_version),
       .error = "version is longer than 256 bytes"},
      {.name = "version not semantic",
       .feed = feed("v0.2.0"),
       .error = "\"v0.2.0\" is not a semantic version"},
      {.name = "no version", .feed = R"({"platforms":{}})", .error = "names no version"},
      {.name = "feed missing", .error = "HTTP status 404"},
      {.name = "redirected to plain http",
       .feed = feed("0.2.0"),
       .endpoint_prefix = "redirect/http/",
       .error = "not https"},
      {.name = "slower than the limit",
       .feed = feed("0.2.0"),
       .endpoint_prefix = "slow/3000/",
       .limit = kShortLimit,
       .error = "time limit"},
      {.name = "server trusted by no CA of the system",
       .feed = feed("0.2.0"),
       .extra_ca = "",
       .error = "TLS certificate"},
      {.name = "server trusted only by another extra CA",
       .feed = feed("0.2.0"),
       .extra_ca = "other-ca",
       .error = "TLS certificate"},
      {.name = "certificate for another name",
       .feed = feed("0.2.0"),
       .host = "localhost",
       .error = "TLS certificate"},
      {.name = "extra CA bundle unreadable",
       .feed = feed("0.2.0"),
       .extra_ca = "missing.pem",
       .error = "cannot read the extra CA bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "check-" prefix keeps these folders apart from the other tests' folders.
    std::string name = "check-" + std::string(c.name);
    for (char& ch : name) ch = ch == ' ' ? '-' : ch;
    fs::path folder = published(name);
    if (!c.feed.empty()) t::write_bytes(folder / "updater.json", c.feed);
    std::vector<std::string> endpoints;
    // The first endpoint answers 404. The case passes only if the updater then moves on to the
    // next endpoint.
    if (c.behind_missing_endpoint) endpoints.push_back(fixture_->server.url("absent/updater.json"));
    // The host is usually 127.0.0.1. It is "localhost" only in the case that expects the
    // certificate check to fail.
    endpoints.push_back("https://" + std::string(c.host) + ":" +
                        std::to_string(fixture_->server.port()) + "/" + c.endpoint_prefix + name +
                        "/updater.json");

    UpdaterSettings s = settings(endpoints, installed_copy(name));
    if (c.extra_ca != nullptr) {
      // "other-ca" selects the CA that signed nothing the server shows. An empty text leaves only
      // the system's CAs. Any other text names a file in the temporary folder that the test never
      // creates.
      s.extra_ca_bundle = std::string_view(c.extra_ca) == "other-ca" ? fixture_->other_ca.string()
                          : *c.extra_ca == '\0'                      ? ""
                                                : (fixture_->dir.path() / c.extra_ca).string();
    }
    auto updater = new_updater_builder(s).set_timeout(c.limit).build_updater();
    ASSERT_TRUE(updater.has_value()) << updater.error().text();
    auto update = updater->check_for_release();
    // There are three outcomes: an error containing the expected text, an offer of the expected
    // version, or a successful check that offers nothing.
    if (c.error != nullptr) {
      ASSERT_FALSE(update.has_value());
      EXPECT_NE(update.error().text().find(c.error), std::string::npos) << update.error().text();
    } else if (c.offered != nullptr) {
      ASSERT_TRUE(update.has_value()) << update.error().text();
      ASSERT_TRUE(update->has_value());
      EXPECT_EQ((*update)->version, c.offered);
    } else {
      ASSERT_TRUE(update.has_value()) << update.error().text();
      // If a release is offered against expectations, its version is printed.
      EXPECT_FALSE(update->has_value()) << (*update)->version;
    }
  }
}

TEST_F(UpdaterServiceTest, InstallIntoAnUnwritablePlaceChangesNothing) {
  // All cases share one signed package and feed. They differ only in where the install is aimed.
  fs::path folder = published("install-failures");
  fs::path package = folder / "vandrel";
  t::write_bytes(package, fixture_->package);
  auto signature = t::minisign_signature(fixture_->key, package, "version:0.2.0");
  ASSERT_TRUE(signature.has_value()) << signature.error().text();
  t::write_bytes(folder / "updater.json",
                 feed_text("0.2.0", fixture_->server.url("install-failures/vandrel"), *signature));

  fs::path places = fixture_->dir.path() / "unwritable";
  // The target path is a folder with a file inside, so replacing it would mean removing a folder
  // that is not empty.
  fs::create_directories(places / "target-is-a-folder" / "vandrel");
  t::write_bytes(places / "target-is-a-folder" / "vandrel" / "keep", "keep");
  t::write_bytes(places / "a-file", "not a folder");
  // The first two cases name this existing copy as the running image. Only their target's folder
  // is then missing or a file.
  const fs::path running = installed_copy("install-failures");
  // A program whose name leaves no room for the update's file beside it (even root cannot make
  // that one): the first write of the install fails.
  const fs::path long_named = places / "long" / std::string(245, 'v');
  fs::create_directories(long_named.parent_path());
  t::write_bytes(long_named, "the program");
  fs::permissions(long_named, kInstalledMode);

  struct Case {
    const char* name;
    fs::path target;
    const char* error;
    fs::path running_image = {};  // empty: the target
  };
  const Case cases[] = {
      {"folder missing", places / "missing" / "vandrel", "no longer there", running},
      {"parent is a file", places / "a-file" / "vandrel", "no longer there", running},
      {"target is a folder", places / "target-is-a-folder" / "vandrel",
       "cannot replace the executable"},
      {"no room for the file beside it", long_named, "cannot create a file in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSettings s = settings({fixture_->server.url("install-failures/updater.json")}, c.target);
    if (!c.running_image.empty()) s.running_image = c.running_image.string();
    // Each case checks and downloads again, because the settings, and with them the target, differ
    // from case to case.
    auto update = offered(s);
    ASSERT_TRUE(update.has_value()) << update.error().text();
    auto bytes = update->download_update([](size_t, std::optional<uint64_t>) {}, [] {});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();

    auto installed = install_update(*update, std::move(*bytes));
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().text().find(c.error), std::string::npos)
        << installed.error().text();
  }
  // After all cases, the failed installs must have added nothing, removed nothing and changed
  // nothing in these folders.
  EXPECT_EQ(names_in(places / "target-is-a-folder"), std::vector<std::string>{"vandrel"});
  EXPECT_EQ(names_in(places / "target-is-a-folder" / "vandrel"), std::vector<std::string>{"keep"});
  EXPECT_EQ(names_in(long_named.parent_path()),
            std::vector<std::string>{long_named.filename().string()});
  const std::string_view program = "the program";
  EXPECT_EQ(t::read_bytes(long_named), std::vector<uint8_t>(program.begin(), program.end()));
}

// The error text of `step` (empty when it succeeded) as run by a user who may not write
// `folder`. Root writes every folder: as root the step runs in a child process as nobody.
std::string without_write_permission(const fs::path& folder,
                                     const std::function<Result<void>()>& step) {
  // An empty text means the step succeeded.
  auto text = [](const Result<void>& done) { return done ? std::string() : done.error().text(); };
  if (::geteuid() != 0) {
    // The mode is set back to 0755, not to whatever the folder had before.
    fs::permissions(folder, fs::perms(0555));
    std::string said = text(step());
    fs::permissions(folder, fs::perms(0755));
    return said;
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    // The group is changed first. Once the user is nobody, the process may no longer change its
    // group. If either change fails, the child exits with code 2 and the parent reports that the
    // step failed to run.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    const std::string said = text(step());
    // The child's only output is the error text on the pipe. Exit code 3 marks a short write, so a
    // cut text is never taken as the answer.
    ssize_t written = ::write(pipe_fds[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  // The pipe is read until end of file, which comes when the child exits, before waiting for it. A
  // long text therefore cannot leave the child blocked on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the step as nobody failed to run";
  return said;
}

// What stands in the way is found before the package is fetched, and the install refuses it too.
TEST_F(UpdaterServiceTest, TellsBeforeTheDownloadWhatCannotBeInstalled) {
  auto feed = publish("installable", fixture_->package);
  ASSERT_TRUE(feed.has_value()) << feed.error().text();
  // The user nobody must reach the copies to be refused only for the folder.
  fs::permissions(fixture_->dir.path(), fs::perms(0755));
  struct Case {
    const char* name;
    fs::perms mode = kInstalledMode;
    bool deleted = false;
    bool unknown_path = false;
    bool folder_read_only = false;
    const char* error = nullptr;  // nullptr: installable
  };
  // The check looks at the owner's execute bit. 0500 passes even though the file is read-only.
  // 0444 has no execute bit, and 0655 lets others run the file but not its owner.
  const Case cases[] = {
      {.name = "runnable program in a writable folder"},
      {.name = "read-only program its owner may run", .mode = fs::perms(0500)},
      {.name = "program made read-only",
       .mode = fs::perms(0444),
       .error = "its mode 0444 would not let its owner run"},
      {.name = "program only others may run",
       .mode = fs::perms(0655),
       .error = "its mode 0655 would not let its owner run"},
      {.name = "program deleted", .deleted = true, .error = "no longer there"},
      {.name = "path unknown", .unknown_path = true, .error = "path is not known"},
      {.name = "folder not writable", .folder_read_only = true, .error = "cannot write the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder_name("installable " + std::string(c.name));
    fs::path copy = installed_copy(name);
    // The folder is made writable and reachable before the case narrows anything.
    fs::permissions(copy.parent_path(), fs::perms(0755));
    UpdaterSettings s = settings({*feed}, copy);
    // An empty install path is how the settings say the program's path is not known.
    if (c.unknown_path) s.install_path.clear();
    // What runs stays when the program's file goes.
    if (c.deleted) s.running_image = installed_copy(name + "-running").string();
    auto update = offered(s);
    ASSERT_TRUE(update.has_value()) << update.error().text();
    auto bytes = update->download_update([](size_t, std::optional<uint64_t>) {}, [] {});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    // The mode and the deletion are changed only after the download, so the check and the download
    // still succeed and only check_installable and install_update see the change.
    fs::permissions(copy, c.mode);
    if (c.deleted) fs::remove(copy);

    std::string checked;
    std::string installed;
    // The calls are wrapped so that the same step can run either in this process or in the child
    // that runs as nobody.
    auto check = [&] { return check_installable(*update); };
    auto install = [&] { return install_update(*update, *bytes); };
    if (c.folder_read_only) {
      checked = without_write_permission(copy.parent_path(), check);
      installed = without_write_permission(copy.parent_path(), install);
    } else {
      auto result = check();
      checked = result ? "" : result.error().text();
      // The install is attempted only where a refusal is expected, so installable cases leave the
      // copy untouched.
      if (c.error != nullptr) {
        auto refused = install();
        installed = refused ? "" : refused.error().text();
      }
    }
    if (c.error == nullptr) {
      EXPECT_EQ(checked, "");
      continue;
    }
    EXPECT_NE(checked.find(c.error), std::string::npos) << checked;
    EXPECT_NE(installed.find(c.error), std::string::npos) << installed;
    // A deleted copy has nothing left to compare.
    if (!c.deleted) {
      EXPECT_EQ(t::read_bytes(copy), fixture_->installed);
      EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"vandrel"});
    }
  }
}

TEST_F(UpdaterServiceTest, InstallsOnlyAnExecutableForThisMachine) {
  // A genuine program with one header field changed.
  auto edited = [](auto edit) {
    // The edited bytes are published and signed as they are. Only the check of the executable
    // itself can refuse them.
    std::vector<uint8_t> bytes = fixture_->package;
    Elf64_Ehdr header;
    // The header is copied out and back, since the vector's data may not be aligned for
    // Elf64_Ehdr.
    std::memcpy(&header, bytes.data(), sizeof header);
    edit(header);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  };
  const std::string script = "#!/bin/sh\necho 0.2.0\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> package;
    const char* error;
  };
  // The 4096 bytes are long enough for a header but lack the magic. The 32-byte cut keeps the
  // magic but ends before a full 64-bit header. The machine and type errors quote the numeric
  // values of EM_AARCH64, ET_REL and ET_CORE.
  const Case cases[] = {
      {"empty package", {}, "fewer than an ELF header"},
      {"shell script", std::vector<uint8_t>(script.begin(), script.end()),
       "fewer than an ELF header"},
      {"text as long as a header", std::vector<uint8_t>(4096, 'x'), "no ELF magic"},
      {"cut after the magic",
       std::vector<uint8_t>(fixture_->package.begin(), fixture_->package.begin() + 32),
       "fewer than an ELF header"},
      {"32-bit program", edited([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
       "not a 64-bit ELF file"},
      {"big-endian program", edited([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
       "not little-endian"},
      {"program for AArch64", edited([](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }),
       "for machine 183"},
      {"object file", edited([](Elf64_Ehdr& h) { h.e_type = ET_REL; }), "of type 1"},
      {"core dump", edited([](Elf64_Ehdr& h) { h.e_type = ET_CORE; }), "of type 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder_name("machine " + std::string(c.name));
    auto feed = publish(name, c.package);
    ASSERT_TRUE(feed.has_value()) << feed.error().text();
    fs::path copy = installed_copy(name);
    auto update = offered(*feed, copy);
    ASSERT_TRUE(update.has_value()) << update.error().text();
    auto bytes = update->download_update([](size_t, std::optional<uint64_t>) {}, [] {});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    // The download hands back the published bytes unchanged, even when there are none.
    ASSERT_EQ(*bytes, c.package);

    auto installed = install_update(*update, std::move(*bytes));
    ASSERT_FALSE(installed.has_value());
    // The error must give both the general refusal and the particular reason.
    EXPECT_NE(installed.error().text().find("not an ELF executable for x86-64"), std::string::npos)
        << installed.error().text();
    EXPECT_NE(installed.error().text().find(c.error), std::string::npos)
        << installed.error().text();
    EXPECT_EQ(t::read_bytes(copy), fixture_->installed);
    EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"vandrel"});
  }
}

// A flock held on `path` as a running install holds one; released by the destructor.
class HeldLock {
 public:
  // An exclusive non-blocking lock, taken on a descriptor opened read-only. The same class locks a
  // folder as well as a file. A failure to lock is reported, not ignored.
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  // Closing the descriptor releases the lock.
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// Both the install and the start-up clean-up remove what killed installs left, and nothing of an
// install that still runs.
TEST_F(UpdaterServiceTest, RemovesOnlyTheTemporaryFilesOfInstallsThatDied) {
  auto feed = publish("stale-temporaries", fixture_->package);
  ASSERT_TRUE(feed.has_value()) << feed.error().text();
  const fs::path outside = fixture_->dir.path() / "outside-the-folder";
  t::write_bytes(outside, "not the installer's");
  struct Entry {
    const char* name;  // beside the program
    enum { kFile, kLockedFile, kFolder, kLink } kind = kFile;
    bool stale = false;  // a dead install's: removed
  };
  // Only regular files named a dot, "vandrel.update-" and exactly six letters or digits are stale,
  // and then only when no lock is held on them. The others differ in length, in their characters,
  // in the leading dot, in the word "old", in the program name, in being a folder or a link, or in
  // being locked.
  const Entry entries[] = {
      {.name = ".vandrel.update-Ab3dE9", .stale = true},
      {.name = ".vandrel.update-000000", .stale = true},
      {.name = ".vandrel.update-L1ve22", .kind = Entry::kLockedFile},
      {.name = ".vandrel.update-Ab3dE"},
      {.name = ".vandrel.update-Ab3dE9x"},
      {.name = ".vandrel.update-Ab3d.9"},
      {.name = "vandrel.update-Ab3dE9"},
      {.name = ".vandrel.old-Ab3dE9"},
      {.name = ".other.update-Ab3dE9"},
      {.name = ".vandrel.update-Folder", .kind = Entry::kFolder},
      {.name = ".vandrel.update-L1nk00", .kind = Entry::kLink},
  };
  enum class Remover { kInstall, kStartUp, kStartUpDuringAnInstall };
  struct Case {
    const char* name;
    Remover remover;
  };
  const Case cases[] = {
      {"install", Remover::kInstall},
      {"start-up", Remover::kStartUp},
      {"start-up while another install holds the folder", Remover::kStartUpDuringAnInstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = installed_copy(folder_name("stale " + std::string(c.name)));
    const fs::path folder = copy.parent_path();
    std::vector<std::string> kept = {"vandrel"};
    std::vector<std::unique_ptr<HeldLock>> live;
    for (const auto& e : entries) {
      const fs::path path = folder / e.name;
      if (e.kind == Entry::kFolder) {
        fs::create_directory(path);
      } else if (e.kind == Entry::kLink) {
        // The link points outside the folder, to a file that must survive whether the link is kept
        // or removed.
        fs::create_symlink(outside, path);
      } else {
        t::write_bytes(path, "left by an install");
      }
      // The locks stay held until the end of the case, while the remover runs.
      if (e.kind == Entry::kLockedFile) live.push_back(std::make_unique<HeldLock>(path));
      // With the folder locked by another install, the start-up clean-up removes nothing at all,
      // not even the stale files.
      if (!e.stale || c.remover == Remover::kStartUpDuringAnInstall) kept.push_back(e.name);
    }
    std::sort(kept.begin(), kept.end());

    if (c.remover == Remover::kInstall) {
      auto update = offered(*feed, copy);
      ASSERT_TRUE(update.has_value()) << update.error().text();
      auto bytes = update->download_update([](size_t, std::optional<uint64_t>) {}, [] {});
      ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
      // A successful install must remove the stale files without leaving a temporary file of its
      // own.
      auto installed = install_update(*update, std::move(*bytes));
      ASSERT_TRUE(installed.has_value()) << installed.error().text();
      EXPECT_EQ(t::read_bytes(copy), fixture_->package);
    } else {
      std::optional<HeldLock> installing;
      // Holding the folder's lock stands for an install that is still running.
      if (c.remover == Remover::kStartUpDuringAnInstall) installing.emplace(folder);
      remove_stale_install_files(copy.string());
    }
    EXPECT_EQ(names_in(folder), kept);
    // Neither remover may follow the link to the file outside the folder.
    EXPECT_TRUE(fs::exists(outside));
  }
}

TEST_F(UpdaterServiceTest, DownloadRefusesAPackageLargerThanTheLimitInBoundedMemory) {
  // 2 << 30 is 2,147,483,648 bytes, eight times the package limit.
  constexpr uint64_t kTwoGiB = uint64_t{2} << 30;
  // Far below what the stream would take, yet room for what else the process holds.
  constexpr uint64_t kMemoryBound = kMaxPackageBytes * 3 / 2;
  struct Case {
    const char* name;
    uint64_t size;
    bool announced;
    const char* error;
    bool bytes_read;  // chunks reached the callback before the refusal
  };
  // An announced size is refused before any byte is read. An unannounced stream is read until it
  // passes the limit. A stream exactly at the limit is downloaded whole and then fails the
  // signature check, because its bytes are not the signed package.
  const Case cases[] = {
      {"2 GiB announced", kTwoGiB, true, "larger than 268435456 bytes: it announces", false},
      {"2 GiB unannounced", kTwoGiB, false, "larger than 268435456 bytes", true},
      {"one byte past the limit announced", kMaxPackageBytes + 1, true, "it announces 268435457",
       false},
      // Within the limit, and held whole for the check: the signature is what refuses it.
      {"the limit unannounced", kMaxPackageBytes, false, "does not match", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder_name("limit " + std::string(c.name));
    // The feed points at a stream that the server generates at the given size, while the signature
    // covers the fixture's package.
    auto feed = publish(
        name, fixture_->package,
        "stream/" + std::to_string(c.size) + "/" + (c.announced ? "announced" : "unannounced"));
    ASSERT_TRUE(feed.has_value()) << feed.error().text();
    auto update = offered(*feed, installed_copy(name));
    ASSERT_TRUE(update.has_value()) << update.error().text();
    // Reading up to the limit takes far longer than the check's limit allows.
    update->set_timeout(std::chrono::seconds(120));

    // Resetting first makes the peak reflect this download alone and not earlier cases.
    reset_peak_memory();
    const uint64_t before = peak_memory();
    uint64_t received = 0;
    auto bytes = update->download_update(
        [&](size_t length, std::optional<uint64_t>) { received += length; }, [] {});
    const uint64_t growth = peak_memory() - before;

    ASSERT_FALSE(bytes.has_value());
    EXPECT_NE(bytes.error().text().find(c.error), std::string::npos) << bytes.error().text();
    // The callback never receives more than the limit in total, even from a 2 GiB stream.
    EXPECT_LE(received, kMaxPackageBytes);
    EXPECT_EQ(received > 0, c.bytes_read);
    // Under AddressSanitizer the peak counts freed buffers as well, so the bound is checked only
    // without it.
    if (!kFreedMemoryStaysResident) {
      EXPECT_LT(growth, kMemoryBound) << "peak memory grew by " << growth << " bytes";
    }
  }
}

TEST_F(UpdaterServiceTest, RestartRunsTheInstalledProgramAndOnlyTheRunningOneIsReplaced) {
  const std::vector<uint8_t> old_probe = t::read_bytes(VANDREL_RESTART_PROBE_OLD);
  const std::vector<uint8_t> new_probe = t::read_bytes(VANDREL_RESTART_PROBE_NEW);
  ASSERT_FALSE(old_probe.empty());
  ASSERT_NE(old_probe, new_probe);
  // These bytes stand in for a package manager's own copy of the program.
  const std::vector<uint8_t> replacement = fixture_->installed;

  enum class Before { kNothing, kReplace, kDelete, kMove, kMakeUnrunnable };
  struct Case {
    const char* name;
    Before before_install;
    std::vector<std::string> output;
    std::vector<std::string> folder;   // what is beside the program afterwards
    const std::vector<uint8_t>* left;  // at the program's path afterwards; nullptr: nothing
  };
  // Apart from the first case, each case changes the program after the download and before the
  // install. The first case expects the restarted program to check again and find itself up to
  // date.
  const Case cases[] = {
      {"installed and restarted",
       Before::kNothing,
       {"started 0.1.4", "offered 0.2.0", "installed", "started 0.2.0", "up to date"},
       {"vandrel"},
       &new_probe},
      {"replaced by a package manager",
       Before::kReplace,
       {"started 0.1.4", "offered 0.2.0", "downloaded",
        "install failed: no longer the running program"},
       {"vandrel"},
       &replacement},
      {"deleted",
       Before::kDelete,
       {"started 0.1.4", "offered 0.2.0", "downloaded", "install failed: no longer there"},
       {},
       nullptr},
      {"moved away",
       Before::kMove,
       {"started 0.1.4", "offered 0.2.0", "downloaded", "install failed: no longer there"},
       {"vandrel.moved"},
       nullptr},
      // The restart could not start a new program that kept this mode.
      {"made read-only",
       Before::kMakeUnrunnable,
       {"started 0.1.4", "offered 0.2.0", "downloaded",
        "install failed: its mode 0444 would not let its owner run"},
       {"vandrel"},
       &old_probe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder_name("restart " + std::string(c.name));
    auto feed = publish(name, new_probe);
    ASSERT_TRUE(feed.has_value()) << feed.error().text();
    fs::path folder = fixture_->dir.path() / "programs" / name;
    fs::create_directories(folder);
    const fs::path program = folder / "vandrel";
    t::write_bytes(program, old_probe);
    fs::permissions(program, kInstalledMode);

    // The probe is started from its installed path, so that file is both the running program and
    // the install target.
    std::vector<std::string> argv = {program.string(), *feed, fixture_->certificates.ca.string(),
                                     fixture_->key.setting};
    // Only cases that change the file make the probe pause. Without --pause the probe never prints
    // "downloaded".
    if (c.before_install != Before::kNothing) argv.push_back("--pause");
    t::ChildProcess probe;
    ASSERT_TRUE(probe.start(argv).has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> output;
    // Reading ends when the last program closes its output, or when the deadline passes.
    while (auto line = probe.read_line(deadline)) {
      output.push_back(*line);
      if (*line != "downloaded") continue;
      switch (c.before_install) {
        case Before::kReplace: {
          // The replacement is written under another name and renamed over the program. The path
          // then names a different file from the one that runs.
          const fs::path incoming = folder / "vandrel.dpkg-new";
          t::write_bytes(incoming, replacement);
          fs::rename(incoming, program);
          break;
        }
        case Before::kDelete:
          fs::remove(program);
          break;
        case Before::kMove:
          fs::rename(program, folder / "vandrel.moved");
          break;
        case Before::kMakeUnrunnable:
          fs::permissions(program, fs::perms(0444));
          break;
        case Before::kNothing:
          break;
      }
      // The byte lets the paused probe go on to the install.
      ASSERT_TRUE(probe.send("g"));
    }
    // The probe exits with 0 both after a refused install and after finding itself up to date.
    EXPECT_EQ(probe.wait(deadline), 0);

    // The failure lines name the reason among other words.
    ASSERT_EQ(output.size(), c.output.size()) << ::testing::PrintToString(output);
    for (size_t i = 0; i < output.size(); ++i) {
      const std::string& expected = c.output[i];
      if (expected.starts_with("install failed: ")) {
        EXPECT_TRUE(output[i].starts_with("install failed: ")) << output[i];
        // 16 is the length of "install failed: ". The rest of the expected text must appear
        // somewhere in the line.
        EXPECT_NE(output[i].find(expected.substr(16)), std::string::npos) << output[i];
      } else {
        EXPECT_EQ(output[i], expected);
      }
    }
    EXPECT_EQ(names_in(folder), c.folder);
    if (c.left != nullptr) {
      EXPECT_EQ(t::read_bytes(program), *c.left);
      struct stat info {};
      ASSERT_EQ(::stat(program.c_str(), &info), 0);
      // The mode is compared only after a successful install. In the other cases the file is
      // whatever the case left there.
      if (c.left == &new_probe) {
        EXPECT_EQ(fs::perms(info.st_mode & 07777), kInstalledMode);
      }
    } else {
      EXPECT_FALSE(fs::exists(program));
    }
    if (c.before_install == Before::kMove) {
      EXPECT_EQ(t::read_bytes(folder / "vandrel.moved"), old_probe);
    }
  }
}

// Two running copies of one program accept the same update at once: one installs it, the other
// waits and finds it installed, and both restart into it.
TEST_F(UpdaterServiceTest, TwoShellsOfOneProgramBothRestartIntoTheUpdateOneInstalled) {
  const std::vector<uint8_t> old_probe = t::read_bytes(VANDREL_RESTART_PROBE_OLD);
  const std::vector<uint8_t> new_probe = t::read_bytes(VANDREL_RESTART_PROBE_NEW);
  auto feed = publish("race", new_probe);
  ASSERT_TRUE(feed.has_value()) << feed.error().text();
  const fs::path folder = fixture_->dir.path() / "programs" / "race";
  fs::create_directories(folder);
  const fs::path program = folder / "vandrel";
  t::write_bytes(program, old_probe);
  fs::permissions(program, kInstalledMode);

  const std::vector<std::string> argv = {program.string(), *feed,
                                         fixture_->certificates.ca.string(), fixture_->key.setting,
                                         "--pause"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  t::ChildProcess shells[2];
  std::vector<std::string> outputs[2];
  // Each shell is read until it has downloaded, so both are paused before either of them installs.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(shells[i].start(argv).has_value());
    while (auto line = shells[i].read_line(deadline)) {
      outputs[i].push_back(*line);
      if (*line == "downloaded") break;
    }
  }
  // Both are released at once, so their installs run at the same time.
  for (auto& shell : shells) ASSERT_TRUE(shell.send("g"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("shell " + std::to_string(i));
    while (auto line = shells[i].read_line(deadline)) outputs[i].push_back(*line);
    EXPECT_EQ(shells[i].wait(deadline), 0);
    EXPECT_EQ(outputs[i], (std::vector<std::string>{"started 0.1.4", "offered 0.2.0", "downloaded",
                                                    "installed", "started 0.2.0", "up to date"}));
  }
  EXPECT_EQ(t::read_bytes(program), new_probe);
  struct stat info {};
  ASSERT_EQ(::stat(program.c_str(), &info), 0);
  EXPECT_EQ(fs::perms(info.st_mode & 07777), kInstalledMode);
  // Neither install may leave a temporary file beside the program.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"vandrel"});
}

TEST(HttpsGet, RefusesToBlockTheUiThread) {
  // The thread that runs the event loop owns the default main context.
  GMainContext* ui = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(ui));
  HttpsRequest request;
  // Port 1 is never contacted, since the request must be refused before any connection is made.
  request.url = "https://127.0.0.1:1/";
  request.timeout = kShortLimit;
  auto response = https_get(request);
  // The context is released before the assertions, so a failed assertion cannot leave it acquired.
  g_main_context_release(ui);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().text().find("would block the UI thread"), std::string::npos)
      << response.error().text();
}

// LeakSanitizer stops every thread when the process ends; a GLib pool thread that is ending by
// itself meanwhile (the resolver and the TLS handshakes leave idle ones behind) can crash its
// tracer. The pools' idle threads are ended, and waited for, before the tests' process ends.
class QuietGlibPools final : public ::testing::Environment {
 public:
  void TearDown() override {
    // A worker idle in its pool leaves it within half a second, and with no unused threads
    // allowed it then ends.
    g_thread_pool_set_max_unused_threads(0);
    // Unused threads are stopped again every 10 ms for up to 3 seconds. A thread that is still
    // busy is given time to become idle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (pool_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
      g_thread_pool_stop_unused_threads();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Threads of GLib's pools, but for the spawner that stays for the process's life.
  static int pool_threads() {
    int count = 0;
    std::error_code error;
    // The error_code form turns an unreadable task list into a count of 0, not an exception.
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Only threads named "pool" or starting with "pool-" are counted.
      if ((name == "pool" || name.starts_with("pool-")) && name != "pool-spawner") ++count;
    }
    return count;
  }
};

// Registered while static objects are set up, before the tests run. The test framework takes
// ownership of the environment, and the pointer exists only for that side effect.
[[maybe_unused]] ::testing::Environment* const quiet_glib_pools =
    ::testing::AddGlobalTestEnvironment(new QuietGlibPools);

}  // namespace
}  // namespace vandrel::shell::updater
