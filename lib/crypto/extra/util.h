// Helpers shared by the ciphers of this package (not for use outside it):
// Poly1305 and GHASH, which only these ciphers use, and XOR helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/crypto/aead.h"
#include "lib/crypto/aead_util.h"

namespace zarvo::crypto::extra::xdetail {

// The misuse checks, tag comparison, wipe and byte-order helpers are the
// crypto package's own.
using detail::CheckOpen;
using detail::CheckSeal;
using detail::Load32Le;
using detail::Load64Be;
using detail::Load64Le;
using detail::Misuse;
using detail::Store32Le;
using detail::Store64Be;
using detail::Store64Le;
using detail::TagEqual;
using detail::Wipe;

inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; i++) dst[i] = a[i] ^ b[i];
}
inline void XorBytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = a[i] ^ b[i];
}

// Poly1305 (RFC 8439), incremental, 64-bit limbs.
class Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]);
  ~Poly1305() { Wipe(this, sizeof(*this)); }
  void Update(const uint8_t* m, size_t n);
  // Feeds zero bytes up to the next 16-byte boundary (the AEAD padding).
  void Pad16();
  void Final(uint8_t tag[16]);

 private:
  void Blocks(const uint8_t* m, size_t n, uint64_t hibit);
  uint64_t r_[3], h_[3], pad_[2];
  uint8_t buf_[16];
  size_t buffered_ = 0;
};

// GHASH of GCM (NIST SP 800-38D), table-free and constant-time.
class Ghash {
 public:
  explicit Ghash(const uint8_t h[16]);
  ~Ghash() { Wipe(this, sizeof(*this)); }
  // Absorbs data, padding its last partial block with zeros.
  void UpdatePadded(const uint8_t* data, size_t n);
  void Final(uint64_t ad_bytes, uint64_t ct_bytes, uint8_t out[16]);

 private:
  void Block(const uint8_t b[16]);
  uint64_t h0_, h1_, y0_ = 0, y1_ = 0;
};

}  // namespace zarvo::crypto::extra::xdetail
