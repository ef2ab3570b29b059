// ML-KEM-768 as FIPS 203 (August 2024) defines it. Coefficients are kept
// fully reduced in [0, q) as uint16_t; every step that touches secret values
// (sampling of the noise, the NTT, compression, decoding of the message and
// the final choice between the real and the rejection key) is straight-line
// arithmetic without secret-dependent branches or table indexes. Only the
// matrix expansion, which works on the public seed rho, rejects samples.
// The lattice core below (mlkem_internal.h) also serves Kyber768 (kyber.cpp).
#include "lib/crypto/mlkem.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/mlkem_internal.h"

namespace zarvo::crypto::mlkem_detail {
namespace {

// Bits kept per coefficient in the two parts of a ciphertext, 10 for the vector u and 4 for v.
// PkeEncrypt and PkeDecrypt have to pack with the same widths, or every offset after the first
// coefficient shifts.
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kCipherU = kK * kN * kDu / 8;  // 960
// The 960 bytes of u and the 256 * 4 / 8 = 128 bytes of v make the 1088 bytes of a ciphertext.
static_assert(kCipherU + kN * kDv / 8 == kMlKem768CiphertextSize &&
              kCiphertextBytes == kMlKem768CiphertextSize);
static_assert(kPublicKeyBytes == kMlKem768EncapsulationKeySize);
// The extra 64 bytes are the hash of the public key and the rejection secret z, 32 each, which
// EncodePrivate writes last.
static_assert(kPkeSecretBytes + kMlKem768EncapsulationKeySize + 64 == kMlKem768DecapsulationKeySize);

// ---- SHA-3 through OpenSSL ------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Called from the initialisers of function-local statics, so each algorithm is fetched once, and
// C++ makes that first call thread-safe. The handle is kept for the life of the process and is
// therefore not freed.
const EVP_MD* Fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) detail::Misuse("mlkem768: OpenSSL lacks SHA-3");
  return md;
}
const EVP_MD* Sha3_256() {
  static const EVP_MD* md = Fetch("SHA3-256");
  return md;
}
const EVP_MD* Sha3_512() {
  static const EVP_MD* md = Fetch("SHA3-512");
  return md;
}
const EVP_MD* Shake128() {
  static const EVP_MD* md = Fetch("SHAKE128");
  return md;
}
const EVP_MD* Shake256Md() {
  static const EVP_MD* md = Fetch("SHAKE256");
  return md;
}

// One context per thread, reset for every use.
EVP_MD_CTX* Ctx() {
  // Digest and Xof share this context. Each starts it afresh and finishes before it returns, so no
  // other hash may begin on the same thread between Absorb and the final step: it would discard
  // the input taken so far.
  thread_local MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::Misuse("mlkem768: out of memory");
  return ctx.get();
}

// The pieces are hashed back to back with no separator or length between them, so {rho, idx} gives
// the same result as one buffer holding both.
void Absorb(EVP_MD_CTX* c, const EVP_MD* md, std::initializer_list<ConstBytes> in) {
  if (EVP_DigestInit_ex2(c, md, nullptr) != 1) detail::Misuse("mlkem768: digest init");
  for (ConstBytes b : in)
    if (EVP_DigestUpdate(c, b.data(), b.size()) != 1) detail::Misuse("mlkem768: digest update");
}

// Writes the full digest without being told a length: out needs 32 bytes for SHA3-256 and 64 for
// SHA3-512.
void Digest(const EVP_MD* md, std::initializer_list<ConstBytes> in, uint8_t* out) {
  EVP_MD_CTX* c = Ctx();
  Absorb(c, md, in);
  if (EVP_DigestFinal_ex(c, out, nullptr) != 1) detail::Misuse("mlkem768: digest final");
}

void Xof(const EVP_MD* md, std::initializer_list<ConstBytes> in, uint8_t* out, size_t len) {
  EVP_MD_CTX* c = Ctx();
  Absorb(c, md, in);
  if (EVP_DigestFinalXOF(c, out, len) != 1) detail::Misuse("mlkem768: xof final");
}

ConstBytes B(const uint8_t* p, size_t n) { return ConstBytes(p, n); }

