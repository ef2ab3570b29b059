// The RFC 8439 AEAD construction over our own ChaCha core, for round counts
// OpenSSL does not offer (ChaCha8). Poly1305 comes from OpenSSL (its
// assembly is several times faster than libsodium's on wide vector units).
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/chacha.h"

namespace zarvo::crypto {
namespace {

using detail::Load32Le;

constexpr size_t kPolyTag = 16;

// Each message runs Start, then the cipher and Finish, with Finish first when opening. Start
// rekeys the MAC every time, so no Poly1305 state carries over between messages. Seal and Open are
// const yet still change the context behind mac_, so calls on one object must not overlap.
class ChaChaPoly final : public Aead {
 public:
  // Takes ownership of mac, which the destructor frees. Words 0 to 3 of base_ get the constants
  // and words 4 to 11 the key; words 12 to 15 stay zero, and Start sets them in its own copy.
  ChaChaPoly(ConstBytes key, int rounds, EVP_MAC_CTX* mac) : mac_(mac), rounds_(rounds) {
    static constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 4; ++i) base_[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) base_[4 + i] = Load32Le(key.data() + 4 * i);
  }
  ~ChaChaPoly() override {
    detail::Wipe(base_, sizeof base_);
    EVP_MAC_CTX_free(mac_);
  }

  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return kPolyTag; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    detail::CheckSeal(*this, out, nonce, in);
    uint32_t st[16];
    Start(st, nonce);
    detail::ChaChaXorBlocks(st, out.data(), in.data(), in.size() / 64, rounds_);
    Tail(st, out.data(), in.data(), in.size());
    Finish(ad, ConstBytes(out.data(), in.size()), out.data() + in.size());
    detail::Wipe(st, sizeof st);
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!detail::CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    // This would wrap for input shorter than the tag, so the CheckOpen test has to come first.
    const size_t len = in.size() - kPolyTag;
    uint32_t st[16];
    Start(st, nonce);
    uint8_t tag[kPolyTag];
    // The tag is checked over the ciphertext before anything is decrypted, so a forged message
    // never produces plaintext in out.
    Finish(ad, in.first(len), tag);
    if (!detail::TagEqual(tag, in.data() + len, kPolyTag)) {
      detail::Wipe(st, sizeof st);
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    detail::ChaChaXorBlocks(st, out.data(), in.data(), len / 64, rounds_);
    Tail(st, out.data(), in.data(), len);
    detail::Wipe(st, sizeof st);
    return {};
  }

 private:
  // Block 0 keys Poly1305; the message starts at block 1.
  void Start(uint32_t st[16], ConstBytes nonce) const {
    std::memcpy(st, base_, sizeof base_);
    st[12] = 0;
    for (int i = 0; i < 3; ++i) st[13 + i] = Load32Le(nonce.data() + 4 * i);
    uint8_t block[64];
    detail::ChaChaXorBlocks(st, block, nullptr, 1, rounds_);
    if (EVP_MAC_init(mac_, block, 32, nullptr) != 1) detail::Misuse("poly1305: init failed");
    detail::Wipe(block, sizeof block);
  }

  void Tail(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t len) const {
    // Rounds len down to whole 64-byte blocks. For len = 150, done is 128 and the last 22 bytes
    // are XORed with the first 22 bytes of one more keystream block.
    const size_t done = len & ~size_t{63};
    if (done == len) return;
    uint8_t block[64];
    detail::ChaChaXorBlocks(st, block, nullptr, 1, rounds_);
    for (size_t i = done; i < len; ++i) out[i] = in[i] ^ block[i - done];
    detail::Wipe(block, sizeof block);
  }

  void Finish(ConstBytes ad, ConstBytes ct, uint8_t* tag) const {
    static constexpr uint8_t kZero[16] = {};
    uint8_t lens[16];
    detail::Store64Le(lens, ad.size());
    detail::Store64Le(lens + 8, ct.size());
    size_t n = 0;
    // The order is fixed by the construction: ad, zero padding, ciphertext, zero padding, both
    // lengths. The outer % 16 gives no padding for an exact multiple: 20 bytes get 12 zeros, 32
    // bytes get none.
    if (EVP_MAC_update(mac_, ad.data(), ad.size()) != 1 ||
        EVP_MAC_update(mac_, kZero, (16 - ad.size() % 16) % 16) != 1 ||
        EVP_MAC_update(mac_, ct.data(), ct.size()) != 1 ||
        EVP_MAC_update(mac_, kZero, (16 - ct.size() % 16) % 16) != 1 ||
        EVP_MAC_update(mac_, lens, sizeof lens) != 1 || EVP_MAC_final(mac_, tag, &n, kPolyTag) != 1 || n != kPolyTag)
      detail::Misuse("poly1305: failed");
  }

  uint32_t base_[16] = {};
  EVP_MAC_CTX* mac_;  // rekeyed per message; never shared between threads
  int rounds_;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewChaCha8Poly1305(ConstBytes key) {
  if (key.size() != 32) return Fail(Error("chacha8poly1305: bad key length"));
  // Fetched once and kept for the life of the process; a failed fetch is remembered too, so later
  // calls keep returning the error.
  static EVP_MAC* const poly = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
  EVP_MAC_CTX* mac = poly ? EVP_MAC_CTX_new(poly) : nullptr;
  if (!mac) return Fail(Error("crypto: poly1305 unavailable"));
  return std::unique_ptr<Aead>(new ChaChaPoly(key, 8, mac));
}

}  // namespace zarvo::crypto
