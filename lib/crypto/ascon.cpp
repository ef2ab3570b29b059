// Ascon-128 and Ascon-128a, version 1.2 of the Ascon specification (the
// final-round submission to the NIST lightweight-cryptography process).
#include <cstring>

#include <fmt/core.h>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"

namespace zarvo::crypto {
namespace {

using detail::Load64Be;
using detail::Store64Be;

// n must be 1 to 63, since 0 would shift left by 64 bits, which is undefined.
inline uint64_t Ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

struct State {
  uint64_t x[5];

  // Runs the tail of a 12-round schedule, so shorter runs skip the early constants: 12 rounds
  // start at r = 0 with 0xf0, 8 at r = 4 with 0xb4 and 6 at r = 6 with 0x96.
  void Permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    for (int r = 12 - rounds; r < 12; ++r) {
      x2 ^= static_cast<uint64_t>(((0xfu - r) << 4) | r);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      // All five terms must be taken before the XORs below change any word they read.
      const uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= Ror(x0, 19) ^ Ror(x0, 28);
      x1 ^= Ror(x1, 61) ^ Ror(x1, 39);
      x2 ^= Ror(x2, 1) ^ Ror(x2, 6);
      x3 ^= Ror(x3, 10) ^ Ror(x3, 17);
      x4 ^= Ror(x4, 7) ^ Ror(x4, 41);
    }
    x[0] = x0;
    x[1] = x1;
    x[2] = x2;
    x[3] = x3;
    x[4] = x4;
  }
};

// The 0x80 padding byte at byte position i (big-endian) of a rate word.
inline uint64_t PadBit(size_t i) { return 0x80ull << (56 - 8 * i); }

// Up to 8 bytes as the leading bytes of a big-endian word.
inline uint64_t LoadPartial(const uint8_t* p, size_t n) {
  // The zero fill lets bytes past n leave the state unchanged when the word is XORed in.
  uint8_t b[8] = {};
  if (n) std::memcpy(b, p, n);  // p may be null when n is 0
  return Load64Be(b);
}
inline void StorePartial(uint8_t* p, uint64_t v, size_t n) {
  uint8_t b[8];
  Store64Be(b, v);
  if (n) std::memcpy(p, b, n);
}
// Mask of the bytes that n leading bytes leave uncovered: n = 3 gives 0x000000ffffffffff. Eight or
// more is split off because a shift by 64 is undefined.
inline uint64_t KeepLow(size_t n) { return n == 0 ? ~0ull : (n >= 8 ? 0 : ~0ull >> (8 * n)); }

// Seal and Open share Start and Finish and keep the cipher state in a local, so a call leaves the
// object unchanged.
class Ascon final : public Aead {
 public:
  // rate: 8 (Ascon-128) or 16 (Ascon-128a) bytes.
  Ascon(ConstBytes key, size_t rate) : rate_(rate) {
    // Reads 16 bytes without a check; the factory functions below reject other key sizes first.
    k0_ = Load64Be(key.data());
    k1_ = Load64Be(key.data() + 8);
    iv_ = rate == 8 ? 0x80400c0600000000ull : 0x80800c0800000000ull;
    b_rounds_ = rate == 8 ? 6 : 8;
  }
  ~Ascon() override { detail::Wipe(&k0_, sizeof k0_), detail::Wipe(&k1_, sizeof k1_); }

  size_t KeySize() const override { return 16; }
  size_t NonceSize() const override { return 16; }
  size_t Overhead() const override { return 16; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    detail::CheckSeal(*this, out, nonce, in);
    State s = Start(nonce, ad);
    const uint8_t* p = in.data();
    uint8_t* c = out.data();
    size_t len = in.size();
    // Stops with fewer than rate_ bytes left, so a message that is a multiple of the rate still
    // gets a final block of padding alone.
    for (; len >= rate_; len -= rate_, p += rate_, c += rate_) {
      s.x[0] ^= Load64Be(p);
      Store64Be(c, s.x[0]);
      if (rate_ == 16) {
        s.x[1] ^= Load64Be(p + 8);
        Store64Be(c + 8, s.x[1]);
      }
      s.Permute(b_rounds_);
    }
    // Last (possibly empty) block with its padding.
    if (rate_ == 16 && len >= 8) {
      s.x[0] ^= Load64Be(p);
      Store64Be(c, s.x[0]);
      p += 8, c += 8, len -= 8;
      // With 11 bytes left at rate 16, word 0 takes 8, len drops to 3 and the 0x80 lands in byte 3
      // of word 1.
      s.x[1] ^= LoadPartial(p, len) ^ PadBit(len);
      StorePartial(c, s.x[1], len);
    } else {
      s.x[0] ^= LoadPartial(p, len) ^ PadBit(len);
      StorePartial(c, s.x[0], len);
    }
    Finish(s, out.data() + in.size());
  }

