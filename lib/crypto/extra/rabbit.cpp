// Rabbit (RFC 4503) and the Rabbit-Poly1305 AEAD.
#include <fmt/format.h>

#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra {
namespace {

using namespace xdetail;

// n has to stay between 1 and 31, as a shift by 32 is undefined.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Squares into 64 bits and xors the two halves: u = 0x10000 gives 2^32, so low half 0, high half
// 1, result 1. Widening before the multiply keeps the high half.
inline uint32_t G(uint32_t u) {
  const uint64_t sq = uint64_t{u} * u;
  return uint32_t(sq) ^ uint32_t(sq >> 32);
}

struct State {
  uint32_t x[8], c[8], carry;
};

void NextState(State& s) {
  static constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                                     0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};
  uint32_t carry = s.carry;
  for (int i = 0; i < 8; i++) {
    // Two 32-bit words plus a carry reach at most 2^33 - 1, so the carry out is 0 or 1. The one
    // leaving c[7] is kept for c[0] of the next step.
    const uint64_t t = uint64_t{s.c[i]} + kA[i] + carry;
    s.c[i] = uint32_t(t);
    carry = uint32_t(t >> 32);
  }
  s.carry = carry;
  uint32_t g[8];
  // All eight g values come from the old x and the new counters, before any x word is overwritten.
  for (int i = 0; i < 8; i++) g[i] = G(s.x[i] + s.c[i]);
  s.x[0] = g[0] + Rotl(g[7], 16) + Rotl(g[6], 16);
  s.x[1] = g[1] + Rotl(g[0], 8) + g[7];
  s.x[2] = g[2] + Rotl(g[1], 16) + Rotl(g[0], 16);
  s.x[3] = g[3] + Rotl(g[2], 8) + g[1];
  s.x[4] = g[4] + Rotl(g[3], 16) + Rotl(g[2], 16);
  s.x[5] = g[5] + Rotl(g[4], 8) + g[3];
  s.x[6] = g[6] + Rotl(g[5], 16) + Rotl(g[4], 16);
  s.x[7] = g[7] + Rotl(g[6], 8) + g[5];
}

}  // namespace

Rabbit::Rabbit(std::span<const uint8_t, 16> key, ConstBytes iv) {
  const uint32_t k0 = Load32Le(&key[0]), k1 = Load32Le(&key[4]), k2 = Load32Le(&key[8]),
                 k3 = Load32Le(&key[12]);
  State s;
  s.x[0] = k0;
  s.x[2] = k1;
  s.x[4] = k2;
  s.x[6] = k3;
  s.x[1] = (k3 << 16) | (k2 >> 16);
  s.x[3] = (k0 << 16) | (k3 >> 16);
  s.x[5] = (k1 << 16) | (k0 >> 16);
  s.x[7] = (k2 << 16) | (k1 >> 16);
  s.c[0] = Rotl(k2, 16);
  s.c[2] = Rotl(k3, 16);
  s.c[4] = Rotl(k0, 16);
  s.c[6] = Rotl(k1, 16);
  s.c[1] = (k0 & 0xFFFF0000) | (k1 & 0xFFFF);
  s.c[3] = (k1 & 0xFFFF0000) | (k2 & 0xFFFF);
  s.c[5] = (k2 & 0xFFFF0000) | (k3 & 0xFFFF);
  s.c[7] = (k3 & 0xFFFF0000) | (k0 & 0xFFFF);
  s.carry = 0;
  for (int i = 0; i < 4; i++) NextState(s);
  // Follows the four key rounds: each counter takes the state word four places on, so c[6] takes
  // x[2].
  for (int i = 0; i < 8; i++) s.c[i] ^= s.x[(i + 4) & 7];
  // An empty IV keeps the key-only state. IV bytes 00 to 07 give i0 = 0x03020100, i2 = 0x07060504,
  // i1 = 0x07060302 and i3 = 0x05040100.
  if (iv.size() == 8) {
    const uint32_t i0 = Load32Le(&iv[0]), i2 = Load32Le(&iv[4]);
    const uint32_t i1 = (i0 >> 16) | (i2 & 0xFFFF0000), i3 = (i2 << 16) | (i0 & 0x0000FFFF);
    const uint32_t m[4] = {i0, i1, i2, i3};
    for (int i = 0; i < 8; i++) s.c[i] ^= m[i & 3];
    for (int i = 0; i < 4; i++) NextState(s);
  } else if (!iv.empty()) {
    Misuse("rabbit: IV must be 8 bytes");
  }
  std::memcpy(x_, s.x, sizeof x_);
  std::memcpy(c_, s.c, sizeof c_);
  carry_ = s.carry;
  Wipe(&s, sizeof s);
}

