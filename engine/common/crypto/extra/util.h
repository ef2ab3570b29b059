// Helpers shared by the ciphers of this package (not for use outside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/common/crypto/aead.h"

namespace zarvo::crypto::xdetail {

// Misuse of Seal/Open (wrong nonce or buffer sizes, partial overlap) is a
// programming error and aborts, as a Go AEAD panics.
[[noreturn]] void Misuse(const char* what);

void CheckSeal(const Aead& a, Bytes out, ConstBytes nonce, ConstBytes in);
// False when in cannot hold a tag.
bool CheckOpen(const Aead& a, Bytes out, ConstBytes nonce, ConstBytes in);

// Comparison that does not stop at the first difference.
bool TagEqual(const uint8_t* a, const uint8_t* b, size_t n);
// A wipe the optimiser keeps.
void Wipe(void* p, size_t n);

inline uint32_t Load32Le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32Le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t Load64Le(const uint8_t* p) { return uint64_t{Load32Le(p)} | uint64_t{Load32Le(p + 4)} << 32; }
inline void Store64Le(uint8_t* p, uint64_t v) {
  Store32Le(p, uint32_t(v));
  Store32Le(p + 4, uint32_t(v >> 32));
}
inline uint64_t Load64Be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
inline void Store64Be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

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

}  // namespace zarvo::crypto::xdetail
