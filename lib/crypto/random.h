// The cryptographic random source (the system's secure random bytes), for
// keys, IVs, salts and nonces.
#pragma once

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

// Fills out; fails with "crypto/rand: cannot read random bytes" when the
// source cannot deliver.
Result<void> RandomFill(Bytes out);

}  // namespace zarvo::crypto
