// Documents encrypted in the age file format (version 1), ASCII-armoured,
// opened with X25519 and hybrid post-quantum identities: the armour, the header with its stanzas
// and MAC, and the chunked payload (ChaCha20-Poly1305 STREAM). The whole
// plaintext is authenticated before any of it is returned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::age {

// "-----BEGIN AGE ENCRYPTED FILE-----"
inline constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";

// An X25519 identity ("AGE-SECRET-KEY-1...") or a hybrid ML-KEM-768 +
// X25519 one ("AGE-SECRET-KEY-PQ-1...", the X-Wing KEM through HPKE).
struct Identity {
  enum class Kind { kX25519, kHybrid };
  Kind kind = Kind::kX25519;
  std::array<uint8_t, 32> secret{};     // the X25519 key, or the hybrid seed
  std::array<uint8_t, 32> recipient{};  // X25519 public key (of the X25519 half)
  std::array<uint8_t, 32> x25519{};     // hybrid: the X25519 half's private key
  std::shared_ptr<const void> mlkem;    // hybrid: the ML-KEM-768 decapsulation key
};

// An identity file: one identity per line; empty lines and lines beginning
// with "#" are skipped. Errors: "error at line %d: %v", "no identities found".
Result<std::vector<Identity>> parseIdentities(std::string_view text);

// Data that does not begin with the armour's begin line comes back
// unchanged. Otherwise every non-empty key text is read as an identity file
// and the armoured file is decrypted with all of them. Errors: "no
// identities specified", "no identity matched any of the recipients",
// "identity did not match any of the recipients: <reason>", and those of
// the format.
Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& keys);

// Lower-level pieces, used by the tests.
Result<std::string> Dearmor(std::string_view armored);
Result<std::string> Decrypt(std::string_view binary, const std::vector<Identity>& ids);

}  // namespace zarvo::age
