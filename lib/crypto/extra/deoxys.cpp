// Deoxys-II-256-128: the nonce-misuse resistant (SIV-like) mode over the
// tweakable block cipher Deoxys-BC-384. A first pass authenticates the data
// and the message into the tag; a second pass encrypts with the tag as the
// tweak of a counter mode.
#include <algorithm>

#include "lib/crypto/extra/aes_ops.h"
#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra {
namespace {

using namespace xdetail;

constexpr uint8_t kRcon[17] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                               0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// Tweak prefixes (top four bits of the tweak).
constexpr uint8_t kPrefixAd = 0x20, kPrefixAdLast = 0x60, kPrefixMsg = 0x00, kPrefixMsgLast = 0x40,
                  kPrefixTag = 0x10;

constexpr size_t kBatch = 8;

class DeoxysII final : public Aead {
 public:
  explicit DeoxysII(ConstBytes key) : ops_(BestAes()) {
    // Key parts of the subtweakeys: TK3 is the first key half, TK2 the
    // second, each run through its LFSR and the permutation h every round.
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk2, key.data() + 16, 16);
    std::memcpy(tk3, key.data(), 16);
    for (int r = 0; r <= 16; r++) {
      if (r > 0) {
        uint8_t p2[16], p3[16];
        for (int i = 0; i < 16; i++) {
          const uint8_t a = tk2[kDeoxysH[i]], b = tk3[kDeoxysH[i]];
          p2[i] = uint8_t((a << 1) | (((a >> 7) ^ (a >> 5)) & 1));
          p3[i] = uint8_t((b >> 1) | (((b << 7) ^ (b << 1)) & 0x80));
        }
        std::memcpy(tk2, p2, 16);
        std::memcpy(tk3, p3, 16);
      }
      uint8_t* k = ks_ + 16 * r;
      Xor16(k, tk2, tk3);
      const uint8_t rc[8] = {1, 2, 4, 8, kRcon[r], kRcon[r], kRcon[r], kRcon[r]};
      for (int i = 0; i < 8; i++) k[i] ^= rc[i];
    }
    Wipe(tk2, sizeof tk2);
    Wipe(tk3, sizeof tk3);
  }
  ~DeoxysII() override { Wipe(ks_, sizeof ks_); }

  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 15; }
  size_t Overhead() const override { return 16; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    uint8_t tag[16];
    Authenticate(nonce.data(), ad, in, tag);
    Encrypt(nonce.data(), tag, in.data(), out.data(), in.size());
    std::memcpy(out.data() + in.size(), tag, 16);
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t n = in.size() - 16;
    uint8_t tag[16], want[16];
    std::memcpy(tag, in.data() + n, 16);
    Encrypt(nonce.data(), tag, in.data(), out.data(), n);
    Authenticate(nonce.data(), ad, ConstBytes(out.data(), n), want);
    if (!TagEqual(tag, want, 16)) {
      Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  static void SetTweak(uint8_t t[16], uint8_t prefix, uint64_t index) {
    std::memset(t, 0, 8);
    Store64Be(t + 8, index);
    t[0] = prefix;
  }

  // Sums E(prefix || i, block_i) over the blocks of data into acc; a final
  // partial block is padded 10* and takes the last prefix.
  void Absorb(ConstBytes data, uint8_t prefix, uint8_t last_prefix, uint8_t acc[16]) const {
    uint8_t tweaks[16 * kBatch], blocks[16 * kBatch];
    const size_t full = data.size() / 16;
    size_t i = 0;
    while (i < full) {
      const size_t b = std::min(kBatch, full - i);
      for (size_t k = 0; k < b; k++) SetTweak(tweaks + 16 * k, prefix, i + k);
      ops_.deoxys(ks_, tweaks, data.data() + 16 * i, blocks, b);
      for (size_t k = 0; k < b; k++) Xor16(acc, acc, blocks + 16 * k);
      i += b;
    }
    const size_t rest = data.size() % 16;
    if (rest) {
      uint8_t last[16] = {};
      std::memcpy(last, data.data() + 16 * full, rest);
      last[rest] = 0x80;
      SetTweak(tweaks, last_prefix, full);
      ops_.deoxys(ks_, tweaks, last, blocks, 1);
      Xor16(acc, acc, blocks);
    }
  }

  void Authenticate(const uint8_t* nonce, ConstBytes ad, ConstBytes msg, uint8_t tag[16]) const {
    uint8_t acc[16] = {};
    Absorb(ad, kPrefixAd, kPrefixAdLast, acc);
    Absorb(msg, kPrefixMsg, kPrefixMsgLast, acc);
    uint8_t tweak[16];
    tweak[0] = kPrefixTag;
    std::memcpy(tweak + 1, nonce, 15);
    ops_.deoxys(ks_, tweak, acc, tag, 1);
  }

  // out = in xor E(1 || tag[1..] xor j, 0^8 || nonce) for the blocks j.
  void Encrypt(const uint8_t* nonce, const uint8_t tag[16], const uint8_t* in, uint8_t* out, size_t n) const {
    uint8_t tweaks[16 * kBatch], blocks[16 * kBatch], ks[16 * kBatch];
    for (size_t k = 0; k < kBatch; k++) {
      blocks[16 * k] = 0;
      std::memcpy(blocks + 16 * k + 1, nonce, 15);
    }
    uint8_t base[16];
    std::memcpy(base, tag, 16);
    base[0] |= 0x80;
    const uint64_t low = Load64Be(base + 8);
    uint64_t j = 0;
    while (n) {
      const size_t nb = std::min(kBatch, (n + 15) / 16);
      for (size_t k = 0; k < nb; k++) {
        std::memcpy(tweaks + 16 * k, base, 8);
        Store64Be(tweaks + 16 * k + 8, low ^ (j + k));
      }
      ops_.deoxys(ks_, tweaks, blocks, ks, nb);
      const size_t take = std::min(n, 16 * nb);
      XorBytes(out, in, ks, take);
      in += take;
      out += take;
      n -= take;
      j += nb;
    }
    Wipe(ks, sizeof ks);
  }

  const AesOps& ops_;
  uint8_t ks_[17 * 16];
};

}  // namespace

Result<std::unique_ptr<Aead>> NewDeoxysII256(ConstBytes key) {
  if (key.size() != 32) return Fail(Errorf("deoxysii: invalid key size {}", key.size()));
  return std::unique_ptr<Aead>(new DeoxysII(key));
}

}  // namespace zarvo::crypto::extra
