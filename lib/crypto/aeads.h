// Constructors of every AEAD the engine speaks. Each object is used by one
// thread at a time (it keeps its cipher contexts and scratch state between
// calls so that Seal and Open allocate nothing); make one per flow or guard it.
#pragma once

#include <memory>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

// AES-GCM (key 16, 24 or 32 bytes; nonce 12; tag 16). A wrong key length is
// "crypto/aes: invalid key size N".
Result<std::unique_ptr<Aead>> NewAesGcm(ConstBytes key);
// AES-GCM with a nonce of nonce_size bytes (1 to 1024; lengths other than
// 12 are hashed into the first counter block as GCM defines); tag 16.
Result<std::unique_ptr<Aead>> NewAesGcmWithNonceSize(ConstBytes key, size_t nonce_size);
// AES-CCM (key 16, 24 or 32 bytes; nonce 12; tag 16), the same key error.
Result<std::unique_ptr<Aead>> NewAesCcm(ConstBytes key);
// ChaCha20-Poly1305 of RFC 8439 (key 32; nonce 12; tag 16).
Result<std::unique_ptr<Aead>> NewChaCha20Poly1305(ConstBytes key);
// XChaCha20-Poly1305 (key 32; nonce 24; tag 16).
Result<std::unique_ptr<Aead>> NewXChaCha20Poly1305(ConstBytes key);
// The RFC 8439 construction with 8 ChaCha rounds (key 32; nonce 12; tag 16).
Result<std::unique_ptr<Aead>> NewChaCha8Poly1305(ConstBytes key);
// AES-GCM-SIV of RFC 8452 (key 16 or 32; nonce 12; tag 16).
Result<std::unique_ptr<Aead>> NewAesGcmSiv(ConstBytes key);
// AEGIS-128L (key 16; nonce 16) and AEGIS-256 (key 32; nonce 32), 16-byte tags.
Result<std::unique_ptr<Aead>> NewAegis128L(ConstBytes key);
Result<std::unique_ptr<Aead>> NewAegis256(ConstBytes key);
// Ascon-128 and Ascon-128a, version 1.2 (key 16; nonce 16; tag 16).
Result<std::unique_ptr<Aead>> NewAscon128(ConstBytes key);
Result<std::unique_ptr<Aead>> NewAscon128a(ConstBytes key);

}  // namespace zarvo::crypto