// ---- the field Z_q ---------------------------------------------------------

// a < 2q -> a mod q, without a branch.
inline uint16_t ReduceOnce(uint32_t a) {
  // For a = 3330 the difference is 1 and its top bit is clear, so nothing is added back. For a = 5
  // it wraps below zero, the top bit turns the mask into all ones, and adding q restores 5.
  uint32_t x = a - kQ;
  x += kQ & (0u - (x >> 31));
  return static_cast<uint16_t>(x);
}
inline uint16_t Add(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + b); }
// Adding q before subtracting keeps the value from going negative: it lies between 1 and 2q - 1,
// which is what ReduceOnce accepts.
inline uint16_t Sub(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + kQ - b); }

// Barrett reduction of x < 2q^2: floor(2^24 / q) = 5039 underestimates the
// quotient by less than one, so the remainder is below 2q.
inline uint16_t Reduce(uint32_t x) {
  // The product needs 64 bits. For 3328 * 3328 = 11075584 the quotient comes out as 3326, one
  // short of the true 3327; the remainder is then 3330, and ReduceOnce brings it to 1, as (-1) *
  // (-1) should give.
  const uint32_t quot = static_cast<uint32_t>((uint64_t{x} * 5039) >> 24);
  return ReduceOnce(x - quot * kQ);
}
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// zeta = 17 is a primitive 256th root of unity mod q.
constexpr uint32_t Pow17(unsigned e) {
  uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;
  return r;
}
// Reverses the low seven bits, so 1 becomes 64 and 2 becomes 32. The butterflies consume their
// roots in this order.
constexpr unsigned BitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// Powers of zeta in bit-reversed order, computed at compile time. Both transforms walk this table,
// one upwards and the other downwards; entry 0 is the trivial power 1, which neither of them uses.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(Pow17(BitRev7(i)));
  return z;
}();
// Odd powers of zeta, one for each of the 128 quadratic factors X^2 - gamma that the transform
// ends in. MulAdd needs them in the same order as the coefficient pairs.
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(Pow17(2 * BitRev7(i) + 1));
  return g;
}();
constexpr uint16_t kNInverse = 3303;  // 128^-1 mod q
static_assert(kZetas[1] == 1729 && kGammas[0] == 17 && 128 * kNInverse % kQ == 1);

// Transforms in place, from fully reduced coefficients to fully reduced coefficients. The layers
// stop at len = 2 because q has no 512th root of unity, so the result is 128 pairs rather than 256
// separate values, and products must go through MulAdd.
void Ntt(Poly& f) {
  // One root serves each block: 1 + 2 + ... + 64 = 127 blocks use entries 1 to 127.
  unsigned k = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
}

// Undoes Ntt layer by layer in the opposite order, so the roots are read from entry 127 down to 1.
void InverseNtt(Poly& f) {
  unsigned k = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        // The old value is saved because the next line overwrites it and the difference still
        // needs it.
        const uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        // The subtraction is the reverse of the one in Ntt. Read backwards, the table yields the
        // negated inverse of each needed root, and swapping the operands cancels that sign.
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  // Each of the seven layers doubles the values, leaving a factor of 128 to divide out.
  for (auto& c : f) c = Mul(c, kNInverse);
}

// acc += f * g in the NTT domain (products of degree-one polynomials modulo
// X^2 - gamma).
void MulAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // The a1 * b1 term is reduced before it meets gamma, so the sum is two products of reduced
    // values and stays below 2q^2, the limit of Reduce. The next line adds two such products for
    // the same reason.
    const uint16_t c0 = Reduce(uint32_t{a0} * b0 + uint32_t{Mul(a1, b1)} * kGammas[i]);
    const uint16_t c1 = Reduce(uint32_t{a0} * b1 + uint32_t{a1} * b0);
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// ---- encodings and compression --------------------------------------------