  // Decrypts first and compares the tag last, so out holds unverified plaintext until then; a
  // mismatch wipes it and returns the same error as a failed CheckOpen.
  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!detail::CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    size_t len = in.size() - 16;
    uint8_t got[16];
    std::memcpy(got, in.data() + len, 16);
    State s = Start(nonce, ad);
    const uint8_t* c = in.data();
    uint8_t* p = out.data();
    for (; len >= rate_; len -= rate_, p += rate_, c += rate_) {
      // Held in a local so that the store cannot destroy it when out and in are the same buffer.
      // It then becomes the state word, as Seal's XOR leaves the ciphertext there.
      uint64_t c0 = Load64Be(c);
      Store64Be(p, s.x[0] ^ c0);
      s.x[0] = c0;
      if (rate_ == 16) {
        uint64_t c1 = Load64Be(c + 8);
        Store64Be(p + 8, s.x[1] ^ c1);
        s.x[1] = c1;
      }
      s.Permute(b_rounds_);
    }
    // w is the word in which the message ends and the padding falls.
    uint64_t* w = &s.x[0];
    if (rate_ == 16 && len >= 8) {
      uint64_t c0 = Load64Be(c);
      Store64Be(p, s.x[0] ^ c0);
      s.x[0] = c0;
      p += 8, c += 8, len -= 8;
      w = &s.x[1];
    }
    const uint64_t cw = LoadPartial(c, len);
    StorePartial(p, *w ^ cw, len);
    // The ciphertext bytes replace the rate bytes; the rest keeps the state.
    *w = (*w & KeepLow(len)) ^ cw ^ PadBit(len);
    uint8_t want[16];
    Finish(s, want);
    if (!detail::TagEqual(got, want, 16)) {
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  State Start(ConstBytes nonce, ConstBytes ad) const {
    State s{{iv_, k0_, k1_, Load64Be(nonce.data()), Load64Be(nonce.data() + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty ad adds no block at all, while 8 bytes at rate 8 add a full block and then one of
    // padding alone.
    if (!ad.empty()) {
      const uint8_t* a = ad.data();
      size_t len = ad.size();
      for (; len >= rate_; len -= rate_, a += rate_) {
        s.x[0] ^= Load64Be(a);
        if (rate_ == 16) s.x[1] ^= Load64Be(a + 8);
        s.Permute(b_rounds_);
      }
      if (rate_ == 16 && len >= 8) {
        s.x[0] ^= Load64Be(a);
        s.x[1] ^= LoadPartial(a + 8, len - 8) ^ PadBit(len - 8);
      } else {
        s.x[0] ^= LoadPartial(a, len) ^ PadBit(len);
      }
      s.Permute(b_rounds_);
    }
    // Marks the end of the ad phase, even when ad is empty, so that bytes moved between ad and
    // message give a different state.
    s.x[4] ^= 1;
    return s;
  }

  // The key goes into the two words just past the rate, hence words 1 and 2 or words 2 and 3. The
  // state is used up afterwards.
  void Finish(State& s, uint8_t tag[16]) const {
    if (rate_ == 8) {
      s.x[1] ^= k0_;
      s.x[2] ^= k1_;
    } else {
      s.x[2] ^= k0_;
      s.x[3] ^= k1_;
    }
    s.Permute(12);
    Store64Be(tag, s.x[3] ^ k0_);
    Store64Be(tag + 8, s.x[4] ^ k1_);
  }

  size_t rate_;
  uint64_t iv_, k0_, k1_;
  int b_rounds_;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewAscon128(ConstBytes key) {
  if (key.size() != 16) return Fail(Error(fmt::format("ascon: invalid key size {}", key.size())));
  return std::unique_ptr<Aead>(new Ascon(key, 8));
}

Result<std::unique_ptr<Aead>> NewAscon128a(ConstBytes key) {
  if (key.size() != 16) return Fail(Error(fmt::format("ascon: invalid key size {}", key.size())));
  return std::unique_ptr<Aead>(new Ascon(key, 16));
}

}  // namespace zarvo::crypto
