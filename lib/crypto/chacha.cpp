/*
 * Generates ChaCha keystream blocks and XORs them onto data. ChaChaStream::New lays out the
 * 16-word state from constants, key, counter and nonce, first deriving a subkey through HChaCha20
 * for 24-byte nonces. XorKeyStream spends leftover keystream, passes whole blocks to
 * ChaChaXorBlocks and buffers one more block for a short tail. ChaChaXorBlocks chooses scalar,
 * four-lane or eight-lane code; these give the same bytes and advance the 64-bit counter in words
 * 12 and 13 by the blocks made, so one can finish what another began.
 */
#include "lib/crypto/chacha.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "lib/crypto/aead_util.h"

namespace zarvo::crypto {
namespace {

using detail::Load32Le;
using detail::Store32Le;

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Expands to bare statements that use each argument several times, so it must stand as a statement
// of its own, with arguments free of side effects.
#define ZARVO_QR(a, b, c, d) \
  a += b;                    \
  d ^= a;                    \
  d = Rotl(d, 16);           \
  c += d;                    \
  b ^= c;                    \
  b = Rotl(b, 12);           \
  a += b;                    \
  d ^= a;                    \
  d = Rotl(d, 8);            \
  c += d;                    \
  b ^= c;                    \
  b = Rotl(b, 7);

// Each pass does a column round and a diagonal round, so rounds must be even: 20 means ten passes.
void Rounds(uint32_t x[16], int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    ZARVO_QR(x[0], x[4], x[8], x[12]);
    ZARVO_QR(x[1], x[5], x[9], x[13]);
    ZARVO_QR(x[2], x[6], x[10], x[14]);
    ZARVO_QR(x[3], x[7], x[11], x[15]);
    ZARVO_QR(x[0], x[5], x[10], x[15]);
    ZARVO_QR(x[1], x[6], x[11], x[12]);
    ZARVO_QR(x[2], x[7], x[8], x[13]);
    ZARVO_QR(x[3], x[4], x[9], x[14]);
  }
}

inline uint64_t Counter(const uint32_t s[16]) { return s[12] | (uint64_t{s[13]} << 32); }
inline void SetCounter(uint32_t s[16], uint64_t c) {
  s[12] = static_cast<uint32_t>(c);
  s[13] = static_cast<uint32_t>(c >> 32);
}

void PortableBlocks(uint32_t state[16], uint8_t* dst, const uint8_t* src, size_t n, int rounds) {
  for (size_t b = 0; b < n; ++b) {
    uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    Rounds(x, rounds);
    for (int i = 0; i < 16; ++i) {
      // Adding the input state back is what keeps the rounds from being run backwards to the key.
      // It must use this block's counter, so the counter moves only after the loop.
      uint32_t v = x[i] + state[i];
      if (src) v ^= Load32Le(src + 4 * i);
      Store32Le(dst + 4 * i, v);
    }
    SetCounter(state, Counter(state) + 1);
    dst += 64;
    // A null src has to stay null, since that is the sign for bare keystream.
    if (src) src += 64;
  }
}

#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
#define ZARVO_CHACHA_VECTOR 1

// Several blocks at once, one block per vector lane; vector_size(16) is SSE2
// (or NEON), vector_size(32) AVX2 inside the function compiled for it.
typedef uint32_t V4 __attribute__((vector_size(16)));
typedef uint32_t V8 __attribute__((vector_size(32)));
// Two-vector lane shuffle with constant indices (GCC and clang spell it apart).
#if defined(__clang__)
#define ZARVO_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
// The GCC builtin wants its indices as a vector with as many lanes as the operands, so the type is
// taken from a, without the const and reference that Transpose's parameters carry.
#define ZARVO_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, std::remove_cvref_t<decltype(a)>{__VA_ARGS__})
#endif

// A macro, not a function: vector values must not cross a call compiled
// without AVX.
#define VRotl(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

// Same steps as the scalar quarter round, but each lane belongs to a different block, so no lanes
// mix here.
#define ZARVO_VQR(a, b, c, d) \
  a += b;                     \
  d ^= a;                     \
  d = VRotl(d, 16);           \
  c += d;                     \
  b ^= c;                     \
  b = VRotl(b, 12);           \
  a += b;                     \
  d ^= a;                     \
  d = VRotl(d, 8);            \
  c += d;                     \
  b ^= c;                     \
  b = VRotl(b, 7);

// Lanes (a[j], b[j], c[j], d[j]) of four vectors, one 16-byte group per block.
[[gnu::always_inline]] inline void Transpose(const V4& a, const V4& b, const V4& c, const V4& d, V4 r[4]) {
  // Indices 4 to 7 pick from the second operand: ab_lo is a0 b0 a1 b1 and cd_lo is c0 d0 c1 d1, so
  // r[0] becomes a0 b0 c0 d0.
  V4 ab_lo = ZARVO_SHUFFLE(a, b, 0, 4, 1, 5);
  V4 ab_hi = ZARVO_SHUFFLE(a, b, 2, 6, 3, 7);
  V4 cd_lo = ZARVO_SHUFFLE(c, d, 0, 4, 1, 5);
  V4 cd_hi = ZARVO_SHUFFLE(c, d, 2, 6, 3, 7);
  r[0] = ZARVO_SHUFFLE(ab_lo, cd_lo, 0, 1, 4, 5);
  r[1] = ZARVO_SHUFFLE(ab_lo, cd_lo, 2, 3, 6, 7);
  r[2] = ZARVO_SHUFFLE(ab_hi, cd_hi, 0, 1, 4, 5);
  r[3] = ZARVO_SHUFFLE(ab_hi, cd_hi, 2, 3, 6, 7);
}
// For eight lanes r[i] holds block i in its low half and block i + 4 in its
// high half (the shuffles stay inside 128-bit lanes).
[[gnu::always_inline]] inline void Transpose(const V8& a, const V8& b, const V8& c, const V8& d, V8 r[4]) {
  // The same pairing runs in both halves: ab_lo is a0 b0 a1 b1 then a4 b4 a5 b5, which puts block
  // 0 and block 4 together in r[0].
  V8 ab_lo = ZARVO_SHUFFLE(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
  V8 ab_hi = ZARVO_SHUFFLE(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
  V8 cd_lo = ZARVO_SHUFFLE(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
  V8 cd_hi = ZARVO_SHUFFLE(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
  r[0] = ZARVO_SHUFFLE(ab_lo, cd_lo, 0, 1, 8, 9, 4, 5, 12, 13);
  r[1] = ZARVO_SHUFFLE(ab_lo, cd_lo, 2, 3, 10, 11, 6, 7, 14, 15);
  r[2] = ZARVO_SHUFFLE(ab_hi, cd_hi, 0, 1, 8, 9, 4, 5, 12, 13);
  r[3] = ZARVO_SHUFFLE(ab_hi, cd_hi, 2, 3, 10, 11, 6, 7, 14, 15);
}

// Both halves of src are loaded before dst is written, so dst may equal src; memcpy lets the
// pointers have any alignment.
[[gnu::always_inline]] inline void Put16(uint8_t* dst, const uint8_t* src, const void* ks) {
  uint8_t k[16];
  std::memcpy(k, ks, 16);
  if (src) {
    uint64_t a, b, x, y;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(&x, k, 8);
    std::memcpy(&y, k + 8, 8);
    a ^= x;
    b ^= y;
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + 8, &b, 8);
  } else {
    std::memcpy(dst, k, 16);
  }
}

// L blocks (L = lanes of V) from state; advances the counter by L.
template <class V>
[[gnu::always_inline]] inline void VectorBlocks(uint32_t state[16], uint8_t* dst, const uint8_t* src,
                                                int rounds) {
  constexpr int L = sizeof(V) / 4;
  V x[16], in[16];
  // Adding a scalar to a zero vector copies the state word into every lane.
  for (int i = 0; i < 16; ++i) in[i] = V{} + state[i];
  const uint64_t ctr = Counter(state);
  uint32_t lo[L], hi[L];  // per-lane 64-bit block counters
  // The sum is made in 64 bits so that the carry reaches the right lanes: from 0xFFFFFFFE, four
  // lanes get low words FFFFFFFE, FFFFFFFF, 0, 1 and high words 0, 0, 1, 1.
  for (int j = 0; j < L; ++j) {
    lo[j] = static_cast<uint32_t>(ctr + j);
    hi[j] = static_cast<uint32_t>((ctr + j) >> 32);
  }
  std::memcpy(&in[12], lo, sizeof lo);
  std::memcpy(&in[13], hi, sizeof hi);
  // in is kept apart from x because it is added back after the rounds, with each lane's own
  // counter.
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    ZARVO_VQR(x[0], x[4], x[8], x[12]);
    ZARVO_VQR(x[1], x[5], x[9], x[13]);
    ZARVO_VQR(x[2], x[6], x[10], x[14]);
    ZARVO_VQR(x[3], x[7], x[11], x[15]);
    ZARVO_VQR(x[0], x[5], x[10], x[15]);
    ZARVO_VQR(x[1], x[6], x[11], x[12]);
    ZARVO_VQR(x[2], x[7], x[8], x[13]);
    ZARVO_VQR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  for (int g = 0; g < 4; ++g) {  // words 4g .. 4g+3 of every block
    V r[4];
    Transpose(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3], r);
    for (int j = 0; j < 4; ++j) {
      // For g = 2 and j = 3 this is 224, where words 8 to 11 of block 3 begin.
      const size_t off = 64 * j + 16 * g;
      Put16(dst + off, src ? src + off : nullptr, &r[j]);
      // The upper 16 bytes of r[j] belong to block j + 4, which lies 256 bytes further on.
      if constexpr (L == 8) {
        const size_t off2 = off + 256;
        Put16(dst + off2, src ? src + off2 : nullptr, reinterpret_cast<const uint8_t*>(&r[j]) + 16);
      }
    }
  }
  SetCounter(state, ctr + L);
}

// The portable code takes the last 0 to 3 blocks, continuing from the counter that the vector loop
// left in state.
void Blocks4(uint32_t state[16], uint8_t* dst, const uint8_t* src, size_t n, int rounds) {
  for (; n >= 4; n -= 4) {
    VectorBlocks<V4>(state, dst, src, rounds);
    dst += 256;
    if (src) src += 256;
  }
  PortableBlocks(state, dst, src, n, rounds);
}

#if defined(__x86_64__) || defined(__i386__)
#define ZARVO_CHACHA_AVX2 1
// May run only after HaveAvx2 returns true, because the whole function is compiled with AVX2
// instructions. VectorBlocks is forced inline so that it is compiled for that target too.
__attribute__((target("avx2"))) void Blocks8Avx2(uint32_t state[16], uint8_t* dst, const uint8_t* src,
                                                 size_t n, int rounds) {
  for (; n >= 8; n -= 8) {
    VectorBlocks<V8>(state, dst, src, rounds);
    dst += 512;
    if (src) src += 512;
  }
  // At most 7 blocks remain here: 15 are split into 8, 4 and 3.
  for (; n >= 4; n -= 4) {
    VectorBlocks<V4>(state, dst, src, rounds);
    dst += 256;
    if (src) src += 256;
  }
  PortableBlocks(state, dst, src, n, rounds);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif
#endif

// Relaxed access is enough, since the flag guards no other data and a thread that sees the old
// value still produces the same bytes.
std::atomic<bool> chacha_force_portable{false};

}  // namespace

namespace detail {

void ChaChaForcePortable(bool on) { chacha_force_portable.store(on, std::memory_order_relaxed); }

void ChaChaXorBlocks(uint32_t state[16], uint8_t* dst, const uint8_t* src, size_t n, int rounds) {
  if (chacha_force_portable.load(std::memory_order_relaxed)) return PortableBlocks(state, dst, src, n, rounds);
#ifdef ZARVO_CHACHA_AVX2
  // Below 8 blocks the wide loop would not run once, so the four-lane code is used directly.
  if (n >= 8 && HaveAvx2()) return Blocks8Avx2(state, dst, src, n, rounds);
#endif
#ifdef ZARVO_CHACHA_VECTOR
  return Blocks4(state, dst, src, n, rounds);
#else
  return PortableBlocks(state, dst, src, n, rounds);
#endif
}

}  // namespace detail

// Unlike a keystream block, the input state is not added back, and only words 0 to 3 and 12 to 15
// are output. All input is read before out is written.
void HChaCha20(const uint8_t key[32], const uint8_t in[16], uint8_t out[32]) {
  uint32_t x[16];
  for (int i = 0; i < 4; ++i) x[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32Le(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32Le(in + 4 * i);
  Rounds(x, 20);
  for (int i = 0; i < 4; ++i) {
    Store32Le(out + 4 * i, x[i]);
    Store32Le(out + 16 + 4 * i, x[12 + i]);
  }
  detail::Wipe(x, sizeof x);
}

Result<ChaChaStream> ChaChaStream::New(ConstBytes key, ConstBytes nonce, int rounds) {
  if (key.size() != 32) return Fail(Error("chacha20: wrong key size"));
  if (nonce.size() != 8 && nonce.size() != 12 && nonce.size() != 24)
    return Fail(Error("chacha20: wrong nonce size"));
  if (rounds != 8 && rounds != 12 && rounds != 20) return Fail(Error("chacha20: unsupported round count"));
  ChaChaStream s;
  s.rounds_ = rounds;
  uint8_t sub[32];
  const uint8_t* k = key.data();
  // The first 16 nonce bytes go into the subkey; the last 8 then fill words 14 and 15 as an 8-byte
  // nonce would.
  if (nonce.size() == 24) {
    HChaCha20(key.data(), nonce.data(), sub);
    k = sub;
  }
  for (int i = 0; i < 4; ++i) s.state_[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s.state_[4 + i] = Load32Le(k + 4 * i);
  // Must come after the key words are loaded, because k may point into sub.
  detail::Wipe(sub, sizeof sub);
  switch (nonce.size()) {
    case 8:
      s.state_[12] = s.state_[13] = 0;
      s.state_[14] = Load32Le(nonce.data());
      s.state_[15] = Load32Le(nonce.data() + 4);
      break;
    case 12:
      s.state_[12] = 0;
      s.state_[13] = Load32Le(nonce.data());
      s.state_[14] = Load32Le(nonce.data() + 4);
      s.state_[15] = Load32Le(nonce.data() + 8);
      break;
    case 24:
      s.state_[12] = s.state_[13] = 0;
      s.state_[14] = Load32Le(nonce.data() + 16);
      s.state_[15] = Load32Le(nonce.data() + 20);
      break;
  }
  // With a 12-byte nonce, word 13 is nonce data, so block 0 does not have counter value 0;
  // SeekBlock has to count from this value.
  s.start_ = Counter(s.state_);
  return s;
}

ChaChaStream::~ChaChaStream() {
  detail::Wipe(state_, sizeof state_);
  detail::Wipe(buf_, sizeof buf_);
}

void ChaChaStream::SeekBlock(uint64_t n) {
  SetCounter(state_, start_ + n);
  // Drops buffered keystream from the old position, so the next call makes a new block:
  // SeekBlock(2) resumes at byte 128.
  used_ = 64;
}

// Splitting the data over several calls gives the same result as one call. After 100 bytes, 36 of
// buf_ are used; a call with 50 takes the other 28, then 22 from a new block.
void ChaChaStream::XorKeyStream(Bytes out, ConstBytes in) {
  if (out.size() != in.size()) detail::Misuse("chacha20: output size differs from input size");
  size_t len = in.size();
  uint8_t* dst = out.data();
  const uint8_t* src = in.data();
  if (used_ < 64) {  // keystream left over from the last call
    size_t k = std::min(len, 64 - used_);
    for (size_t i = 0; i < k; ++i) dst[i] = src[i] ^ buf_[used_ + i];
    used_ += k;
    dst += k;
    src += k;
    len -= k;
  }
  // Any bytes still left mean that the buffer is used up, so the counter already names the next
  // block needed.
  if (len >= 64) {
    size_t n = len / 64;
    detail::ChaChaXorBlocks(state_, dst, src, n, rounds_);
    dst += 64 * n;
    src += 64 * n;
    len -= 64 * n;
  }
  if (len > 0) {
    detail::ChaChaXorBlocks(state_, buf_, nullptr, 1, rounds_);
    for (size_t i = 0; i < len; ++i) dst[i] = src[i] ^ buf_[i];
    // len is below 64 here, so the rest of buf_ is kept for the next call.
    used_ = len;
  }
}

}  // namespace zarvo::crypto