void Encode(const Poly& f, int d, uint8_t* out) {
  // Packs the coefficients least significant bit first into 32 * d bytes. Each must already be
  // below 2^d, since higher bits would run into its neighbour. With d = 12, the values 1 and 2
  // become the bytes 01 20 00.
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Returns false when d = 12 and a coefficient is not below q.
bool Decode(const uint8_t* in, int d, Poly& f) {
  // The inverse of Encode, reading 32 * d bytes. All 256 values are written even when the result
  // is false, and ParsePublic relies on that to reduce them afterwards.
  uint32_t acc = 0, bad = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    const uint32_t v = acc & ((1u << d) - 1);
    acc >>= d;
    bits -= d;
    // For v = 3329 the subtraction wraps and its top bit is 1; for v = 3328 it gives 0. Widths
    // below 12 cannot reach q, so the callers that decode those ignore the result.
    bad |= (kQ - 1 - v) >> 31;  // v >= q
    f[i] = static_cast<uint16_t>(v);
  }
  return bad == 0;
}

// round(2^d / q * x) mod 2^d, by a Barrett division whose remainder r < 2q
// settles the rounding: one more past q/2, another past q + q/2.
inline uint16_t Compress(uint16_t x, int d) {
  // With d = 10, x = 2 gives 2048: the quotient is 0 and the remainder 2048 exceeds 1664, so the
  // result rounds up to 1.
  const uint32_t dividend = uint32_t{x} << d;
  uint32_t quot = static_cast<uint32_t>((uint64_t{dividend} * 5039) >> 24);
  const uint32_t r = dividend - quot * kQ;
  quot += ((kQ / 2) - r) >> 31;
  quot += ((kQ + kQ / 2) - r) >> 31;
  // The mask wraps values that round up to 2^d. With d = 4, x = 3328 rounds to 16 and becomes 0,
  // which is right because 3328 is next to 0 modulo q.
  return static_cast<uint16_t>(quot & ((1u << d) - 1));
}
inline uint16_t Decompress(uint16_t y, int d) {
  // The added half makes the shift round to nearest. A single message bit of 1 becomes (3329 + 1)
  // / 2 = 1665, about half of q.
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---- sampling ---------------------------------------------------------------

// Rejection sampling from SHAKE128(rho || j || i). Works on public data only.
// OpenSSL 3.0 cannot squeeze a XOF piecewise, so a rare short read is
// redone with a longer one (XOF output is prefix-stable).
void SampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  // The column index is hashed before the row index. Swapping them would produce the transposed
  // matrix, and keys and ciphertexts would no longer match other implementations.
  const uint8_t idx[2] = {j, i};
  uint8_t first[3 * 168];  // enough for all but about one poly in a hundred
  std::vector<uint8_t> more;
  // The 504 bytes hold 336 candidates of 12 bits, of which about 81 percent fall below q, so some
  // 273 are expected where 256 are needed. Doubling the length keeps it a multiple of 3.
  for (size_t len = sizeof first;; len *= 2) {
    uint8_t* buf = first;
    if (len > sizeof first) {
      more.resize(len);
      buf = more.data();
    }
    Xof(Shake128(), {B(rho, 32), B(idx, 2)}, buf, len);
    // A retry starts again from the first byte; as the longer output begins with the shorter one,
    // it arrives at the same coefficients and then continues.
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates, the low nibble of the middle byte belonging to the
      // first and the high nibble to the second.
      const uint16_t d1 = static_cast<uint16_t>(buf[p] | (buf[p + 1] & 0x0f) << 8);
      const uint16_t d2 = static_cast<uint16_t>(buf[p + 1] >> 4 | buf[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      // The first candidate may have filled the last place, so the count is tested again before
      // this write.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
  }
}

// The centred binomial distribution with eta = 2 from PRF(s, n) =
// SHAKE256(s || n) of 128 bytes.
void SampleCbd(const uint8_t s[32], uint8_t n, Poly& f) {
  uint8_t buf[128];
  // The byte n separates the polynomials drawn from one seed. Callers must use a different n for
  // each, or two of them would be equal.
  Xof(Shake256Md(), {B(s, 32), B(&n, 1)}, buf, sizeof buf);
  for (int i = 0; i < 128; ++i) {
    const uint32_t b = buf[i];
    // Each two-bit field now holds the number of ones in a pair. The byte 0x0c gives 0x08, that is
    // 0 in the first field and 2 in the second.
    const uint32_t bits = (b & 0x55) + ((b >> 1) & 0x55);  // pairwise sums
    // The difference of two counts lies in -2 to 2 and is stored modulo q, with q added first to
    // stay non-negative: 0 - 2 becomes 3327.
    f[2 * i] = ReduceOnce((bits & 3) + kQ - ((bits >> 2) & 3));
    f[2 * i + 1] = ReduceOnce(((bits >> 4) & 3) + kQ - ((bits >> 6) & 3));
  }
  detail::Wipe(buf, sizeof buf);
}

}  // namespace

// ---- the shared core -------------------------------------------------------------

PrivateState::~PrivateState() {
  // Runs when the last owner lets go, which includes the early return of FromExpanded after some
  // of s has been decoded.
  detail::Wipe(s, sizeof s);
  detail::Wipe(d.data(), d.size());
  detail::Wipe(z.data(), z.size());
}

void HashH(std::initializer_list<ConstBytes> in, uint8_t out[32]) { Digest(Sha3_256(), in, out); }
void HashG(std::initializer_list<ConstBytes> in, uint8_t out[64]) { Digest(Sha3_512(), in, out); }
void Shake256(std::initializer_list<ConstBytes> in, uint8_t* out, size_t len) {
  Xof(Shake256Md(), in, out, len);
}

// The loop is bounded by a alone, so b must be at least as long. It reads every byte wherever the
// first difference lies.
uint8_t EqualMask(ConstBytes a, ConstBytes b) {
  uint32_t d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= a[i] ^ b[i];
  // Zero wraps to all ones and yields 0xff. Any d from 1 to 255 gives a value below 256 before the
  // shift, hence 0.
  return static_cast<uint8_t>((d - 1) >> 8);
}

// keep must be 0xff to take a or 0x00 to take b, as EqualMask returns; any other value would mix
// the two.
void Select(uint8_t keep, const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>((a[i] & keep) | (b[i] & static_cast<uint8_t>(~keep)));
}

void Random(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) detail::Misuse("mlkem768: random source failed");
}

