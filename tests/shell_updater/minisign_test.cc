/*
 * Tests verify_update_signature and check_signature_key against real minisign signatures of one
 * small package. The suite fixture makes a key and two signature forms, pre-hashed and legacy,
 * once for all tests, and the tests read them through the static fixture_. Bad inputs are made by
 * decoding a base64 file, rewriting one of its lines or that line's bytes, and encoding it again.
 * Each case expects either success or an error whose text contains a given phrase.
 */
#include "shell/updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"

namespace vandrel::shell::updater {
namespace {

namespace t = testing;

// These exact bytes are signed in SetUpTestSuite and passed back as the package to verify.
constexpr char kPackage[] = "#!/bin/sh\necho vandrel 0.2.0\n";
// The trusted comment carries version 0.2.0, which the expected_version cases compare against.
constexpr char kComment[] = "timestamp:1700000000 file:package version:0.2.0";

// Splits on '\n' without keeping a trailing empty line: "a\nb\n" and "a\nb" both give {"a", "b"},
// and "" gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Puts the ending after every line, so joined text always ends with one, even when the source text
// did not.
std::string join_lines(const std::vector<std::string>& lines, const char* ending = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + ending;
  return text;
}

// The base64 file with line `index` rewritten by `change`.
std::string edit_line(const std::string& file_base64, size_t index,
                      const std::function<std::string(std::string)>& change) {
  // at() throws std::out_of_range when the file has fewer lines than index + 1.
  auto lines = lines_of(t::from_base64(file_base64));
  lines.at(index) = change(lines.at(index));
  return t::to_base64(join_lines(lines));
}

// Rewrites the bytes that a base64 line of the file holds.
std::string edit_line_bytes(const std::string& file_base64, size_t index,
                            const std::function<void(std::string&)>& change) {
  // The line is decoded a second time, so `change` sees raw bytes. The result is then re-encoded
  // both as a line and as a file.
  return edit_line(file_base64, index, [&](std::string line) {
    std::string bytes = t::from_base64(line);
    change(bytes);
    return t::to_base64(bytes);
  });
}

class MinisignTest : public ::testing::Test {
 protected:
  struct Fixture {
    t::TempDir dir;
    t::MinisignKey key;
    std::string prehashed;  // signature files, base64
    // The same package signed in minisign's legacy mode, base64 like prehashed.
    std::string legacy;
  };

