/*
 * Evaluates a polynomial in GF(2^128) over 16-byte blocks, one block per reduction in portable
 * integer code or up to eight with carry-less multiply instructions. The constructor picks the
 * path once and derives the powers of the key on it; UpdateBlocks then folds data into the
 * accumulator, and Sum copies that out without ending the computation. Both paths hold an element
 * as two 64-bit words, low word first, so they give the same bytes.
 */
#include "lib/crypto/polyval.h"

#include <atomic>
#include <cstring>

#include "lib/crypto/aead_util.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZARVO_POLYVAL_CLMUL 1
#endif

namespace zarvo::crypto::detail {
namespace {

std::atomic<bool> polyval_force_portable{false};

// Carry-less 32x32 -> 64 multiply without secret-dependent branches or
// tables: the operands are split into bits four apart so the integer
// multiplier's carries never reach a bit that is kept.
uint64_t Bmul32(uint32_t x, uint32_t y) {
  // Each masked operand has at most eight set bits, so a column sums to at most 8 and fits the
  // four bits before the next kept one. For 3 times 3, z0 keeps 1, z1 cancels (2 ^ 2) and z2 keeps
  // 4: the result is 5, not 9.
  const uint64_t x0 = x & 0x11111111u, x1 = x & 0x22222222u, x2 = x & 0x44444444u, x3 = x & 0x88888888u;
  const uint64_t y0 = y & 0x11111111u, y1 = y & 0x22222222u, y2 = y & 0x44444444u, y3 = y & 0x88888888u;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) | (z2 & 0x4444444444444444ull) |
         (z3 & 0x8888888888888888ull);
}

void Clmul64(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
  const uint32_t a0 = static_cast<uint32_t>(a), a1 = static_cast<uint32_t>(a >> 32);
  const uint32_t b0 = static_cast<uint32_t>(b), b1 = static_cast<uint32_t>(b >> 32);
  const uint64_t l = Bmul32(a0, b0), h = Bmul32(a1, b1);
  // Karatsuba: removing l and h from the product of the XORed halves leaves the two cross terms,
  // so three multiplies do the work of four.
  const uint64_t m = Bmul32(a0 ^ a1, b0 ^ b1) ^ l ^ h;
  lo = l ^ (m << 32);
  hi = h ^ (m >> 32);
}

// a * b * x^-128 in GF(2^128) modulo x^128 + x^127 + x^126 + x^121 + 1.
void DotPortable(const uint64_t a[2], const uint64_t b[2], uint64_t out[2]) {
  uint64_t l0, l1, h0, h1, m0, m1;
  Clmul64(a[0], b[0], l0, l1);
  Clmul64(a[1], b[1], h0, h1);
  Clmul64(a[0] ^ a[1], b[0] ^ b[1], m0, m1);
  m0 ^= l0 ^ h0;
  m1 ^= l1 ^ h1;
  uint64_t x0 = l0, x1 = l1 ^ m0, x2 = h0 ^ m1, x3 = h1;
  // Two folding steps by 0xc2000000000000000000000000000001.
  for (int i = 0; i < 2; ++i) {
    // The shifts are bits 63, 62 and 57 of 0xc2 << 56; t1 holds what t0 loses off the top. Each
    // round cancels the lowest word, so two rounds divide by x^128.
    const uint64_t t0 = (x0 << 63) ^ (x0 << 62) ^ (x0 << 57);
    const uint64_t t1 = (x0 >> 1) ^ (x0 >> 2) ^ (x0 >> 7);
    const uint64_t n0 = x1 ^ t0, n1 = x0 ^ t1;
    x0 = n0;
    x1 = n1;
  }
  out[0] = x2 ^ x0;
  out[1] = x3 ^ x1;
}

#ifdef ZARVO_POLYVAL_CLMUL
// clang has no GCC target pragmas; it takes the same attribute this way.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,sse2")
#endif

inline void Mul256(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i t1 = _mm_clmulepi64_si128(a, b, 0x11);
  // The cross products sit 64 bits up, astride lo and hi, hence the 8-byte shifts each way.
  __m128i t2 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = _mm_xor_si128(t0, _mm_slli_si128(t2, 8));
  hi = _mm_xor_si128(t1, _mm_srli_si128(t2, 8));
}

inline __m128i Reduce(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ull), 1);
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  // 0x4e swaps the 64-bit halves, the counterpart of the word swap in DotPortable.
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  return _mm_xor_si128(hi, lo);
}

