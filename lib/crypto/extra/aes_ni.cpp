// AES-NI versions of the AES-round primitives. Only intrinsics and plain
// loops live here, so nothing compiled for AES-NI is shared with callers that
// run on processors without it.
#include "lib/crypto/extra/aes_ops.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// clang does not take GCC's target pragma; it marks the functions instead.
#if defined(__clang__)
#include <immintrin.h>
#pragma clang attribute push(__attribute__((target("aes,sse4.1,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,sse4.1,ssse3")
#include <immintrin.h>
#endif

namespace zarvo::crypto::extra::xdetail {
namespace {

// Each aesenc does one full AES round including the key XOR; there is no whitening before the
// first round and no shortened last one. nr must be at most 16, the size of k. For n = 6, one
// group of four is followed by two single blocks.
void NiRounds(const uint8_t* rk, int nr, const uint8_t* in, uint8_t* out, size_t n) {
  __m128i k[16];
  for (int r = 0; r < nr; r++) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
  size_t i = 0;
  // Four blocks at a time keep the AES unit busy.
  for (; i + 4 <= n; i += 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i + 48));
    for (int r = 0; r < nr; r++) {
      a = _mm_aesenc_si128(a, k[r]);
      b = _mm_aesenc_si128(b, k[r]);
      c = _mm_aesenc_si128(c, k[r]);
      d = _mm_aesenc_si128(d, k[r]);
    }
    // All four blocks were loaded before the first store, so out may be the same buffer as in.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i + 48), d);
  }
  for (; i < n; i++) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    for (int r = 0; r < nr; r++) a = _mm_aesenc_si128(a, k[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), a);
  }
}

void NiDeoxys(const uint8_t* ks, const uint8_t* tweaks, const uint8_t* in, uint8_t* out, size_t n) {
  // Used as a byte shuffle mask, where output byte i takes input byte h[i]. The entries are all
  // below 16, so the shuffle zeroes no byte.
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDeoxysH));
  __m128i k[17];
  for (int r = 0; r < 17; r++) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + 16 * r));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i t[4], s[4];
    for (int j = 0; j < 4; j++) {
      t[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweaks + 16 * (i + j)));
      s[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j)));
      // Subtweakey 0 is XORed in before the first round, which is why 16 rounds need 17 key parts.
      s[j] = _mm_xor_si128(s[j], _mm_xor_si128(t[j], k[0]));
    }
    for (int r = 1; r <= 16; r++) {
      for (int j = 0; j < 4; j++) {
        // The tweak is permuted before it is used, so round r sees it permuted r times. Doing the
        // shuffle after the round would pair each tweak with the wrong key part. The four lanes
        // keep separate tweaks, as each block has its own.
        t[j] = _mm_shuffle_epi8(t[j], h);
        s[j] = _mm_aesenc_si128(s[j], _mm_xor_si128(t[j], k[r]));
      }
    }
    for (int j = 0; j < 4; j++) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), s[j]);
  }
  for (; i < n; i++) {
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweaks + 16 * i));
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    s = _mm_xor_si128(s, _mm_xor_si128(t, k[0]));
    for (int r = 1; r <= 16; r++) {
      t = _mm_shuffle_epi8(t, h);
      s = _mm_aesenc_si128(s, _mm_xor_si128(t, k[r]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), s);
  }
}

}  // namespace
}  // namespace zarvo::crypto::extra::xdetail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace zarvo::crypto::extra::xdetail {

// Sits after the target region is closed, so this check itself can run on a processor without
// AES-NI. The three features tested are those enabled for the functions above, and callers must
// handle the nullptr returned when one is missing. The result is worked out once, and the pointer
// stays valid for the life of the process.
const AesOps* HwAes() {
  static const AesOps ops{NiRounds, NiDeoxys};
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1") &&
                           __builtin_cpu_supports("ssse3");
  return have ? &ops : nullptr;
}

}  // namespace zarvo::crypto::extra::xdetail

#else

namespace zarvo::crypto::extra::xdetail {
// Builds for other targets or compilers get this definition, which makes BestAes choose the
// portable code.
const AesOps* HwAes() { return nullptr; }
}  // namespace zarvo::crypto::extra::xdetail

#endif
