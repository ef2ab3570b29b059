// The LEA block cipher and LEA-GCM. LEA is add-rotate-xor only, so it runs in
// constant time without tables; GHASH is the table-free one of util.cpp.
#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra {
namespace {

using namespace xdetail;

// The amount is reduced modulo 32, as the key schedule passes up to 31 + 5 = 36, which rotates by
// 4. Zero is handled apart because a shift by 32 is undefined.
inline uint32_t Rotl(uint32_t x, unsigned n) {
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t Rotr(uint32_t x, unsigned n) { return Rotl(x, 32 - (n & 31)); }

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

}  // namespace

// Expands the key into six words per round: 24, 28 or 32 rounds for 16, 24 or 32 bytes, using the
// first four, six or eight constants in turn. The state t carries over from round to round, so the
// rounds must be generated in order.
Lea::Lea(ConstBytes key) {
  uint32_t t[8];
  const size_t nk = key.size() / 4;
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) Misuse("lea: invalid key size");
  for (size_t i = 0; i < nk; i++) t[i] = Load32Le(key.data() + 4 * i);
  if (nk == 4) {
    rounds_ = 24;
    for (unsigned i = 0; i < 24; i++) {
      const uint32_t d = kDelta[i % 4];
      t[0] = Rotl(t[0] + Rotl(d, i), 1);
      t[1] = Rotl(t[1] + Rotl(d, i + 1), 3);
      t[2] = Rotl(t[2] + Rotl(d, i + 2), 6);
      t[3] = Rotl(t[3] + Rotl(d, i + 3), 11);
      // Only four words are updated per round, so t[1] fills every second place of the six.
      const uint32_t rk[6] = {t[0], t[1], t[2], t[1], t[3], t[1]};
      std::memcpy(rk_[i], rk, sizeof rk);
    }
  } else if (nk == 6) {
    rounds_ = 28;
    static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
    for (unsigned i = 0; i < 28; i++) {
      const uint32_t d = kDelta[i % 6];
      for (unsigned j = 0; j < 6; j++) {
        t[j] = Rotl(t[j] + Rotl(d, i + j), kRot[j]);
        rk_[i][j] = t[j];
      }
    }
  } else {
    rounds_ = 32;
    static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
    for (unsigned i = 0; i < 32; i++) {
      const uint32_t d = kDelta[i % 8];
      for (unsigned j = 0; j < 6; j++) {
        // Six of the eight words are updated per round, the window moving on by six: round 0 takes
        // words 0 to 5, round 1 words 6, 7, 0, 1, 2, 3. The reference writes back into t, where
        // later rounds pick the value up.
        uint32_t& w = t[(6 * i + j) % 8];
        w = Rotl(w + Rotl(d, i + j), kRot[j]);
        rk_[i][j] = w;
      }
    }
  }
  Wipe(t, sizeof t);
}

Lea::~Lea() { Wipe(rk_, sizeof rk_); }

// All input words are loaded before anything is stored, so in and out may be the same block.
void Lea::EncryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  uint32_t x0 = Load32Le(in), x1 = Load32Le(in + 4), x2 = Load32Le(in + 8), x3 = Load32Le(in + 12);
  for (int i = 0; i < rounds_; i++) {
    const uint32_t* k = rk_[i];
    const uint32_t n0 = Rotl((x0 ^ k[0]) + (x1 ^ k[1]), 9);
    const uint32_t n1 = Rotr((x1 ^ k[2]) + (x2 ^ k[3]), 5);
    const uint32_t n2 = Rotr((x2 ^ k[4]) + (x3 ^ k[5]), 3);
    // The three new words are computed from the old state first, and the old x0 must move to x3
    // before it is replaced.
    x3 = x0;
    x0 = n0;
    x1 = n1;
    x2 = n2;
  }
  Store32Le(out, x0);
  Store32Le(out + 4, x1);
  Store32Le(out + 8, x2);
  Store32Le(out + 12, x3);
}

