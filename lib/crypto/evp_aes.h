// AES through OpenSSL's EVP, shared by the AEADs and the keystreams of this
// package (not for use outside it).
#pragma once

#include <openssl/evp.h>

#include "engine/common/errors/errors.h"

namespace zarvo::crypto::detail {

// The variant for a key of key_size bytes (16, 24 or 32); any other size is
// "crypto/aes: invalid key size N".
Result<const EVP_CIPHER*> AesByKey(size_t key_size, const EVP_CIPHER* (*k128)(), const EVP_CIPHER* (*k192)(),
                                   const EVP_CIPHER* (*k256)());

}  // namespace zarvo::crypto::detail
