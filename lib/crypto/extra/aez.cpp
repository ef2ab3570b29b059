// AEZ v5: authenticated encryption by enciphering. The message with tau zero
// bytes appended is enciphered with a tweakable wide-block cipher (AEZ-core
// for 32 bytes and more, the Feistel AEZ-tiny below) whose tweak is the hash
// of (tau, nonce, associated data); an empty message gets AEZ-prf as its tag.
#include <algorithm>
#include <vector>

#include "lib/crypto/extra/aez_internal.h"
#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra {
namespace xdetail {
namespace {

// Doubling in GF(2^128), big-endian, x^128 = x^7 + x^2 + x + 1.
void Double(uint8_t b[16]) {
  const uint8_t carry = b[0] >> 7;
  for (int i = 0; i < 15; i++) b[i] = uint8_t((b[i] << 1) | (b[i + 1] >> 7));
  // 0 - carry is all zeros or all ones, so the reduction is selected by a mask and not by a branch
  // on key-derived data.
  b[15] = uint8_t((b[15] << 1) ^ (0x87 & (0 - carry)));
}

// k * b for a small public integer k.
void MulInt(const uint8_t b[16], uint64_t k, uint8_t out[16]) {
  // Double-and-add over the bits of k: for k = 5 the sum takes b and 4b. Working in acc and p lets
  // out be the same array as b, and k = 0 gives the zero block.
  uint8_t acc[16] = {}, p[16];
  std::memcpy(p, b, 16);
  for (; k; k >>= 1) {
    if (k & 1) Xor16(acc, acc, p);
    Double(p);
  }
  std::memcpy(out, acc, 16);
}

// src (n < 16 bytes) padded with 10*.
void Pad(const uint8_t* src, size_t n, uint8_t out[16]) {
  std::memset(out, 0, 16);
  // A null src is allowed when n is 0, as Hash passes for an empty part; the block is then 0x80
  // followed by zeros.
  if (n) std::memcpy(out, src, n);
  out[n] = 0x80;
}

// Writes i as a 128-bit big-endian number; the upper eight bytes stay zero.
void Counter(uint64_t i, uint8_t out[16]) {
  std::memset(out, 0, 8);
  Store64Be(out + 8, i);
}

// Bit strings of up to 128 bits, left-aligned in 16 bytes.
void GetBits(const uint8_t* src, size_t start, size_t nbits, uint8_t out[16]) {
  // Clearing first matters: bits past nbits must be zero for the padding and the xors in Tiny.
  std::memset(out, 0, 16);
  for (size_t k = 0; k < nbits; k++) {
    const size_t s = start + k;
    const uint8_t bit = (src[s / 8] >> (7 - s % 8)) & 1;
    out[k / 8] |= uint8_t(bit << (7 - k % 8));
  }
}
void PutBits(uint8_t* dst, size_t start, size_t nbits, const uint8_t in[16]) {
  for (size_t k = 0; k < nbits; k++) {
    const size_t d = start + k;
    const uint8_t bit = (in[k / 8] >> (7 - k % 8)) & 1;
    // Replaces one bit and leaves its neighbours alone, because the two halves of an odd-length
    // string meet in the middle of a byte.
    dst[d / 8] = uint8_t((dst[d / 8] & ~(1 << (7 - d % 8))) | (bit << (7 - d % 8)));
  }
}
void KeepBits(uint8_t b[16], size_t nbits) {
  for (size_t i = 0; i < 16; i++) {
    const size_t lo = 8 * i;
    if (lo >= nbits) {
      b[i] = 0;
    } else if (nbits - lo < 8) {
      // With nbits = 12, byte 0 stays whole and byte 1 is masked with 0xff00 >> 4, cut to 0xf0,
      // which keeps its top four bits.
      b[i] &= uint8_t(0xff00 >> (nbits - lo));
    }
  }
}

// Blocks handed to the AES rounds at once. Block numbers start at 1, so a batch of eight runs
// through idx % 8 = 1..7, 0 and needs one doubling of I, at its first block.
constexpr size_t kBatch = 8;

}  // namespace

AezKey::AezKey(std::span<const uint8_t, 48> key, const AesOps& ops) : ops_(ops) {
  std::memcpy(i_, key.data(), 16);
  std::memcpy(j_, key.data() + 16, 16);
  std::memset(l_[0], 0, 16);
  std::memcpy(l_[1], key.data() + 32, 16);
  // Tabulates the multiples of L so that offsets can be looked up by i % 8; entry 0 is zero and
  // adds nothing.
  for (int k = 2; k < 8; k++) MulInt(l_[1], k, l_[k]);
  std::memcpy(i2_, i_, 16);
  Double(i2_);
  std::memcpy(j2_, j_, 16);
  Double(j2_);
  // AES4 rounds keyed J, I, L, 0; AES10 rounds keyed I, J, L, I, J, L, ...
  std::memcpy(rk4_, j_, 16);
  std::memcpy(rk4_ + 16, i_, 16);
  std::memcpy(rk4_ + 32, l_[1], 16);
  std::memset(rk4_ + 48, 0, 16);
  const uint8_t* cyc[3] = {i_, j_, l_[1]};
  for (int r = 0; r < 10; r++) std::memcpy(rk10_ + 16 * r, cyc[r % 3], 16);
}

AezKey::~AezKey() {
  Wipe(i_, sizeof i_);
  Wipe(j_, sizeof j_);
  Wipe(l_, sizeof l_);
  Wipe(i2_, sizeof i2_);
  Wipe(j2_, sizeof j2_);
  Wipe(rk4_, sizeof rk4_);
  Wipe(rk10_, sizeof rk10_);
}

void AezKey::E(unsigned j, uint64_t i, const uint8_t in[16], uint8_t out[16]) const {
  // X xor jJ xor 2^ceil(i/8) I xor (i mod 8) L
  uint8_t t[16], ipow[16];
  MulInt(j_, j, t);
  Xor16(t, t, in);
  std::memcpy(ipow, i_, 16);
  for (uint64_t k = 0; k < (i + 7) / 8; k++) Double(ipow);
  Xor16(t, t, ipow);
  Xor16(t, t, l_[i % 8]);
  Aes4(t, out, 1);
}

// The ten-round variant, whose offset is just i times L. Core uses it to mix the end blocks and to
// mask the odd bytes, Prf to make its output.
void AezKey::EMinus(unsigned i, const uint8_t in[16], uint8_t out[16]) const {
  uint8_t t[16], il[16];
  MulInt(l_[1], i, il);
  Xor16(t, in, il);
  ops_.rounds(rk10_, 10, t, out, 1);
}

void AezKey::Hash(uint64_t tau_bits, std::span<const ConstBytes> parts, uint8_t delta[16]) const {
  uint8_t acc[16], blk[16], e[16];
  Counter(tau_bits, blk);
  // The tag length enters as component 3, so changing tau alone changes delta and with it the
  // whole enciphering.
  E(3, 1, blk, acc);
  for (size_t p = 0; p < parts.size(); p++) {
    // The position of a part selects its multiple of J: the nonce gets 4, the first associated
    // data string 5. Moving bytes from one string to the next therefore changes the hash.
    const unsigned j = unsigned(p + 4);
    const ConstBytes t = parts[p];
    uint8_t jj[16];
    MulInt(j_, j, jj);
    // An empty part still contributes a padded block, so a list holding an empty string hashes
    // differently from a list without it.
    if (t.empty()) {
      Pad(nullptr, 0, blk);
      E(j, 0, blk, e);
      Xor16(acc, acc, e);
      continue;
    }
    const size_t full = t.size() / 16, rest = t.size() % 16;
    uint8_t ipow[16];
    std::memcpy(ipow, i_, 16);
    // Blocks 1..full; the offsets run with i, I doubling every eighth block.
    uint8_t tmp[16 * kBatch];
    size_t i = 1;
    while (i <= full) {
      const size_t b = std::min(kBatch, full - i + 1);
      for (size_t k = 0; k < b; k++) {
        const size_t idx = i + k;
        // Runs at idx 1, 9, 17 and so on, giving 2I, 4I, 8I, which matches the rounding up in E.
        if (idx % 8 == 1) Double(ipow);
        uint8_t* d = tmp + 16 * k;
        Xor16(d, t.data() + 16 * (idx - 1), jj);
        Xor16(d, d, ipow);
        Xor16(d, d, l_[idx % 8]);
      }
      Aes4(tmp, tmp, b);
      for (size_t k = 0; k < b; k++) Xor16(acc, acc, tmp + 16 * k);
      i += b;
    }
    // A 40-byte part has blocks 1 and 2 above and its last 8 bytes here, padded and hashed under
    // number 0, which no full block uses.
    if (rest) {
      Pad(t.data() + 16 * full, rest, blk);
      E(j, 0, blk, e);
      Xor16(acc, acc, e);
    }
  }
  std::memcpy(delta, acc, 16);
}

void AezKey::Prf(const uint8_t delta[16], Bytes out) const {
  uint8_t blk[16], ctr[16], e[16];
  // Each block is the ten-round function of delta xor a counter; the last one is cut to fit, so 20
  // bytes take 16 from block 0 and 4 from block 1. An empty out writes nothing.
  for (uint64_t i = 0; i * 16 < out.size(); i++) {
    Counter(i, ctr);
    Xor16(blk, delta, ctr);
    EMinus(3, blk, e);
    const size_t take = std::min<size_t>(16, out.size() - 16 * i);
    std::memcpy(out.data() + 16 * i, e, take);
  }
}

// A balanced Feistel network over bits, for 1 to 31 bytes. Each half has 4n bits, so 3 bytes split
// into two halves of 12 bits. Shorter inputs get more rounds: 24 for one byte, 16 for two, 10 up
// to 15 bytes and 8 from 16 on.
void AezKey::Tiny(const uint8_t delta[16], uint8_t* x, size_t n, bool decipher) const {
  const size_t m = 8 * n, half = m / 2;
  const int rounds = m == 8 ? 24 : m == 16 ? 16 : m < 128 ? 10 : 8;
  const uint64_t jt = m >= 128 ? 6 : 7;
  uint8_t off[16];  // E^{0,jt}: 2I xor jt L
  Xor16(off, i2_, l_[jt]);
  uint8_t off3[16];  // E^{0,3}
  Xor16(off3, i2_, l_[3]);
  // Flips the first bit of s depending on all its other bits. The first bit is forced to 1 in the
  // hashed copy, so the result doesn't depend on it and a second call undoes the first. That is
  // why enciphering does it last and deciphering first.
  auto first_bit_fix = [&](uint8_t* s) {
    uint8_t blk[16] = {}, e[16];
    std::memcpy(blk, s, std::min<size_t>(n, 16));
    blk[0] |= 0x80;
    Xor16(blk, blk, delta);
    Xor16(blk, blk, off3);
    Aes4(blk, e, 1);
    s[0] ^= e[0] & 0x80;
  };
  if (decipher && m < 128) first_bit_fix(x);
  uint8_t l[16], r[16];
  GetBits(x, 0, half, l);
  GetBits(x, half, half, r);
  for (int step = 0; step < rounds; step++) {
    // Deciphering runs the same loop with the round numbers reversed.
    const int i = decipher ? rounds - 1 - step : step;
    uint8_t blk[16], ctr[16], e[16];
    std::memcpy(blk, r, 16);
    // Marks the end of the half with a single 1 bit. At the longest input, 31 bytes, it is bit
    // 124, and the round numbers 0 to 7 then fit in bits 125 to 127 without touching it.
    blk[half / 8] |= uint8_t(0x80 >> (half % 8));
    Counter(uint64_t(i), ctr);
    Xor16(blk, blk, ctr);
    Xor16(blk, blk, delta);
    Xor16(blk, blk, off);
    Aes4(blk, e, 1);
    // Drops the output bits beyond the half, so that r stays zero there for the next round's
    // padding.
    KeepBits(e, half);
    uint8_t nr[16];
    Xor16(nr, l, e);
    std::memcpy(l, r, 16);
    std::memcpy(r, nr, 16);
  }
  // The halves are written back swapped; this is what lets the same loop invert itself when the
  // round order is reversed.
  PutBits(x, 0, half, r);
  PutBits(x, half, half, l);
  if (!decipher && m < 128) first_bit_fix(x);
}

// x holds the whole 32-byte pairs; uv holds d odd bytes followed by the two end blocks, and need
// not lie right after x. For n = 100 there are two pairs, d = 4 and a tail of 36 bytes. Pass 1
// condenses everything into S, pass 2 spreads S over everything.
void AezKey::Core(const uint8_t delta[16], uint8_t* x, uint8_t* uv, size_t n, bool decipher) const {
  const size_t pairs = (n - 32) / 32, d = (n - 32) % 32;
  uint8_t* xx = uv + d;
  uint8_t* xy = xx + 16;
  // The two end blocks use E^{0,1}/E^{-1,1} and E^{0,2}/E^{-1,2}; deciphering
  // swaps them.
  const unsigned a = decipher ? 2 : 1, b = decipher ? 1 : 2;
  uint8_t off_a[16], off_b[16], off4[16], off5[16];
  Xor16(off_a, i2_, l_[a]);
  Xor16(off_b, i2_, l_[b]);
  Xor16(off4, i2_, l_[4]);
  Xor16(off5, i2_, l_[5]);

  // Pass 1: (X_i, X'_i) -> (W_i, X_i) kept in place; sum the new X_i.
  uint8_t sum[16] = {};
  uint8_t t1[16 * kBatch], t2[16 * kBatch], offs[16 * kBatch];
  uint8_t ipow[16];
  std::memcpy(ipow, i_, 16);
  for (size_t i = 1; i <= pairs;) {
    const size_t nb = std::min(kBatch, pairs - i + 1);
    for (size_t k = 0; k < nb; k++) {
      const size_t idx = i + k;
      if (idx % 8 == 1) Double(ipow);
      uint8_t* o = offs + 16 * k;
      Xor16(o, j_, ipow);
      Xor16(o, o, l_[idx % 8]);
      Xor16(t1 + 16 * k, x + 32 * (idx - 1) + 16, o);
    }
    Aes4(t1, t1, nb);
    for (size_t k = 0; k < nb; k++) {
      uint8_t* p = x + 32 * (i + k - 1);
      Xor16(p, p, t1 + 16 * k);  // W_i
      Xor16(t2 + 16 * k, p, i_);
    }
    Aes4(t2, t2, nb);
    for (size_t k = 0; k < nb; k++) {
      uint8_t* p = x + 32 * (i + k - 1) + 16;
      Xor16(p, p, t2 + 16 * k);  // X_i
      Xor16(sum, sum, p);
    }
    i += nb;
  }
  uint8_t blk[16], e[16];
  // Odd bytes count as up to two blocks: below 16 one padded block under number 4, otherwise a
  // full block under 4 and a padded one under 5. With d = 16 the second is pure padding.
  if (d > 0 && d < 16) {
    Pad(uv, d, blk);
    Xor16(blk, blk, off4);
    Aes4(blk, e, 1);
    Xor16(sum, sum, e);
  } else if (d >= 16) {
    Xor16(blk, uv, off4);
    Aes4(blk, e, 1);
    Xor16(sum, sum, e);
    Pad(uv + 16, d - 16, blk);
    Xor16(blk, blk, off5);
    Aes4(blk, e, 1);
    Xor16(sum, sum, e);
  }
  uint8_t sx[16], sy[16], s[16];
  Xor16(blk, xy, off_a);
  Aes4(blk, e, 1);
  Xor16(sx, xx, delta);
  Xor16(sx, sx, sum);
  Xor16(sx, sx, e);
  EMinus(a, sx, e);
  Xor16(sy, xy, e);
  // Deciphering arrives at the same two values with sx and sy exchanged, so their xor S is the
  // same in both directions and pass 2 removes the masks it once added.
  Xor16(s, sx, sy);

  // Pass 2: Y_i = W_i ^ S', Z_i = X_i ^ S' with S' = E^{2,i}(S);
  // C'_i = Y_i ^ E^{0,0}(Z_i), C_i = Z_i ^ E^{1,i}(C'_i); sum the Y_i.
  std::memset(sum, 0, 16);
  std::memcpy(ipow, i_, 16);
  for (size_t i = 1; i <= pairs;) {
    const size_t nb = std::min(kBatch, pairs - i + 1);
    for (size_t k = 0; k < nb; k++) {
      const size_t idx = i + k;
      if (idx % 8 == 1) Double(ipow);
      uint8_t* o = offs + 16 * k;
      Xor16(o, ipow, l_[idx % 8]);
      Xor16(t1 + 16 * k, o, j2_);
      Xor16(t1 + 16 * k, t1 + 16 * k, s);
      Xor16(o, o, j_);  // the E^{1,i} offset
    }
    Aes4(t1, t1, nb);  // S'
    for (size_t k = 0; k < nb; k++) {
      uint8_t* p = x + 32 * (i + k - 1);
      Xor16(p, p, t1 + 16 * k);            // Y_i
      Xor16(p + 16, p + 16, t1 + 16 * k);  // Z_i
      Xor16(sum, sum, p);
      Xor16(t2 + 16 * k, p + 16, i_);
    }
    Aes4(t2, t2, nb);
    for (size_t k = 0; k < nb; k++) {
      uint8_t* p = x + 32 * (i + k - 1);
      Xor16(t2 + 16 * k, t2 + 16 * k, p);  // C'_i
      Xor16(t1 + 16 * k, t2 + 16 * k, offs + 16 * k);
    }
    Aes4(t1, t1, nb);
    for (size_t k = 0; k < nb; k++) {
      uint8_t* p = x + 32 * (i + k - 1);
      // Z_i is still in the second half here, so C_i has to be stored before C'_i overwrites it.
      Xor16(p, p + 16, t1 + 16 * k);  // C_i
      std::memcpy(p + 16, t2 + 16 * k, 16);
    }
    i += nb;
  }
  if (d > 0) {
    EMinus(4, s, e);
    // The odd bytes are masked with a stream made from S. The sum below then reads them after
    // masking, just as pass 1 read them before, which keeps the two directions symmetric.
    XorBytes(uv, uv, e, std::min<size_t>(d, 16));
    if (d < 16) {
      Pad(uv, d, blk);
      Xor16(blk, blk, off4);
      Aes4(blk, e, 1);
      Xor16(sum, sum, e);
    } else {
      EMinus(5, s, e);
      XorBytes(uv + 16, uv + 16, e, d - 16);
      Xor16(blk, uv, off4);
      Aes4(blk, e, 1);
      Xor16(sum, sum, e);
      Pad(uv + 16, d - 16, blk);
      Xor16(blk, blk, off5);
      Aes4(blk, e, 1);
      Xor16(sum, sum, e);
    }
  }
  uint8_t cy[16];
  // Mirrors the opening steps with the other pair of offsets: sy is mixed into sx to give the last
  // block, which together with delta and the second sum then masks sy.
  EMinus(b, sy, e);
  Xor16(cy, sx, e);
  Xor16(blk, cy, off_b);
  Aes4(blk, e, 1);
  Xor16(xx, sy, delta);
  Xor16(xx, xx, sum);
  Xor16(xx, xx, e);
  std::memcpy(xy, cy, 16);
}

void AezKey::Encipher(const uint8_t delta[16], uint8_t* x, size_t n) const {
  // The tail starts after the whole pairs, so it is 32 to 63 bytes long: for n = 100 it begins at
  // byte 64.
  if (n < 32)
    Tiny(delta, x, n, false);
  else
    Core(delta, x, x + (n - 32) / 32 * 32, n, false);
}

void AezKey::Decipher(const uint8_t delta[16], uint8_t* x, size_t n) const {
  if (n < 32)
    Tiny(delta, x, n, true);
  else
    Core(delta, x, x + (n - 32) / 32 * 32, n, true);
}

void AezKey::DecipherSplit(const uint8_t delta[16], uint8_t* pairs, uint8_t* tail, size_t n) const {
  Core(delta, pairs, tail, n, true);
}

}  // namespace xdetail