namespace {
// Everything of the public key that follows from t-hat and rho.
void FinishPublic(PublicState& p) {
  // rho sits behind the three encoded polynomials, so bytes must be complete before this runs. The
  // expanded matrix is kept so that each encryption to this key can reuse it.
  const uint8_t* rho = p.bytes.data() + kK * kPolyBytes;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), p.a[i][j]);
  Digest(Sha3_256(), {p.bytes}, p.h.data());
}
}  // namespace

// The caller fills p.bytes first. On false the matrix and the hash have not been computed, so the
// state must be dropped.
bool ParsePublic(PublicState& p, bool strict) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= Decode(p.bytes.data() + i * kPolyBytes, 12, p.t[i]);
  if (!ok && strict) return false;
  // 12-bit values stay below 2q, so one conditional subtraction reduces them.
  if (!ok)
    for (auto& t : p.t)
      for (auto& c : t) c = ReduceOnce(c);
  // The hash covers the bytes as received, even when the coefficients decoded from them were
  // reduced above.
  FinishPublic(p);
  return true;
}

// Computes t = A * s + e in the NTT domain, entirely determined by the 64 input bytes: the first
// half is the public rho, the second the secret sigma that seeds the noise.
void PkeKeyGen(const uint8_t rho_sigma[64], PrivateState& s, PublicState& p) {
  uint8_t* rho = p.bytes.data() + kK * kPolyBytes;
  std::memcpy(rho, rho_sigma, 32);
  const uint8_t* sigma = rho_sigma + 32;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), p.a[i][j]);
  Poly e[kK];
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, static_cast<uint8_t>(i), s.s[i]);
  // s takes the counters 0 to 2 and e continues with 3 to 5, so no two noise polynomials share a
  // PRF input.
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, static_cast<uint8_t>(kK + i), e[i]);
  for (int i = 0; i < kK; ++i) {
    // s stays in the NTT domain from here on; PkeDecrypt multiplies by it directly and
    // EncodePrivate stores it in that form.
    Ntt(s.s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    p.t[i] = e[i];
    for (int j = 0; j < kK; ++j) MulAdd(p.t[i], p.a[i][j], s.s[j]);
    Encode(p.t[i], 12, p.bytes.data() + i * kPolyBytes);
  }
  detail::Wipe(e, sizeof e);
  // This has to come last, since the hash covers both rho and the encoded t written in the loop
  // above.
  Digest(Sha3_256(), {p.bytes}, p.h.data());
}