  static void SetUpTestSuite() {
    auto fixture = std::make_unique<Fixture>();
    auto key = t::make_minisign_key(fixture->dir.path(), "release");
    // On failure the message is kept for SetUp and the unique_ptr frees the partial fixture, so
    // fixture_ stays null.
    if (!key) return void(setup_error_ = key.error().text());
    fixture->key = *key;
    auto package = fixture->dir.path() / "package";
    t::write_bytes(package, kPackage);
    auto prehashed = t::minisign_signature(fixture->key, package, kComment);
    auto legacy = t::minisign_signature(fixture->key, package, kComment, /*legacy=*/true);
    if (!prehashed || !legacy) {
      // Reports the error of whichever signature failed to be made.
      return void(setup_error_ = (prehashed ? legacy : prehashed).error().text());
    }
    fixture->prehashed = *prehashed;
    fixture->legacy = *legacy;
    // fixture_ is set only after every step succeeded.
    fixture_ = fixture.release();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  // Fails every test in the suite with the setup message when the fixture could not be made.
  void SetUp() override { ASSERT_NE(fixture_, nullptr) << setup_error_; }

  static inline Fixture* fixture_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(MinisignTest, VerifiesOnlyWellFormedMatchingSignatures) {
  const std::string& key = fixture_->key.setting;
  const std::string& prehashed = fixture_->prehashed;
  const std::string& legacy = fixture_->legacy;
  const std::string package = kPackage;
  // Rewrites a base64 file so that every line ends in "\r\n".
  auto crlf = [](const std::string& file_base64) {
    return t::to_base64(join_lines(lines_of(t::from_base64(file_base64)), "\r\n"));
  };
  // The base64 text cut into lines of `width`, as `base64` writes it (76 by default).
  auto wrapped = [](const std::string& text, size_t width, const char* ending) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + ending;
    return out;
  };

  struct Case {
    const char* name;
    std::string signature;
    std::string pubkey;
    std::string expected_version;
    const char* error;  // part of the error text; nullptr: verifies
  };
  const Case cases[] = {
      {"pre-hashed", prehashed, key, "", nullptr},
      {"legacy", legacy, key, "", nullptr},
      {"signed version as expected", prehashed, key, "0.2.0", nullptr},
      {"CRLF line endings", crlf(prehashed), crlf(key), "0.2.0", nullptr},
      {"signature text in lines as base64 writes it", wrapped(prehashed, 76, "\n"), key, "0.2.0",
       nullptr},
      {"signature text with every ASCII white space", "\t " + wrapped(prehashed, 9, "\r\n\v\f "),
       key, "0.2.0", nullptr},
      // White space to some, but no ASCII white space.
      {"signature text in lines ended by a separator control", wrapped(prehashed, 76, "\x1c"), key,
       "", "update signature is not valid base64"},
      {"key not base64", prehashed, "RWQ!" + key, "", "update public key is not valid base64"},
      {"signature file given as key", prehashed, prehashed, "", "not a minisign public-key file"},
      {"key line not base64", prehashed, edit_line(key, 1, [](auto l) { return l + "*"; }), "",
       "key line is not valid base64"},
      {"key of another algorithm", prehashed,
       edit_line_bytes(key, 1, [](std::string& b) { b[1] = 'D'; }), "",
       "not an Ed25519 minisign key"},
      {"key line too short", prehashed,
       edit_line_bytes(key, 1, [](std::string& b) { b.pop_back(); }), "",
       "holds 41 bytes instead of 42"},
      {"signature not base64", prehashed.substr(1), key, "",
       "update signature is not valid base64"},
      {"signature without trusted comment", edit_line(prehashed, 2, [](auto) { return "x"; }), key,
       "", "not a minisign signature file"},
      {"signature of another algorithm",
       edit_line_bytes(prehashed, 1, [](std::string& b) { b[1] = 'X'; }), key, "",
       "unsupported signature algorithm"},
      {"legacy signature marked pre-hashed",
       edit_line_bytes(legacy, 1, [](std::string& b) { b[1] = 'D'; }), key, "",
       "does not match the downloaded package"},
      {"key id of another key", edit_line_bytes(prehashed, 1, [](std::string& b) { b[2] ^= 1; }),
       key, "", "was made with key"},
      {"global signature too short",
       edit_line_bytes(prehashed, 3, [](std::string& b) { b.pop_back(); }), key, "",
       "holds 63 bytes instead of 64"},
      {"trusted comment changed",
       edit_line(prehashed, 2, [](std::string l) { return l + " admin:yes"; }), key, "",
       "trusted comment is not signed"},
      {"another version expected", prehashed, key, "0.3.0",
       "is for version 0.2.0, not for the offered version 0.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package bytes are viewed as a span of uint8_t, without copying the string.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size());
    auto verified = verify_update_signature(bytes, c.signature, c.pubkey, c.expected_version);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.has_value()) << verified.error().text();
    } else {
      // Stops the whole test here, since reading the error of a result that holds a value would
      // not be valid.
      ASSERT_FALSE(verified.has_value());
      EXPECT_NE(verified.error().text().find(c.error), std::string::npos)
          << verified.error().text();
    }
  }
}

// The key id is known from the feed: a signature by another key is refused before any download.
TEST_F(MinisignTest, ChecksTheSignaturesKeyWithoutThePackage) {
  const std::string& key = fixture_->key.setting;
  const std::string& prehashed = fixture_->prehashed;
  struct Case {
    const char* name;
    std::string signature;
    std::string pubkey;
    // The key id comes from the feed, so only the signature and key files are compared here,
    // without the package.
    const char* error;  // part of the error text; nullptr: the update key's
  };
  const Case cases[] = {
      {"the update key's", prehashed, key, nullptr},
      {"the update key's, legacy", fixture_->legacy, key, nullptr},
      {"another key's id", edit_line_bytes(prehashed, 1, [](std::string& b) { b[9] ^= 1; }), key,
       "was made with key"},
      {"no signature file", t::to_base64("minisign"), key, "not a minisign signature file"},
      {"no key", prehashed, "", "not a minisign public-key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes no package bytes, so it can run before anything is downloaded.
    auto checked = check_signature_key(c.signature, c.pubkey);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_NE(checked.error().text().find(c.error), std::string::npos) << checked.error().text();
    }
  }
}

}  // namespace
}  // namespace vandrel::shell::updater