inline __m128i Load(const uint64_t v[2]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); }

void DotClmul(const uint64_t a[2], const uint64_t b[2], uint64_t out[2]) {
  __m128i lo, hi;
  Mul256(Load(a), Load(b), lo, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Reduce(lo, hi));
}

// Eight blocks per reduction: acc' = (acc ^ X1)·H^8 ^ X2·H^7 ^ ... ^ X8·H.
void BlocksClmul(const uint64_t h[8][2], uint64_t acc[2], const uint8_t* p, size_t n) {
  __m128i s = Load(acc);
  // Reduction is linear, so eight unreduced products can be XORed and reduced once. Seventeen
  // blocks take two passes here and one in the loop below.
  for (; n >= 8; n -= 8, p += 128) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      // Only the first block takes the accumulator, since it meets the highest power, h[7] = H^8.
      if (i == 0) x = _mm_xor_si128(x, s);
      __m128i l, u;
      Mul256(x, Load(h[7 - i]), l, u);
      lo = _mm_xor_si128(lo, l);
      hi = _mm_xor_si128(hi, u);
    }
    s = Reduce(lo, hi);
  }
  const __m128i h1 = Load(h[0]);
  for (; n > 0; --n, p += 16) {
    __m128i lo, hi;
    Mul256(_mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), h1, lo, hi);
    s = Reduce(lo, hi);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), s);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return have;
}
#endif

}  // namespace

// Affects only objects built afterwards, as the constructor alone reads the flag.
void PolyvalForcePortable(bool on) { polyval_force_portable.store(on, std::memory_order_relaxed); }

Polyval::Polyval(const uint8_t h[16]) {
  clmul_ = false;
#ifdef ZARVO_POLYVAL_CLMUL
  clmul_ = HaveClmul() && !polyval_force_portable.load(std::memory_order_relaxed);
#endif
  h_[0][0] = Load64Le(h);
  h_[0][1] = Load64Le(h + 8);
  // h_[i] becomes H^(i+1), each product carrying the x^-128 factor that the reduction brings in.
  for (int i = 1; i < 8; ++i) {
#ifdef ZARVO_POLYVAL_CLMUL
    if (clmul_) {
      DotClmul(h_[i - 1], h_[0], h_[i]);
      continue;
    }
#endif
    DotPortable(h_[i - 1], h_[0], h_[i]);
  }
}

Polyval::~Polyval() { Wipe(h_, sizeof h_); }

void Polyval::UpdateBlocks(const uint8_t* data, size_t nblocks) {
#ifdef ZARVO_POLYVAL_CLMUL
  if (clmul_) return BlocksClmul(h_, acc_, data, nblocks);
#endif
  for (size_t i = 0; i < nblocks; ++i, data += 16) {
    uint64_t x[2] = {acc_[0] ^ Load64Le(data), acc_[1] ^ Load64Le(data + 8)};
    DotPortable(x, h_[0], acc_);
  }
}

// Each call pads on its own, so splitting one message over calls is right only at multiples of 16.
// Twenty bytes make one whole block, then four bytes with twelve zeros.
void Polyval::UpdatePadded(const uint8_t* data, size_t len) {
  UpdateBlocks(data, len / 16);
  if (len % 16) {
    uint8_t last[16] = {};
    std::memcpy(last, data + (len & ~size_t{15}), len % 16);
    UpdateBlocks(last, 1);
  }
}

void Polyval::Sum(uint8_t out[16]) const {
  Store64Le(out, acc_[0]);
  Store64Le(out + 8, acc_[1]);
}

}  // namespace zarvo::crypto::detail
