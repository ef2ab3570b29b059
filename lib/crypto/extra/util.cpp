/*
 * Computes the two polynomial MACs under the AEADs, Poly1305 over the integers mod 2^130 - 5 and
 * GHASH over GF(2^128). Poly1305 takes data in pieces of any size: Update buffers an incomplete
 * block, Blocks does the arithmetic, and Final reduces fully and adds the pad. Ghash keeps no
 * buffer and pads at the end of each UpdatePadded call, so each input must arrive whole,
 * associated data before ciphertext. Each object serves one message, with Final called last.
 */
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra::xdetail {

// ---- Poly1305: 44/44/42-bit limbs ----

__extension__ typedef unsigned __int128 u128;
constexpr uint64_t kM44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kM42 = (uint64_t{1} << 42) - 1;

// The masks split r into limbs of weight 2^0, 2^44 and 2^88 and clear the bits Poly1305 requires
// to be zero. The second key half is kept for Final.
Poly1305::Poly1305(const uint8_t key[32]) {
  const uint64_t t0 = Load64Le(key), t1 = Load64Le(key + 8);
  r_[0] = t0 & 0xffc0fffffffULL;
  r_[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
  r_[2] = (t1 >> 24) & 0x00ffffffc0fULL;
  h_[0] = h_[1] = h_[2] = 0;
  pad_[0] = Load64Le(key + 16);
  pad_[1] = Load64Le(key + 24);
}

void Poly1305::Blocks(const uint8_t* m, size_t n, uint64_t hibit) {
  const uint64_t r0 = r_[0], r1 = r_[1], r2 = r_[2];
  // h1 * r2 has weight 2^132 = 4 * 2^130, and 2^130 is 5 mod p, hence the factor 20.
  const uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
  uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
  for (; n >= 16; n -= 16, m += 16) {
    const uint64_t t0 = Load64Le(m), t1 = Load64Le(m + 8);
    h0 += t0 & kM44;
    h1 += ((t0 >> 44) | (t1 << 20)) & kM44;
    // For a full block hibit is 2^40, which at limb weight 2^88 is bit 128, just above the 16
    // message bytes.
    h2 += ((t1 >> 24) & kM42) | hibit;
    u128 d0 = (u128)h0 * r0 + (u128)h1 * s2 + (u128)h2 * s1;
    u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s2;
    u128 d2 = (u128)h0 * r2 + (u128)h1 * r1 + (u128)h2 * r0;
    uint64_t c = (uint64_t)(d0 >> 44);
    h0 = (uint64_t)d0 & kM44;
    d1 += c;
    c = (uint64_t)(d1 >> 44);
    h1 = (uint64_t)d1 & kM44;
    d2 += c;
    c = (uint64_t)(d2 >> 42);
    h2 = (uint64_t)d2 & kM42;
    // The carry leaves at bit 130 and so returns to the bottom times 5.
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kM44;
    h1 += c;
  }
  h_[0] = h0;
  h_[1] = h1;
  h_[2] = h2;
}

void Poly1305::Update(const uint8_t* m, size_t n) {
  if (buffered_) {
    size_t take = 16 - buffered_;
    if (take > n) take = n;
    std::memcpy(buf_ + buffered_, m, take);
    buffered_ += take;
    m += take;
    n -= take;
    if (buffered_ < 16) return;
    Blocks(buf_, 16, uint64_t{1} << 40);
    buffered_ = 0;
  }
  const size_t full = n & ~size_t{15};
  Blocks(m, full, uint64_t{1} << 40);
  m += full;
  n -= full;
  if (n) {
    std::memcpy(buf_, m, n);
    buffered_ = n;
  }
}

void Poly1305::Pad16() {
  if (!buffered_) return;
  std::memset(buf_ + buffered_, 0, 16 - buffered_);
  Blocks(buf_, 16, uint64_t{1} << 40);
  buffered_ = 0;
}

void Poly1305::Final(uint8_t tag[16]) {
  if (buffered_) {
    // A short last block carries its end mark as a 1 byte right after the data, so hibit is 0.
    // Pad16 instead makes a full block of zeros, with the mark at bit 128.
    buf_[buffered_] = 1;
    std::memset(buf_ + buffered_ + 1, 0, 16 - buffered_ - 1);
    Blocks(buf_, 16, 0);
    buffered_ = 0;
  }
  uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2], c;
  c = h1 >> 44; h1 &= kM44; h2 += c;
  c = h2 >> 42; h2 &= kM42; h0 += c * 5;
  c = h0 >> 44; h0 &= kM44; h1 += c;
  c = h1 >> 44; h1 &= kM44; h2 += c;
  c = h2 >> 42; h2 &= kM42; h0 += c * 5;
  c = h0 >> 44; h0 &= kM44; h1 += c;
  // h - p, kept when it does not go below zero.
  uint64_t g0 = h0 + 5;
  c = g0 >> 44; g0 &= kM44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44; g1 &= kM44;
  uint64_t g2 = h2 + c - (uint64_t{1} << 42);
  // g2 has its top bit set when h is below p; the shift then gives 1 and the mask 0, which keeps h
  // without a branch.
  c = (g2 >> 63) - 1;  // all ones when h >= p
  g0 &= c; g1 &= c; g2 &= c;
  c = ~c;
  h0 = (h0 & c) | g0;
  h1 = (h1 & c) | g1;
  h2 = (h2 & c) | g2;
  const uint64_t t0 = pad_[0], t1 = pad_[1];
  h0 += t0 & kM44;
  c = h0 >> 44; h0 &= kM44;
  h1 += (((t0 >> 44) | (t1 << 20)) & kM44) + c;
  c = h1 >> 44; h1 &= kM44;
  h2 += ((t1 >> 24) & kM42) + c;
  h2 &= kM42;
  Store64Le(tag, h0 | (h1 << 44));
  Store64Le(tag + 8, (h1 >> 20) | (h2 << 24));
}

// ---- GHASH: carry-less multiplication from integer multiplies with holes
// between the bits, so no table lookup depends on secret data ----

namespace {

// Splitting leaves three empty bits between used ones, so carries land where the final masks drop
// them. For 3 times 3, z0 is 1, the two terms of z1 cancel and z2 is 4, giving 5 and not 9.
uint64_t Bmul64(uint64_t x, uint64_t y) {
  const uint64_t m0 = 0x1111111111111111, m1 = 0x2222222222222222, m2 = 0x4444444444444444,
                 m3 = 0x8888888888888888;
  const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

uint64_t Rev64(uint64_t x) {
  x = ((x & 0x5555555555555555) << 1) | ((x >> 1) & 0x5555555555555555);
  x = ((x & 0x3333333333333333) << 2) | ((x >> 2) & 0x3333333333333333);
  x = ((x & 0x0F0F0F0F0F0F0F0F) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0F);
  return __builtin_bswap64(x);
}

}  // namespace

Ghash::Ghash(const uint8_t h[16]) : h0_(Load64Be(h + 8)), h1_(Load64Be(h)) {}

void Ghash::Block(const uint8_t b[16]) {
  // GCM's bit order is reflected: multiply the bit-reversed halves and take
  // the high half of each 128-bit product from the reversed inputs.
  uint64_t y1 = y1_ ^ Load64Be(b), y0 = y0_ ^ Load64Be(b + 8);
  const uint64_t h0 = h0_, h1 = h1_, h2 = h0 ^ h1;
  const uint64_t h0r = Rev64(h0), h1r = Rev64(h1), h2r = h0r ^ h1r;
  const uint64_t y0r = Rev64(y0), y1r = Rev64(y1), y2 = y0 ^ y1, y2r = y0r ^ y1r;
  uint64_t z0 = Bmul64(y0, h0), z1 = Bmul64(y1, h1), z2 = Bmul64(y2, h2);
  uint64_t z0h = Bmul64(y0r, h0r), z1h = Bmul64(y1r, h1r), z2h = Bmul64(y2r, h2r);
  // Karatsuba: taking out both outer products leaves the middle one, at the cost of three
  // multiplies instead of four.
  z2 ^= z0 ^ z1;
  z2h ^= z0h ^ z1h;
  // Reversed back, this holds product bits 63 to 126; the shift drops bit 63, which z0 already
  // has.
  z0h = Rev64(z0h) >> 1;
  z1h = Rev64(z1h) >> 1;
  z2h = Rev64(z2h) >> 1;
  uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
  // The reflected product is one bit short of 256, so all four words move up by one.
  v3 = (v3 << 1) | (v2 >> 63);
  v2 = (v2 << 1) | (v1 >> 63);
  v1 = (v1 << 1) | (v0 >> 63);
  v0 = v0 << 1;
  // Folds the low words upward by x^128 + x^7 + x^2 + x + 1. v0 goes first because it changes v1,
  // which is folded next.
  v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
  v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
  v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
  v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
  y0_ = v2;
  y1_ = v3;
}

void Ghash::UpdatePadded(const uint8_t* data, size_t n) {
  for (; n >= 16; n -= 16, data += 16) Block(data);
  if (n) {
    uint8_t last[16] = {};
    std::memcpy(last, data, n);
    Block(last);
  }
}

// The length block counts bits, so 20 bytes are written as 160.
void Ghash::Final(uint64_t ad_bytes, uint64_t ct_bytes, uint8_t out[16]) {
  uint8_t lens[16];
  Store64Be(lens, ad_bytes * 8);
  Store64Be(lens + 8, ct_bytes * 8);
  Block(lens);
  Store64Be(out, y1_);
  Store64Be(out + 8, y0_);
}

}  // namespace zarvo::crypto::extra::xdetail
