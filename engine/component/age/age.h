// Documents encrypted in the age file format (version 1), ASCII-armoured,
// opened with X25519 identities: the armour, the header with its stanzas
// and MAC, and the chunked payload (ChaCha20-Poly1305 STREAM). The whole
// plaintext is authenticated before any of it is returned.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::age {

// "-----BEGIN AGE ENCRYPTED FILE-----"
inline constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";

struct X25519Identity {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> recipient{};  // the public key
};
using Identity = X25519Identity;

// An identity file: one identity per line; empty lines and lines beginning
// with "#" are skipped. Errors: "error at line %d: %v", "no identities found".
Result<std::vector<Identity>> ParseIdentities(std::string_view text);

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
