// Portable AES rounds without table lookups: the S-box is computed as the
// GF(2^8) inverse (x^254) and the affine map, eight bytes at a time in a
// 64-bit word, so timing does not depend on the data. Slow, but only used
// where AES-NI is missing.
#include <cstring>

#include "lib/crypto/extra/aes_ops.h"
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra::xdetail {
namespace {

constexpr uint64_t kLo = 0x0101010101010101;

inline uint64_t Xtime(uint64_t a) { return ((a & 0x7f7f7f7f7f7f7f7f) << 1) ^ (((a >> 7) & kLo) * 0x1b); }

inline uint64_t GfMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; i++) {
    r ^= a & (((b >> i) & kLo) * 0xff);
    a = Xtime(a);
  }
  return r;
}

inline uint64_t Rotl8(uint64_t x, int n) {
  const uint64_t hi = (0xffULL << n) & 0xff;
  return ((x << n) & (hi * kLo)) | ((x >> (8 - n)) & ((0xff >> (8 - n)) * kLo));
}

uint64_t SubBytes64(uint64_t x) {
  const uint64_t x2 = GfMul(x, x);
  const uint64_t x3 = GfMul(x2, x);
  const uint64_t x6 = GfMul(x3, x3);
  const uint64_t x7 = GfMul(x6, x);
  const uint64_t x12 = GfMul(x6, x6);
  const uint64_t x15 = GfMul(x12, x3);
  const uint64_t x30 = GfMul(x15, x15);
  const uint64_t x60 = GfMul(x30, x30);
  const uint64_t x120 = GfMul(x60, x60);
  const uint64_t x127 = GfMul(x120, x7);
  const uint64_t inv = GfMul(x127, x127);  // x^254, and 0 for 0
  return inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ (0x63 * kLo);
}

inline uint32_t Xtime32(uint32_t a) { return ((a & 0x7f7f7f7f) << 1) ^ (((a >> 7) & 0x01010101) * 0x1b); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Round(uint8_t s[16], const uint8_t rk[16]) {
  uint64_t a = Load64Le(s), b = Load64Le(s + 8);
  a = SubBytes64(a);
  b = SubBytes64(b);
  uint8_t t[16];
  Store64Le(t, a);
  Store64Le(t + 8, b);
  // ShiftRows: row r moves left by r columns (column-major state).
  uint8_t u[16];
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) u[r + 4 * c] = t[r + 4 * ((c + r) & 3)];
  for (int c = 0; c < 4; c++) {
    const uint32_t w = Load32Le(u + 4 * c);
    const uint32_t w1 = Rotr32(w, 8), w2 = Rotr32(w, 16), w3 = Rotr32(w, 24);
    const uint32_t m = Xtime32(w) ^ Xtime32(w1) ^ w1 ^ w2 ^ w3;
    Store32Le(s + 4 * c, m ^ Load32Le(rk + 4 * c));
  }
}

void SoftRounds(const uint8_t* rk, int nr, const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t k = 0; k < n; k++) {
    uint8_t s[16];
    std::memcpy(s, in + 16 * k, 16);
    for (int r = 0; r < nr; r++) Round(s, rk + 16 * r);
    std::memcpy(out + 16 * k, s, 16);
  }
}

void SoftDeoxys(const uint8_t* ks, const uint8_t* tweaks, const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t k = 0; k < n; k++) {
    uint8_t tk[16], s[16], stk[16];
    std::memcpy(tk, tweaks + 16 * k, 16);
    Xor16(s, in + 16 * k, tk);
    Xor16(s, s, ks);
    for (int r = 1; r <= 16; r++) {
      uint8_t p[16];
      for (int i = 0; i < 16; i++) p[i] = tk[kDeoxysH[i]];
      std::memcpy(tk, p, 16);
      Xor16(stk, tk, ks + 16 * r);
      Round(s, stk);
    }
    std::memcpy(out + 16 * k, s, 16);
  }
}

}  // namespace

const AesOps& SoftAes() {
  static const AesOps ops{SoftRounds, SoftDeoxys};
  return ops;
}

const AesOps& BestAes() {
  static const AesOps* best = HwAes() ? HwAes() : &SoftAes();
  return *best;
}

}  // namespace zarvo::crypto::extra::xdetail