namespace {

using namespace xdetail;

// Puts the nonce in front of the associated data and hashes the list. Up to seven strings fit the
// array; only longer lists allocate. The span refers to parts or many, so both must live until
// Hash returns.
void Delta(const AezKey& k, ConstBytes nonce, std::span<const ConstBytes> ad, size_t tau, uint8_t delta[16]) {
  ConstBytes parts[8];
  std::vector<ConstBytes> many;
  std::span<const ConstBytes> all;
  if (ad.size() + 1 <= std::size(parts)) {
    parts[0] = nonce;
    std::copy(ad.begin(), ad.end(), parts + 1);
    all = std::span<const ConstBytes>(parts, ad.size() + 1);
  } else {
    many.push_back(nonce);
    many.insert(many.end(), ad.begin(), ad.end());
    all = many;
  }
  // Callers count tau in bytes, the hash takes bits.
  k.Hash(uint64_t(tau) * 8, all, delta);
}

void Encrypt(const AezKey& k, ConstBytes nonce, std::span<const ConstBytes> ad, size_t tau, ConstBytes in,
             Bytes out) {
  uint8_t delta[16];
  // Computed before out is written, so the nonce and associated data are read while still intact.
  Delta(k, nonce, ad, tau, delta);
  if (in.empty()) {
    k.Prf(delta, out.first(tau));
    return;
  }
  // The message has to be moved before the zeros are written, since out may overlap in.
  if (out.data() != in.data()) std::memmove(out.data(), in.data(), in.size());
  std::memset(out.data() + in.size(), 0, tau);
  k.Encipher(delta, out.data(), in.size() + tau);
}

bool Decrypt(const AezKey& k, ConstBytes nonce, std::span<const ConstBytes> ad, size_t tau, ConstBytes in,
             Bytes out) {
  // Must come first, or n - tau below would wrap around.
  if (in.size() < tau) return false;
  uint8_t delta[16];
  Delta(k, nonce, ad, tau, delta);
  const size_t n = in.size(), mlen = n - tau;
  // Counterpart of the empty-message case in Encrypt: the whole input is the tag, so it is
  // recomputed and compared, and out is not touched.
  if (mlen == 0) {
    uint8_t want[64];
    std::vector<uint8_t> big;
    uint8_t* w = want;
    if (tau > sizeof want) {
      big.resize(tau);
      w = big.data();
    }
    k.Prf(delta, Bytes(w, tau));
    return TagEqual(w, in.data(), tau);
  }
  // Decipher without a copy of the whole string: short strings on the
  // stack; long ones keep their pairs of blocks in out and their last 32 to
  // 63 bytes (where the tau zero bytes land) on the stack.
  uint8_t z = 0;
  if (n < 32) {
    uint8_t x[32];
    std::memcpy(x, in.data(), n);
    k.Decipher(delta, x, n);
    for (size_t i = mlen; i < n; i++) z |= x[i];
    std::memcpy(out.data(), x, mlen);
    Wipe(x, sizeof x);
  } else if (const size_t lead = (n - 32) / 32 * 32, tail_len = n - lead; tau <= tail_len) {
    // With n = 100 and tau = 16, lead is 64 and the tail 36 bytes, of which 20 are message. As tau
    // fits in the tail, lead never exceeds the message length, so out has room for all the pairs.
    uint8_t tail[64];
    std::memcpy(tail, in.data() + lead, tail_len);
    if (out.data() != in.data()) std::memmove(out.data(), in.data(), lead);
    k.DecipherSplit(delta, out.data(), tail, n);
    for (size_t i = tail_len - tau; i < tail_len; i++) z |= tail[i];
    std::memcpy(out.data() + lead, tail, tail_len - tau);
    Wipe(tail, sizeof tail);
  } else {
    // A tag longer than the tail (not used by the AEAD): a scratch copy.
    std::vector<uint8_t> big(in.begin(), in.end());
    k.Decipher(delta, big.data(), n);
    for (size_t i = mlen; i < n; i++) z |= big[i];
    std::memcpy(out.data(), big.data(), mlen);
    Wipe(big.data(), big.size());
  }
  // Authentic input deciphers to tau zero bytes at the end. z gathers all of them without stopping
  // early, and on failure the unverified plaintext is erased from out.
  const bool ok = z == 0;
  if (!ok) Wipe(out.data(), mlen);
  return ok;
}

// Adapts the functions above to the Aead interface with a fixed 16-byte tag. The key is expanded
// once, and Seal and Open only read it.
class Aez final : public Aead {
 public:
  // Takes 48 bytes from key without looking at its size; NewAez checks that beforehand.
  Aez(ConstBytes key, size_t nonce_size)
      : key_(std::span<const uint8_t, 48>(key.data(), 48)), nonce_size_(nonce_size) {}
  size_t KeySize() const override { return 48; }
  size_t NonceSize() const override { return nonce_size_; }
  size_t Overhead() const override { return kTau; }

