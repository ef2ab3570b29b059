// AEADs that no system library offers: Deoxys-II-256-128, LEA-GCM,
// Rabbit-Poly1305 and AEZ. Seal and Open allocate nothing, keep no state
// between calls (an object may be shared by threads) and work in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/aead.h"

namespace zarvo::crypto::extra {

// Deoxys-II-256-128, the nonce-misuse resistant mode of Deoxys-TBC-384
// (key 32; nonce 15; tag 16).
Result<std::unique_ptr<Aead>> NewDeoxysII256(ConstBytes key);

// LEA in GCM mode (key 16, 24 or 32 bytes; nonce 12; tag 16).
Result<std::unique_ptr<Aead>> NewLeaGcm(ConstBytes key);

// Rabbit (RFC 4503) with Poly1305, built as RFC 8439 builds ChaCha20-Poly1305:
// the Poly1305 key is the first 32 keystream bytes, the message is encrypted
// with the keystream that follows, and the tag covers
// pad16(ad) || pad16(ciphertext) || le64(len ad) || le64(len ciphertext)
// (key 16; nonce 8, Rabbit's IV; tag 16).
Result<std::unique_ptr<Aead>> NewRabbitPoly1305(ConstBytes key);

// AEZ v5 with a 384-bit key taken as I || J || L (key 48; tag 16; nonce
// nonce_size bytes, 1 to 16).
Result<std::unique_ptr<Aead>> NewAez(ConstBytes key, size_t nonce_size = 12);

// ---- the primitives, for their own test vectors ----

// The Rabbit stream cipher (reference byte order: keystream words
// little-endian). An empty iv runs Rabbit without IV setup.
class Rabbit {
 public:
  Rabbit(std::span<const uint8_t, 16> key, ConstBytes iv);
  ~Rabbit();
  void XorKeyStream(uint8_t* out, const uint8_t* in, size_t n);

 private:
  void Next();
  uint32_t x_[8], c_[8], carry_;
  uint8_t ks_[16];
  size_t used_ = 16;
};

// The LEA block cipher (128-bit blocks; key 16, 24 or 32 bytes).
class Lea {
 public:
  // key.size() must be 16, 24 or 32.
  explicit Lea(ConstBytes key);
  ~Lea();
  void EncryptBlock(const uint8_t in[16], uint8_t out[16]) const;
  void DecryptBlock(const uint8_t in[16], uint8_t out[16]) const;

 private:
  uint32_t rk_[32][6];
  int rounds_;
};

// AEZ v5 with the full parameter set: a vector of associated data strings
// and any tag length tau (bytes). out holds in.size() + tau bytes for
// AezEncrypt and in.size() - tau for AezDecrypt; in place is allowed.
void AezEncrypt(std::span<const uint8_t, 48> key, ConstBytes nonce, std::span<const ConstBytes> ad,
                size_t tau, ConstBytes in, Bytes out);
bool AezDecrypt(std::span<const uint8_t, 48> key, ConstBytes nonce, std::span<const ConstBytes> ad,
                size_t tau, ConstBytes in, Bytes out);

}  // namespace zarvo::crypto::extra
