/*
 * Parses minisign public-key and signature files, each handed over as base64 of the whole file,
 * and checks an update package against them with libsodium's Ed25519. verify_update_signature
 * works in a fixed order: it parses the key, parses the signature, and matches their key ids. It
 * then verifies the package signature, made over the raw bytes or over their 64-byte BLAKE2b hash.
 * Next it verifies the global signature over that signature plus the trusted comment, and last it
 * checks an optional version field from the comment. Every step returns the first failure as a
 * readable error.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace vandrel::shell::updater {
namespace {

// Lines are told apart only by these leading tags; whatever follows an untrusted comment tag is
// never looked at.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

// The fixed sizes checked below (42, 74 and 64 bytes) rest on these libsodium constants, so a
// mismatch stops the build instead of misreading keys.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64 &&
              crypto_generichash_BYTES_MAX == 64);

bool sodium_ready() {
  // A function-local static runs sodium_init once, even across threads; a failed init stays
  // cached, so every later verification fails too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// ASCII white space, which `base64` and mail tools put into long texts as line breaks.
constexpr char kWhiteSpace[] = " \t\n\v\f\r";

// `ignored`: characters skipped wherever they stand.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text,
                                                  const char* ignored = nullptr) {
  // Each 4 characters decode to at most 3 bytes, and 3 more cover a trailing partial group; e.g.
  // 56 characters give room for 42 + 3 = 45 bytes before the resize to the real length.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Requiring `end` to reach the end of the text rejects trailing garbage after a valid base64
  // prefix.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignored, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines without their "\n" or "\r\n"; trailing empty lines dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a\r\nb\n\n" this yields "a", "b", "" and the trailing empty line is then dropped, leaving
  // 2 lines; an empty line in the middle stays and changes the count the parsers check.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// minisign shows a key id as the little-endian number it is, in upper-case hex.
std::string key_id_text(const MinisignKeyId& id) {
  std::string text;
  char digits[3];
  // Reversed bytes: an id stored as 01 02 03 04 05 06 07 08 prints as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const std::vector<uint8_t>& bytes, size_t offset) {
  // Precondition: offset + N is within `bytes`; every caller checks the decoded size first.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

std::vector<std::string_view> version_fields(std::string_view comment) {
  std::vector<std::string_view> versions;
  constexpr std::string_view kSpace = " \t";
  // Splits on spaces and tabs; "timestamp:1 version:2.3\tfile:x" gives {"2.3"}, and a bare
  // "version:" gives an empty version.
  while (true) {
    size_t start = comment.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    size_t end = comment.find_first_of(kSpace);
    std::string_view field = comment.substr(0, end);
    if (field.starts_with(kVersionField)) versions.push_back(field.substr(kVersionField.size()));
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end);
  }
  return versions;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64) {
  auto file = decode_base64(file_base64);
  if (!file) return fail("update public key is not valid base64");
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = split_lines(text);
  // Exactly the untrusted comment line and the key line, once trailing empty lines are dropped.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("update public key is not a minisign public-key file");
  }
  auto key = decode_base64(lines[1]);
  if (!key) return fail("update public key: the key line is not valid base64");
  // Layout: a 2-byte algorithm tag, an 8-byte key id, then the 32-byte Ed25519 key.
  if (key->size() != 2 + 8 + 32) {
    return fail("update public key: the key line holds " + std::to_string(key->size()) +
                " bytes instead of 42");
  }
  if ((*key)[0] != 'E' || (*key)[1] != 'd') {
    return fail("update public key: not an Ed25519 minisign key");
  }
  MinisignPublicKey parsed;
  copy_into(parsed.key_id, *key, 2);
  copy_into(parsed.key, *key, 10);
  return parsed;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_base64) {
  // Only the outer base64 may contain white space; the inner lines are decoded strictly.
  auto file = decode_base64(file_base64, kWhiteSpace);
  if (!file) return fail("update signature is not valid base64");
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = split_lines(text);
  // Four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("update signature is not a minisign signature file");
  }
  auto signature = decode_base64(lines[1]);
  if (!signature) return fail("update signature: the signature line is not valid base64");
  // A 2-byte tag, an 8-byte key id, then the 64-byte signature.
  if (signature->size() != 2 + 8 + 64) {
    return fail("update signature: the signature line holds " + std::to_string(signature->size()) +
                " bytes instead of 74");
  }
  auto global = decode_base64(lines[3]);
  if (!global) return fail("update signature: the global signature line is not valid base64");
  if (global->size() != 64) {
    return fail("update signature: the global signature line holds " +
                std::to_string(global->size()) + " bytes instead of 64");
  }

  MinisignSignature parsed;
  // "Ed" signs the package bytes themselves, and "ED" signs their BLAKE2b hash.
  if ((*signature)[0] == 'E' && (*signature)[1] == 'd') {
    parsed.algorithm = MinisignAlgorithm::kLegacy;
  } else if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
    parsed.algorithm = MinisignAlgorithm::kPrehashed;
  } else {
    return fail("update signature: unsupported signature algorithm");
  }
  copy_into(parsed.key_id, *signature, 2);
  copy_into(parsed.signature, *signature, 10);
  // Kept byte for byte after the prefix, spaces included, because the global signature covers
  // exactly these bytes.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(parsed.global_signature, *global, 0);
  return parsed;
}

Result<void> check_signature_key(const MinisignSignature& signature, const MinisignPublicKey& key) {
  // Matching ids gives a clearer message than a failed verification, but the ids alone prove
  // nothing; only the Ed25519 checks bind the package to the key.
  if (signature.key_id != key.key_id) {
    return fail("update signature was made with key " + key_id_text(signature.key_id) +
                ", not with the update key " + key_id_text(key.key_id));
  }
  return {};
}

// Parses the key before the signature, so a bad key is reported even when the signature is bad
// too.
Result<void> check_signature_key(std::string_view signature_base64,
                                 std::string_view pubkey_base64) {
  auto key = parse_minisign_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  return check_signature_key(*signature, *key);
}

Result<void> verify_update_signature(std::span<const uint8_t> package,
                                     std::string_view signature_base64,
                                     std::string_view pubkey_base64,
                                     std::string_view expected_version) {
  if (!sodium_ready()) return fail("update signature: libsodium could not be initialised");
  auto key = parse_minisign_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  if (auto same_key = check_signature_key(*signature, *key); !same_key) return same_key;

  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const uint8_t> signed_bytes = package;
  // An unkeyed 64-byte hash, the full size of the digest array, so signed_bytes spans all of it.
  if (signature->algorithm == MinisignAlgorithm::kPrehashed) {
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (crypto_sign_verify_detached(signature->signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key->key.data()) != 0) {
    return fail("update signature does not match the downloaded package");
  }

  // The comment is bound to this package's signature: the global message is the 64 signature bytes
  // followed by the trusted comment.
  std::vector<uint8_t> global_message(signature->signature.begin(), signature->signature.end());
  global_message.insert(global_message.end(), signature->trusted_comment.begin(),
                        signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global_message.data(),
                                  global_message.size(), key->key.data()) != 0) {
    return fail("update signature: the trusted comment is not signed by the update key");
  }

  // An empty expected version skips the check; install_update passes one only when the settings
  // require a signed version.
  if (!expected_version.empty()) {
    auto versions = version_fields(signature->trusted_comment);
    if (versions.empty()) {
      return fail("update signature states no version; expected version:" +
                  std::string(expected_version));
    }
    // A comment with two version fields is refused outright, so a signature cannot match either of
    // two offered versions.
    if (versions.size() > 1) return fail("update signature states more than one version");
    if (versions[0] != expected_version) {
      return fail("update signature is for version " + std::string(versions[0]) +
                  ", not for the offered version " + std::string(expected_version));
    }
  }
  return {};
}

}  // namespace vandrel::shell::updater