// Has no randomness of its own: the same key, m and r give the same 1088 bytes at c. Decapsulate
// depends on this when it encrypts again to check a ciphertext.
void PkeEncrypt(const PublicState& p, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  Poly y[kK], e1[kK], e2, mu;
  for (int i = 0; i < kK; ++i) SampleCbd(r, static_cast<uint8_t>(i), y[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(r, static_cast<uint8_t>(kK + i), e1[i]);
  // Counter 6 follows the 0 to 2 of y and the 3 to 5 of e1. The errors e1 and e2 are added after
  // the inverse transform, so unlike y they are not transformed.
  SampleCbd(r, 2 * kK, e2);
  for (auto& v : y) Ntt(v);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAdd(u, p.a[j][i], y[j]);  // A-hat transposed
    InverseNtt(u);
    for (int n = 0; n < kN; ++n) u[n] = Compress(Add(u[n], e1[i][n]), kDu);
    Encode(u, kDu, c + i * kN * kDu / 8);
  }
  Poly v{};
  for (int i = 0; i < kK; ++i) MulAdd(v, p.t[i], y[i]);
  InverseNtt(v);
  Decode(m, 1, mu);
  // Each message bit becomes 0 or 1665, and the noise added around it is small enough for
  // PkeDecrypt to tell the two apart by rounding.
  for (int n = 0; n < kN; ++n) v[n] = Compress(Add(Add(v[n], e2[n]), Decompress(mu[n], 1)), kDv);
  Encode(v, kDv, c + kCipherU);
  detail::Wipe(y, sizeof y);
  detail::Wipe(e1, sizeof e1);
  detail::Wipe(&e2, sizeof e2);
  detail::Wipe(&mu, sizeof mu);
  detail::Wipe(&v, sizeof v);
}

// Computes v minus the product of s and u, which leaves the scaled message plus noise. It reports
// no failure: a damaged ciphertext simply gives some other m, which Decapsulate finds out by
// encrypting again.
void PkeDecrypt(const PrivateState& s, const uint8_t* c, uint8_t m[32]) {
  Poly acc{}, v;
  for (int i = 0; i < kK; ++i) {
    Poly u;
    Decode(c + i * kN * kDu / 8, kDu, u);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    MulAdd(acc, s.s[i], u);
  }
  InverseNtt(acc);
  Decode(c + kCipherU, kDv, v);
  // Compressing to one bit asks whether the value is nearer to q/2 than to 0: 833 to 2496 give 1,
  // the rest 0.
  for (int n = 0; n < kN; ++n) acc[n] = Compress(Sub(Decompress(v[n], kDv), acc[n]), 1);
  Encode(acc, 1, m);
  detail::Wipe(&acc, sizeof acc);
}

// Fills 2400 bytes: s at 0, the public key at 1152, its hash at 2336 and z at 2368. FromExpanded
// reads the same layout.
void EncodePrivate(const PrivateState& s, const PublicState& p, uint8_t* out) {
  for (int i = 0; i < kK; ++i) Encode(s.s[i], 12, out + i * kPolyBytes);
  out += kPkeSecretBytes;
  std::memcpy(out, p.bytes.data(), p.bytes.size());
  out += p.bytes.size();
  std::memcpy(out, p.h.data(), 32);
  std::memcpy(out + 32, s.z.data(), 32);
}

}  // namespace zarvo::crypto::mlkem_detail