  // Empty associated data is left out of the tweak (as a nil one is by the
  // usual AEAD wrappers), so peers that pass none agree with us.
  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    Encrypt(key_, nonce, AdParts(ad), kTau, in, out);
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    // Reports the same error as a failed size check, so the caller can't tell the two apart.
    if (!Decrypt(key_, nonce, AdParts(ad), kTau, in, out)) return Fail(ErrOpen());
    return {};
  }

 private:
  static constexpr size_t kTau = 16;
  // The span points at the caller's ad itself, so ad must be taken by reference; a by-value
  // parameter would be gone on return.
  static std::span<const ConstBytes> AdParts(const ConstBytes& ad) {
    return ad.empty() ? std::span<const ConstBytes>() : std::span<const ConstBytes>(&ad, 1);
  }

  AezKey key_;
  size_t nonce_size_;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewAez(ConstBytes key, size_t nonce_size) {
  if (key.size() != 48) return Fail(Errorf("aez: invalid key size {}", key.size()));
  if (nonce_size < 1 || nonce_size > 16) return Fail(Errorf("aez: invalid nonce size {}", nonce_size));
  return std::unique_ptr<Aead>(new Aez(key, nonce_size));
}

void AezEncrypt(std::span<const uint8_t, 48> key, ConstBytes nonce, std::span<const ConstBytes> ad, size_t tau,
                ConstBytes in, Bytes out) {
  // A wrong output size is treated as a programming error here, while AezDecrypt answers false, as
  // it does for a forged input.
  if (out.size() != in.size() + tau) Misuse("aez: output size must be input size + tau");
  AezKey k(key);
  Encrypt(k, nonce, ad, tau, in, out);
}

bool AezDecrypt(std::span<const uint8_t, 48> key, ConstBytes nonce, std::span<const ConstBytes> ad, size_t tau,
                ConstBytes in, Bytes out) {
  // The first test guards the subtraction in the second against wrapping.
  if (in.size() < tau || out.size() != in.size() - tau) return false;
  AezKey k(key);
  return Decrypt(k, nonce, ad, tau, in, out);
}

}  // namespace zarvo::crypto::extra