// Undoes the rounds from the last key to the first. The old x0 survives as y3; with it x1 can be
// solved from y0 by rotating back, subtracting and removing the key, then x2 from x1 and x3 from
// x2, so this order is fixed. LeaGcm doesn't need it, as counter mode only encrypts blocks.
void Lea::DecryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  uint32_t y0 = Load32Le(in), y1 = Load32Le(in + 4), y2 = Load32Le(in + 8), y3 = Load32Le(in + 12);
  for (int i = rounds_ - 1; i >= 0; i--) {
    const uint32_t* k = rk_[i];
    const uint32_t x0 = y3;
    const uint32_t x1 = (Rotr(y0, 9) - (x0 ^ k[0])) ^ k[1];
    const uint32_t x2 = (Rotl(y1, 5) - (x1 ^ k[2])) ^ k[3];
    const uint32_t x3 = (Rotl(y2, 3) - (x2 ^ k[4])) ^ k[5];
    y0 = x0;
    y1 = x1;
    y2 = x2;
    y3 = x3;
  }
  Store32Le(out, y0);
  Store32Le(out + 4, y1);
  Store32Le(out + 8, y2);
  Store32Le(out + 12, y3);
}

namespace {

class LeaGcm final : public Aead {
 public:
  explicit LeaGcm(ConstBytes key) : lea_(key), key_size_(key.size()) {
    uint8_t zero[16] = {};
    // The hash key of GCM is the encryption of the zero block; it depends only on the key, so it
    // is computed once.
    lea_.EncryptBlock(zero, h_);
  }
  ~LeaGcm() override { Wipe(h_, sizeof h_); }
  size_t KeySize() const override { return key_size_; }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    uint8_t ctr[16];
    // Only the nonce part is filled; SetCounter writes the last four bytes before each use of the
    // block.
    std::memcpy(ctr, nonce.data(), 12);
    Ctr(ctr, out.data(), in.data(), in.size());
    // The tag covers the ciphertext, so it can only be computed after Ctr has filled out.
    Tag(ctr, ad, ConstBytes(out.data(), in.size()), out.data() + in.size());
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t n = in.size() - 16;
    uint8_t ctr[16];
    std::memcpy(ctr, nonce.data(), 12);
    uint8_t tag[16];
    // The tag is checked before decrypting, so no plaintext is written for a forged input, and
    // in-place decryption can't overwrite the ciphertext before it is hashed.
    Tag(ctr, ad, in.first(n), tag);
    if (!TagEqual(tag, in.data() + n, 16)) {
      Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    Ctr(ctr, out.data(), in.data(), n);
    return {};
  }

 private:
  static void SetCounter(uint8_t ctr[16], uint32_t v) {
    ctr[12] = uint8_t(v >> 24);
    ctr[13] = uint8_t(v >> 16);
    ctr[14] = uint8_t(v >> 8);
    ctr[15] = uint8_t(v);
  }

  // Counter mode from block 2 (block 1 masks the tag).
  void Ctr(uint8_t ctr[16], uint8_t* out, const uint8_t* in, size_t n) const {
    // A 40-byte message uses counters 2, 3 and 4 and takes 16, 16 and 8 bytes of their keystream.
    // Encryption and decryption are the same operation.
    uint32_t counter = 2;
    uint8_t ks[16];
    while (n) {
      SetCounter(ctr, counter++);
      lea_.EncryptBlock(ctr, ks);
      const size_t take = n < 16 ? n : 16;
      XorBytes(out, in, ks, take);
      out += take;
      in += take;
      n -= take;
    }
    Wipe(ks, sizeof ks);
  }

  void Tag(uint8_t ctr[16], ConstBytes ad, ConstBytes ct, uint8_t tag[16]) const {
    Ghash g(h_);
    // Data and ciphertext are each padded to whole blocks; their true lengths go into Final, which
    // keeps the boundary between them unambiguous.
    g.UpdatePadded(ad.data(), ad.size());
    g.UpdatePadded(ct.data(), ct.size());
    uint8_t s[16], mask[16];
    g.Final(ad.size(), ct.size(), s);
    // Counter 1 is reserved for this mask, so it never shares a block with the keystream, which
    // starts at 2.
    SetCounter(ctr, 1);
    lea_.EncryptBlock(ctr, mask);
    Xor16(tag, s, mask);
  }

  Lea lea_;
  size_t key_size_;
  uint8_t h_[16];
};

}  // namespace

Result<std::unique_ptr<Aead>> NewLeaGcm(ConstBytes key) {
  // Checked here so that a bad size comes back as an error result instead of reaching Misuse in
  // the Lea constructor.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(Errorf("lea: invalid key size {}", key.size()));
  return std::unique_ptr<Aead>(new LeaGcm(key));
}

}  // namespace zarvo::crypto::extra
