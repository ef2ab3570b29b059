// bcrypt_pbkdf: the key derivation of OpenSSH's encrypted private-key
// files (PBKDF2-like rounds of a Blowfish-based hash over SHA-512 digests,
// with the output bytes interleaved across blocks).
#pragma once

#include <cstdint>

#include "engine/common/errors/errors.h"
#include "lib/crypto/aead.h"

namespace zarvo::crypto {

// Fills out from pass and salt with the given rounds; an error for no
// rounds, an empty pass or salt, or more than 1,024 bytes asked.
Result<void> BcryptPbkdf(ConstBytes pass, ConstBytes salt, unsigned rounds, Bytes out);

}  // namespace zarvo::crypto
