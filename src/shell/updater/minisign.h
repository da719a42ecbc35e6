#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

// The minisign key and signature formats, parsed here because no Debian library parses them.
namespace vandrel::shell::updater {

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<uint8_t, 32> key{};  // Ed25519
};

enum class MinisignAlgorithm {
  kLegacy,     // "Ed": signs the file itself
  kPrehashed,  // "ED": signs the BLAKE2b-512 hash of the file
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::kPrehashed;
  MinisignKeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// Both take the base64 text of the whole file (comment lines included), as the settings and the
// release feed carry it. ASCII white space in a signature's text is ignored: `base64` breaks its
// output into lines by default.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);
Result<MinisignSignature> parse_minisign_signature(std::string_view file_base64);

// Whether the signature can be the update key's at all: a minisign signature made with the key's
// id. Needs no package, so that a download is not spent on a signature that cannot verify;
// verify_update_signature checks it as well.
Result<void> check_signature_key(const MinisignSignature& signature, const MinisignPublicKey& key);
Result<void> check_signature_key(std::string_view signature_base64, std::string_view pubkey_base64);

// Checks `package` against a minisign signature: same key id, the package signature (either
// algorithm) and the global signature over the trusted comment. A non-empty `expected_version`
// must appear as the one "version:<v>" field of the trusted comment.
Result<void> verify_update_signature(std::span<const uint8_t> package,
                                     std::string_view signature_base64,
                                     std::string_view pubkey_base64,
                                     std::string_view expected_version);

}  // namespace vandrel::shell::updater