namespace zarvo::crypto {
namespace {

using namespace mlkem_detail;

MlKem768EncapsulationKey::Encapsulation MlKemEncapsulateWith(const PublicState& p, const uint8_t m[32]) {
  MlKem768EncapsulationKey::Encapsulation e;
  uint8_t kr[64];
  // The first half of the output becomes the shared key and the second half the randomness of the
  // encryption. Hashing in p.h ties both to this public key, and Decapsulate must form the same
  // input.
  HashG({ConstBytes(m, 32), p.h}, kr);
  PkeEncrypt(p, m, kr + 32, e.ciphertext.data());
  std::memcpy(e.shared_key.data(), kr, 32);
  detail::Wipe(kr, sizeof kr);
  return e;
}

const Error& ErrSeed() {
  static const Error e("mlkem768: invalid seed length");
  return e;
}
const Error& ErrEncapsulationKey() {
  static const Error e("mlkem768: invalid encapsulation key");
  return e;
}
const Error& ErrDecapsulationKey() {
  static const Error e("mlkem768: invalid decapsulation key");
  return e;
}

}  // namespace

// ---- public API ----------------------------------------------------------------

Result<MlKem768EncapsulationKey> MlKem768EncapsulationKey::New(ConstBytes key) {
  if (key.size() != kMlKem768EncapsulationKeySize) return Fail(ErrEncapsulationKey());
  auto p = std::make_shared<PublicState>();
  std::memcpy(p->bytes.data(), key.data(), key.size());
  // A coefficient of q or more is refused here rather than reduced, with the same error as a wrong
  // length.
  if (!ParsePublic(*p, /*strict=*/true)) return Fail(ErrEncapsulationKey());
  return MlKem768EncapsulationKey(std::move(p));
}

const std::array<uint8_t, kMlKem768EncapsulationKeySize>& MlKem768EncapsulationKey::Bytes() const {
  return s_->bytes;
}

MlKem768EncapsulationKey::Encapsulation MlKem768EncapsulationKey::Encapsulate() const {
  uint8_t m[32];
  Random(m, sizeof m);
  auto e = MlKemEncapsulateWith(*s_, m);
  detail::Wipe(m, sizeof m);
  return e;
}

MlKem768EncapsulationKey::Encapsulation MlKem768EncapsulationKey::EncapsulateDerand(
    std::span<const uint8_t, kMlKemMessageSize> m) const {
  // m goes in as given, without being hashed first, so repeating it for one key repeats both the
  // ciphertext and the shared key.
  return MlKemEncapsulateWith(*s_, m.data());
}

MlKem768DecapsulationKey MlKem768DecapsulationKey::Generate() {
  uint8_t seed[kMlKemSeedSize];
  Random(seed, sizeof seed);
  auto k = FromSeed(seed);
  detail::Wipe(seed, sizeof seed);
  // The result can be dereferenced unchecked because a wrong length is the one error FromSeed
  // returns, and the array has the right size.
  return std::move(*k);
}

Result<MlKem768DecapsulationKey> MlKem768DecapsulationKey::FromSeed(ConstBytes seed) {
  if (seed.size() != kMlKemSeedSize) return Fail(ErrSeed());
  auto s = std::make_shared<PrivateState>();
  auto p = std::make_shared<PublicState>();
  std::memcpy(s->d.data(), seed.data(), 32);
  std::memcpy(s->z.data(), seed.data() + 32, 32);
  s->has_seed = true;

  // K-PKE.KeyGen: (rho, sigma) = G(d || k); the k byte is what sets FIPS 203
  // apart from the round-3 submission.
  uint8_t rs[64];
  const uint8_t k = kK;
  HashG({s->d, ConstBytes(&k, 1)}, rs);
  PkeKeyGen(rs, *s, *p);
  detail::Wipe(rs, sizeof rs);
  return MlKem768DecapsulationKey(std::move(s), MlKem768EncapsulationKey(std::move(p)));
}

Result<MlKem768DecapsulationKey> MlKem768DecapsulationKey::FromExpanded(ConstBytes key) {
  if (key.size() != kMlKem768DecapsulationKeySize) return Fail(ErrDecapsulationKey());
  // New recomputes the hash of the embedded public key, which the comparison below holds against
  // the stored copy, so a key whose parts do not belong together is refused.
  auto ek = MlKem768EncapsulationKey::New(key.subspan(kPkeSecretBytes, kMlKem768EncapsulationKeySize));
  if (!ek) return Fail(ErrDecapsulationKey());
  const uint8_t* h = key.data() + kPkeSecretBytes + kMlKem768EncapsulationKeySize;
  if (std::memcmp(h, ek->s_->h.data(), 32) != 0) return Fail(ErrDecapsulationKey());
  auto s = std::make_shared<PrivateState>();
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= Decode(key.data() + i * kPolyBytes, 12, s->s[i]);
  if (!ok) return Fail(ErrDecapsulationKey());
  // The expanded form carries z but not d, so the seed cannot be recovered and has_seed is left
  // unset.
  std::memcpy(s->z.data(), h + 32, 32);
  return MlKem768DecapsulationKey(std::move(s), std::move(*ek));
}

std::array<uint8_t, kMlKemSeedSize> MlKem768DecapsulationKey::Seed() const {
  // A key that came from FromExpanded returns 64 zero bytes here, so callers should ask HasSeed
  // first.
  std::array<uint8_t, kMlKemSeedSize> out{};
  if (s_->has_seed) {
    std::memcpy(out.data(), s_->d.data(), 32);
    std::memcpy(out.data() + 32, s_->z.data(), 32);
  }
  return out;
}

bool MlKem768DecapsulationKey::HasSeed() const { return s_->has_seed; }

std::array<uint8_t, kMlKem768DecapsulationKeySize> MlKem768DecapsulationKey::Expanded() const {
  std::array<uint8_t, kMlKem768DecapsulationKeySize> out;
  EncodePrivate(*s_, *ek_.s_, out.data());
  return out;
}

Result<std::array<uint8_t, kMlKemSharedKeySize>> MlKem768DecapsulationKey::Decapsulate(
    ConstBytes ciphertext) const {
  static const Error err("mlkem768: invalid ciphertext length");
  if (ciphertext.size() != kMlKem768CiphertextSize) return Fail(err);
  const PublicState& p = *ek_.s_;
  uint8_t m[32], kr[64];
  PkeDecrypt(*s_, ciphertext.data(), m);
  HashG({ConstBytes(m, 32), p.h}, kr);
  std::array<uint8_t, kMlKemSharedKeySize> reject, out;
  // The rejection key is derived from z and the ciphertext for every input, valid or not, before
  // the outcome is known. The same bad ciphertext therefore yields the same key each time.
  Shake256({s_->z, ciphertext}, reject.data(), reject.size());
  std::array<uint8_t, kMlKem768CiphertextSize> again;
  PkeEncrypt(p, m, kr + 32, again.data());
  // If even one bit of the ciphertext differs from the re-encryption, the mask is 0 and the
  // rejection key is returned. Select copies just the first 32 bytes of kr, the shared key half.
  Select(EqualMask(ciphertext, again), kr, reject.data(), out.data(), out.size());
  detail::Wipe(m, sizeof m);
  detail::Wipe(kr, sizeof kr);
  detail::Wipe(reject.data(), reject.size());
  return out;
}

// ---- X25519MLKEM768 ------------------------------------------------------------

X25519MlKem768KeyShare::X25519MlKem768KeyShare(MlKem768DecapsulationKey k, const X25519Key& x)
    : mlkem_(std::move(k)), x25519_private_(x), x25519_public_(crypto::X25519PublicKey(x)) {}

X25519MlKem768KeyShare X25519MlKem768KeyShare::Generate() {
  return X25519MlKem768KeyShare(MlKem768DecapsulationKey::Generate(), X25519NewPrivateKey());
}

Result<X25519MlKem768KeyShare> X25519MlKem768KeyShare::FromKeys(ConstBytes mlkem_seed,
                                                                std::span<const uint8_t, 32> x25519_private) {
  auto k = MlKem768DecapsulationKey::FromSeed(mlkem_seed);
  if (!k) return Fail(k.error());
  X25519Key x;
  std::memcpy(x.data(), x25519_private.data(), 32);
  return X25519MlKem768KeyShare(std::move(*k), x);
}

// The ML-KEM encapsulation key comes first and the 32-byte X25519 public key last; Respond splits
// the share at the same place.
std::array<uint8_t, kX25519MlKem768ClientShareSize> X25519MlKem768KeyShare::ClientShare() const {
  std::array<uint8_t, kX25519MlKem768ClientShareSize> out;
  const auto& ek = mlkem_.EncapsulationKey().Bytes();
  std::memcpy(out.data(), ek.data(), ek.size());
  std::memcpy(out.data() + ek.size(), x25519_public_.data(), 32);
  return out;
}

Result<X25519MlKem768Secret> X25519MlKem768KeyShare::SharedSecret(ConstBytes server_share) const {
  static const Error err("x25519mlkem768: invalid server key share");
  if (server_share.size() != kX25519MlKem768ServerShareSize) return Fail(err);
  // The X25519 half can fail with an error, whereas a damaged ML-KEM half of the right length
  // passes and gives a different secret, so the two sides end up with unequal keys.
  auto x = X25519SharedSecret(x25519_private_, server_share.subspan(kMlKem768CiphertextSize));
  if (!x) return Fail(x.error());
  auto k = mlkem_.Decapsulate(server_share.first(kMlKem768CiphertextSize));
  if (!k) return Fail(k.error());
  X25519MlKem768Secret out;
  // The ML-KEM key fills the first 32 bytes and the X25519 secret the last 32. Respond must join
  // them in the same order for both ends to agree.
  std::memcpy(out.data(), k->data(), 32);
  std::memcpy(out.data() + 32, x->data(), 32);
  detail::Wipe(k->data(), k->size());
  detail::Wipe(x->data(), x->size());
  return out;
}

namespace {
// A null m asks for fresh random bytes; otherwise the given 32 are used. Both public entry points
// share this path, so known-answer tests exercise the same steps as live use.
Result<X25519MlKem768ServerResult> Respond(ConstBytes client_share, const uint8_t* m,
                                           std::span<const uint8_t, 32> x25519_private) {
  static const Error err("x25519mlkem768: invalid client key share");
  if (client_share.size() != kX25519MlKem768ClientShareSize) return Fail(err);
  auto ek = MlKem768EncapsulationKey::New(client_share.first(kMlKem768EncapsulationKeySize));
  if (!ek) return Fail(ek.error());
  auto x = X25519SharedSecret(x25519_private, client_share.subspan(kMlKem768EncapsulationKeySize));
  if (!x) return Fail(x.error());
  uint8_t fresh[32];
  if (!m) {
    Random(fresh, sizeof fresh);
    m = fresh;
  }
  auto e = ek->EncapsulateDerand(std::span<const uint8_t, 32>(m, 32));
  // m may point into fresh, so the wipe has to wait until the encapsulation is done.
  detail::Wipe(fresh, sizeof fresh);
  X25519MlKem768ServerResult r;
  std::memcpy(r.server_share.data(), e.ciphertext.data(), e.ciphertext.size());
  const X25519Key pub = X25519PublicKey(x25519_private);
  std::memcpy(r.server_share.data() + kMlKem768CiphertextSize, pub.data(), 32);
  std::memcpy(r.shared_secret.data(), e.shared_key.data(), 32);
  std::memcpy(r.shared_secret.data() + 32, x->data(), 32);
  detail::Wipe(e.shared_key.data(), 32);
  detail::Wipe(x->data(), x->size());
  return r;
}
}  // namespace

Result<X25519MlKem768ServerResult> X25519MlKem768Respond(ConstBytes client_share) {
  // A new X25519 key for each response. The result is held in r so that the key is wiped on
  // failure as well as on success.
  X25519Key x = X25519NewPrivateKey();
  auto r = Respond(client_share, nullptr, x);
  detail::Wipe(x.data(), x.size());
  return r;
}

Result<X25519MlKem768ServerResult> X25519MlKem768RespondDerand(ConstBytes client_share,
                                                               std::span<const uint8_t, kMlKemMessageSize> m,
                                                               std::span<const uint8_t, 32> x25519_private) {
  return Respond(client_share, m.data(), x25519_private);
}

}  // namespace zarvo::crypto
