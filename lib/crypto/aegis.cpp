// AEGIS-128L and AEGIS-256 with 16-byte tags. The AES round runs on AES-NI
// when the processor has it, else on a portable round whose S-box lookup
// reads the whole table for every byte (no secret-dependent memory access).
#include <atomic>
#include <cstring>

#include <fmt/core.h>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZARVO_AEGIS_NI 1
#endif

namespace zarvo::crypto {

namespace {

using detail::Store64Le;

alignas(16) constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
alignas(16) constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

namespace soft {

// One 16-byte AES block. Both namespaces define the same B, Load, Store, Xor, And and Round, so
// that the one aegis_impl.inc compiles against either.
struct B {
  uint64_t w[2];
};

inline B Load(const uint8_t* p) {
  B b;
  std::memcpy(b.w, p, 16);
  return b;
}
inline void Store(uint8_t* p, B b) { std::memcpy(p, b.w, 16); }
inline B Xor(B a, B b) { return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}}; }
inline B And(B a, B b) { return {{a.w[0] & b.w[0], a.w[1] & b.w[1]}}; }

struct SboxTable {
  uint64_t w[32];  // the AES S-box, eight entries per word
};

// Builds the S-box at compile time in 255 steps of the loop. The first step makes p = 3 and q =
// 0xf6, its inverse, and the rotations and 0x63 turn that into s[3] = 0x7b.
constexpr SboxTable MakeSbox() {
  uint8_t s[256] = {};
  // Walk the multiplicative group with generator 3 and its inverse: p runs
  // through every non-zero element while q is its inverse.
  uint8_t p = 1, q = 1;
  do {
    // Multiplies by 3: p plus its double, reduced by 0x1b when the top bit falls out.
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    // These shifts and the 0x09 step divide q by 3, so the field product of p and q stays 1.
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    auto rotl = [](uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); };
    s[p] = static_cast<uint8_t>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and the loop never reaches it, so its entry is set by hand.
  s[0] = 0x63;
  SboxTable t{};
  // Entry i lies in word i / 8 at byte i % 8, counted from the low end: entry 0x53 is byte 3 of
  // word 10. SubByte relies on this layout.
  for (int i = 0; i < 256; ++i) t.w[i / 8] |= uint64_t{s[i]} << (8 * (i % 8));
  return t;
}
constexpr SboxTable kSbox = MakeSbox();

inline uint8_t SubByte(uint8_t x) {
  uint64_t word = 0;
  const uint32_t hi = x >> 3;
  for (uint32_t i = 0; i < 32; ++i) {
    // When i == hi the subtraction wraps to 0xffffffff, whose top bit is 1; otherwise the
    // difference is at most 30 and its top bit is 0.
    const uint64_t mask = 0 - static_cast<uint64_t>(((i ^ hi) - 1) >> 31);  // all ones when i == hi
    word |= kSbox.w[i] & mask;
  }
  return static_cast<uint8_t>(word >> (8 * (x & 7)));
}

// Doubles in the AES field without a branch: 0x80 shifts out to 0 and takes 0x1b.
inline uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ (0x1b & (0 - (x >> 7)))); }

// Gives the same result as one _mm_aesenc_si128, so both variants agree: byte substitution with
// the row shift, column mix, then the round key.
inline B Round(B in, B rk) {
  uint8_t a[16], t[16];
  std::memcpy(a, in.w, 16);
  // Row r comes from r columns further on: t[5] (column 1, row 1) takes a[9].
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[r + 4 * c] = SubByte(a[r + 4 * ((c + r) % 4)]);
  for (int c = 0; c < 4; ++c) {
    const uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
    const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    // Equals 2*a0 ^ 3*a1 ^ a2 ^ a3 in the AES field, since a0 ^ all leaves a1 ^ a2 ^ a3.
    a[4 * c] = static_cast<uint8_t>(a0 ^ all ^ Xtime(a0 ^ a1));
    a[4 * c + 1] = static_cast<uint8_t>(a1 ^ all ^ Xtime(a1 ^ a2));
    a[4 * c + 2] = static_cast<uint8_t>(a2 ^ all ^ Xtime(a2 ^ a3));
    a[4 * c + 3] = static_cast<uint8_t>(a3 ^ all ^ Xtime(a3 ^ a0));
  }
  return Xor(Load(a), rk);
}