Rabbit::~Rabbit() { Wipe(this, sizeof(*this)); }

// Steps the state, then fills ks_ from the new x words; used_ = 0 marks all sixteen bytes as
// unread.
void Rabbit::Next() {
  State s;
  std::memcpy(s.x, x_, sizeof x_);
  std::memcpy(s.c, c_, sizeof c_);
  s.carry = carry_;
  NextState(s);
  std::memcpy(x_, s.x, sizeof x_);
  std::memcpy(c_, s.c, sizeof c_);
  carry_ = s.carry;
  Store32Le(ks_, s.x[0] ^ (s.x[5] >> 16) ^ (s.x[3] << 16));
  Store32Le(ks_ + 4, s.x[2] ^ (s.x[7] >> 16) ^ (s.x[5] << 16));
  Store32Le(ks_ + 8, s.x[4] ^ (s.x[1] >> 16) ^ (s.x[7] << 16));
  Store32Le(ks_ + 12, s.x[6] ^ (s.x[3] >> 16) ^ (s.x[1] << 16));
  used_ = 0;
}

// Bytes left in ks_ carry over between calls, so the cutting of a stream does not matter: 5 bytes
// and then 17 take 5, the 11 left, and 6 of a fresh block.
void Rabbit::XorKeyStream(uint8_t* out, const uint8_t* in, size_t n) {
  while (n) {
    if (used_ == 16) Next();
    size_t take = 16 - used_;
    if (take > n) take = n;
    XorBytes(out, in, ks_ + used_, take);
    used_ += take;
    out += take;
    in += take;
    n -= take;
  }
}

namespace {

// The first 32 keystream bytes, got by encrypting zeros, become the one-time Poly1305 key; the
// data uses the stream from byte 32 on. A nonce used twice under one key repeats both, so callers
// must keep nonces unique.
class RabbitPoly1305 final : public Aead {
 public:
  // Reads 16 bytes whatever the span holds; NewRabbitPoly1305 checks the size first.
  explicit RabbitPoly1305(ConstBytes key) { std::memcpy(key_, key.data(), 16); }
  ~RabbitPoly1305() override { Wipe(key_, sizeof key_); }
  size_t KeySize() const override { return 16; }
  size_t NonceSize() const override { return 8; }
  size_t Overhead() const override { return 16; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    Rabbit r(std::span<const uint8_t, 16>(key_, 16), nonce);
    uint8_t poly_key[32] = {};
    r.XorKeyStream(poly_key, poly_key, 32);
    Poly1305 mac(poly_key);
    Wipe(poly_key, sizeof poly_key);
    r.XorKeyStream(out.data(), in.data(), in.size());
    Auth(mac, ad, ConstBytes(out.data(), in.size()), out.data() + in.size());
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t n = in.size() - 16;
    Rabbit r(std::span<const uint8_t, 16>(key_, 16), nonce);
    uint8_t poly_key[32] = {};
    r.XorKeyStream(poly_key, poly_key, 32);
    Poly1305 mac(poly_key);
    Wipe(poly_key, sizeof poly_key);
    uint8_t tag[16];
    Auth(mac, ad, in.first(n), tag);
    // Compared before anything is decrypted, so a refused message leaves zeros in out and no
    // plaintext.
    if (!TagEqual(tag, in.data() + n, 16)) {
      Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    r.XorKeyStream(out.data(), in.data(), n);
    return {};
  }

 private:
  // The closing lengths tell real zero bytes from padding. 5 bytes of ad and 20 of ciphertext feed
  // 16 + 32 + 16 = 64 bytes to the MAC.
  static void Auth(Poly1305& mac, ConstBytes ad, ConstBytes ct, uint8_t tag[16]) {
    mac.Update(ad.data(), ad.size());
    mac.Pad16();
    mac.Update(ct.data(), ct.size());
    mac.Pad16();
    uint8_t lens[16];
    Store64Le(lens, ad.size());
    Store64Le(lens + 8, ct.size());
    mac.Update(lens, 16);
    mac.Final(tag);
  }

  uint8_t key_[16];
};

}  // namespace

Result<std::unique_ptr<Aead>> NewRabbitPoly1305(ConstBytes key) {
  if (key.size() != 16) return Fail(Errorf("rabbit: invalid key size {}", key.size()));
  return std::unique_ptr<Aead>(new RabbitPoly1305(key));
}

}  // namespace zarvo::crypto::extra
