// XChaCha-Poly1305 with a reduced round count: the extended-nonce
// construction (HChaCha subkey from the first 16 nonce bytes, then the
// RFC 8439 AEAD with four zero bytes and the last 8 nonce bytes as nonce),
// with the same number of ChaCha rounds in HChaCha and in the AEAD.
#include <cstring>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/chacha.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

class XChaChaPoly final : public crypto::Aead {
 public:
  XChaChaPoly(ConstBytes key, int rounds) : rounds_(rounds) { std::memcpy(key_, key.data(), sizeof key_); }
  ~XChaChaPoly() override { crypto::detail::Wipe(key_, sizeof key_); }

  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 24; }
  size_t Overhead() const override { return kTagSize; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    uint8_t inner_nonce[12];
    auto inner = Inner(nonce, inner_nonce);
    inner->Seal(out, inner_nonce, in, ad);
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    uint8_t inner_nonce[12];
    auto inner = Inner(nonce, inner_nonce);
    return inner->Open(out, inner_nonce, in, ad);
  }

 private:
  std::unique_ptr<crypto::Aead> Inner(ConstBytes nonce, uint8_t inner_nonce[12]) const {
    if (nonce.size() != 24) crypto::detail::Misuse("xchacha: bad nonce length");
    uint8_t sub[32];
    HChaCha(key_, nonce.data(), rounds_, sub);
    std::memset(inner_nonce, 0, 4);
    std::memcpy(inner_nonce + 4, nonce.data() + 16, 8);
    auto a = rounds_ == 20 ? crypto::NewChaCha20Poly1305(sub) : crypto::NewChaCha8Poly1305(sub);
    crypto::detail::Wipe(sub, sizeof sub);
    if (!a) crypto::detail::Misuse("xchacha: inner aead unavailable");
    return std::move(*a);
  }

  uint8_t key_[32];
  int rounds_;
};

}  // namespace

void HChaCha(const uint8_t key[32], const uint8_t in[16], int rounds, uint8_t out[32]) {
  // One keystream block is the permuted state plus the input state; HChaCha
  // keeps words 0-3 and 12-15 of the permuted state alone.
  uint32_t st[16];
  for (int i = 0; i < 4; ++i) st[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) st[4 + i] = crypto::detail::Load32Le(key + 4 * i);
  for (int i = 0; i < 4; ++i) st[12 + i] = crypto::detail::Load32Le(in + 4 * i);
  uint32_t work[16];
  std::memcpy(work, st, sizeof st);
  uint8_t block[64];
  crypto::detail::ChaChaXorBlocks(work, block, nullptr, 1, rounds);
  for (int i = 0; i < 4; ++i) {
    crypto::detail::Store32Le(out + 4 * i, crypto::detail::Load32Le(block + 4 * i) - st[i]);
    crypto::detail::Store32Le(out + 16 + 4 * i, crypto::detail::Load32Le(block + 48 + 4 * i) - st[12 + i]);
  }
  crypto::detail::Wipe(block, sizeof block);
  crypto::detail::Wipe(st, sizeof st);
  crypto::detail::Wipe(work, sizeof work);
}

Result<std::unique_ptr<crypto::Aead>> NewXChaChaPoly(ConstBytes key, int rounds) {
  if (key.size() != 32) return Fail(Error("xchacha8poly1305: bad key length"));
  if (rounds != 8 && rounds != 20) return Fail(Error("xchacha: unsupported round count"));
  return std::unique_ptr<crypto::Aead>(new XChaChaPoly(key, rounds));
}

Result<std::unique_ptr<crypto::Aead>> NewXChaCha8Poly1305(ConstBytes key) { return NewXChaChaPoly(key, 8); }

}  // namespace zarvo::shadowsocks