#include "lib/crypto/aegis_impl.inc"

}  // namespace soft

#ifdef ZARVO_AEGIS_NI
// clang has no GCC target pragmas; it takes the same attribute this way.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,sse2")
#endif
namespace ni {

using B = __m128i;
// The unaligned forms, so p may be any address.
inline B Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, B b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
inline B Xor(B a, B b) { return _mm_xor_si128(a, b); }
inline B And(B a, B b) { return _mm_and_si128(a, b); }
inline B Round(B in, B rk) { return _mm_aesenc_si128(in, rk); }

#include "lib/crypto/aegis_impl.inc"

}  // namespace ni
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool HaveAesNi() {
  static const bool have = __builtin_cpu_supports("aes");
  return have;
}
#endif

std::atomic<bool> aegis_force_portable{false};

using Fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*,
                    uint8_t*);

// Chooses the cipher functions once, in the constructor, so Seal and Open need no further test of
// the processor or the variant.
class Aegis final : public Aead {
 public:
  Aegis(ConstBytes key, bool is256) : is256_(is256) {
    // The key must be 16 or 32 bytes, which the New functions check first; a 16-byte key leaves
    // the rest of key_ zero.
    std::memcpy(key_, key.data(), key.size());
    bool ni = false;
#ifdef ZARVO_AEGIS_NI
    ni = HaveAesNi() && !aegis_force_portable.load(std::memory_order_relaxed);
    if (ni) {
      seal_ = is256 ? ni::Seal256 : ni::Seal128L;
      open_ = is256 ? ni::Open256 : ni::Open128L;
    }
#endif
    if (!ni) {
      seal_ = is256 ? soft::Seal256 : soft::Seal128L;
      open_ = is256 ? soft::Open256 : soft::Open128L;
    }
  }
  ~Aegis() override { detail::Wipe(key_, sizeof key_); }

  size_t KeySize() const override { return is256_ ? 32 : 16; }
  size_t NonceSize() const override { return is256_ ? 32 : 16; }
  size_t Overhead() const override { return 16; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    detail::CheckSeal(*this, out, nonce, in);
    seal_(key_, nonce.data(), ad.data(), ad.size(), in.data(), in.size(), out.data(), out.data() + in.size());
  }

  // The plaintext is in out before the tag is checked, so a mismatch wipes it. For 20 bytes of
  // input len is 4, and open_ writes the computed tag to want.
  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!detail::CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t len = in.size() - 16;
    uint8_t got[16], want[16];
    std::memcpy(got, in.data() + len, 16);
    open_(key_, nonce.data(), ad.data(), ad.size(), in.data(), len, out.data(), want);
    if (!detail::TagEqual(got, want, 16)) {
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  uint8_t key_[32] = {};
  bool is256_;
  Fn seal_ = nullptr, open_ = nullptr;
};

}  // namespace

void detail::AegisForcePortable(bool on) { aegis_force_portable.store(on, std::memory_order_relaxed); }

Result<std::unique_ptr<Aead>> NewAegis128L(ConstBytes key) {
  if (key.size() != 16) return Fail(Error(fmt::format("aegis128l: invalid key size {}", key.size())));
  return std::unique_ptr<Aead>(new Aegis(key, false));
}

Result<std::unique_ptr<Aead>> NewAegis256(ConstBytes key) {
  if (key.size() != 32) return Fail(Error(fmt::format("aegis256: invalid key size {}", key.size())));
  return std::unique_ptr<Aead>(new Aegis(key, true));
}

}  // namespace zarvo::crypto
