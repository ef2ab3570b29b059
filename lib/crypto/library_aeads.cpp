// AES-GCM, AES-CCM and ChaCha20-Poly1305 from OpenSSL, XChaCha20-Poly1305
// from libsodium, behind the one Aead interface.
#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/core.h>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/evp_aes.h"

namespace zarvo::crypto {
namespace {

using detail::CheckOpen;
using detail::CheckSeal;

constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

[[noreturn]] void OpenSslFailure(const char* what) { detail::Misuse(what); }

// Ciphers fetched once from the default provider: an EVP_aes_*() handle is
// fetched again by every EVP_CipherInit_ex that sets it, which is most of
// the cost of keying a context. A fetched EVP_CIPHER is immutable and
// reference-counted, so every thread uses it read-only; should the fetch
// fail, the legacy handle stays (and fails where it is used).
const EVP_CIPHER* Fetched(const char* name, const EVP_CIPHER* (*legacy)()) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : legacy();
}
const EVP_CIPHER* Aes128Gcm() {
  static const EVP_CIPHER* const c = Fetched("AES-128-GCM", EVP_aes_128_gcm);
  return c;
}
const EVP_CIPHER* Aes192Gcm() {
  static const EVP_CIPHER* const c = Fetched("AES-192-GCM", EVP_aes_192_gcm);
  return c;
}
const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* const c = Fetched("AES-256-GCM", EVP_aes_256_gcm);
  return c;
}
const EVP_CIPHER* ChaCha20Poly1305() {
  static const EVP_CIPHER* const c = Fetched("ChaCha20-Poly1305", EVP_chacha20_poly1305);
  return c;
}

// One encrypting and one decrypting context, each keyed once, on its first
// use: most objects only ever seal or only ever open (a QUIC or TLS key is
// one direction's), so the other context is never made. Each call only sets
// the nonce, so no key schedule and no allocation happen per message. Seal
// touches only the encrypting context and Open only the decrypting one, so
// one thread may seal while another opens, as before.
class EvpAead final : public Aead {
 public:
  static Result<std::unique_ptr<Aead>> Make(const EVP_CIPHER* cipher, ConstBytes key,
                                            size_t nonce_size = 12) {
    if (!cipher || key.size() > kMaxKey) return Fail(Error("crypto: cannot set up cipher context"));
    return std::unique_ptr<Aead>(new EvpAead(cipher, key, nonce_size));
  }
  ~EvpAead() override { detail::Wipe(key_, sizeof key_); }

  size_t KeySize() const override { return key_size_; }
  size_t NonceSize() const override { return nonce_size_; }
  size_t Overhead() const override { return kTag; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    EVP_CIPHER_CTX* c = Ctx(enc_, true);
    int n = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
      OpenSslFailure("seal: set nonce");
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
      OpenSslFailure("seal: additional data");
    if (!in.empty() && EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
      OpenSslFailure("seal: encrypt");
    if (EVP_EncryptFinal_ex(c, out.data() + in.size(), &n) != 1) OpenSslFailure("seal: final");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + in.size()) != 1)
      OpenSslFailure("seal: tag");
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    EVP_CIPHER_CTX* c = Ctx(dec_, false);
    const size_t len = in.size() - kTag;
    uint8_t tag[kTag];
    std::memcpy(tag, in.data() + len, kTag);  // before an in-place decrypt could touch it
    int n = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
      OpenSslFailure("open: set nonce");
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
      OpenSslFailure("open: additional data");
    if (len != 0 && EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(len)) != 1)
      OpenSslFailure("open: decrypt");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) OpenSslFailure("open: tag");
    if (EVP_DecryptFinal_ex(c, out.data() + len, &n) != 1) {
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  static constexpr size_t kMaxKey = 32;
  EvpAead(const EVP_CIPHER* cipher, ConstBytes key, size_t nonce_size)
      : cipher_(cipher), key_size_(key.size()), nonce_size_(nonce_size) {
    std::memcpy(key_, key.data(), key.size());
  }

  EVP_CIPHER_CTX* Ctx(CtxPtr& slot, bool enc) const {
    if (!slot) {
      slot = Keyed(enc);
      if (!slot) OpenSslFailure("cannot set up cipher context");
    }
    return slot.get();
  }

  CtxPtr Keyed(bool enc) const {
    CtxPtr c(EVP_CIPHER_CTX_new());
    const int e = enc ? 1 : 0;
    const EVP_CIPHER* cipher = cipher_;
    if (!c) return nullptr;
    if (nonce_size_ != 12) {
      // GCM takes other nonce lengths by hashing them into the first
      // counter block (NIST SP 800-38D); the length is set before the key.
      if (EVP_CipherInit_ex(c.get(), cipher, nullptr, nullptr, nullptr, e) != 1 ||
          EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_size_), nullptr) != 1)
        return nullptr;
      cipher = nullptr;
    }
    if (EVP_CipherInit_ex(c.get(), cipher, nullptr, key_, nullptr, e) != 1) return nullptr;
    return c;
  }

  const EVP_CIPHER* cipher_;
  size_t key_size_, nonce_size_;
  uint8_t key_[kMaxKey] = {};
  mutable CtxPtr enc_, dec_;  // made by the first Seal and the first Open
};

// AES-CCM with a 12-byte nonce and a 16-byte tag. CCM needs the message
// length before the data and takes the expected tag before the nonce, so it
// has its own call order; the contexts are still keyed once.
class EvpCcm final : public Aead {
 public:
  static Result<std::unique_ptr<Aead>> Make(const EVP_CIPHER* cipher, ConstBytes key) {
    auto a = std::unique_ptr<EvpCcm>(new EvpCcm(key.size()));
    a->enc_.reset(EVP_CIPHER_CTX_new());
    a->dec_.reset(EVP_CIPHER_CTX_new());
    if (!a->enc_ || !a->dec_ || !Setup(a->enc_.get(), cipher, key, true) || !Setup(a->dec_.get(), cipher, key, false))
      return Fail(Error("crypto: cannot set up cipher context"));
    return std::unique_ptr<Aead>(std::move(a));
  }

  size_t KeySize() const override { return key_size_; }
  size_t NonceSize() const override { return kNonce; }
  size_t Overhead() const override { return kTag; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    EVP_CIPHER_CTX* c = enc_.get();
    int n = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) OpenSslFailure("ccm seal: set nonce");
    if (EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(in.size())) != 1)
      OpenSslFailure("ccm seal: length");
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
      OpenSslFailure("ccm seal: additional data");
    if (EVP_EncryptUpdate(c, out.data(), &n, NonNull(in.data()), static_cast<int>(in.size())) != 1)
      OpenSslFailure("ccm seal: encrypt");
    if (EVP_EncryptFinal_ex(c, out.data() + in.size(), &n) != 1) OpenSslFailure("ccm seal: final");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + in.size()) != 1)
      OpenSslFailure("ccm seal: tag");
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t len = in.size() - kTag;
    if (len == 0) {
      // OpenSSL's CCM decryption checks the tag only in a data step that
      // has data: it would accept any tag on an empty message. The tag of an
      // empty message is recomputed and compared instead.
      uint8_t want[kTag];
      Seal(want, nonce, {}, ad);
      if (!detail::TagEqual(want, in.data(), kTag)) return Fail(ErrOpen());
      return {};
    }
    EVP_CIPHER_CTX* c = dec_.get();
    uint8_t tag[kTag];
    std::memcpy(tag, in.data() + len, kTag);
    int n = 0;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) OpenSslFailure("ccm open: tag");
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) OpenSslFailure("ccm open: set nonce");
    if (EVP_DecryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(len)) != 1) OpenSslFailure("ccm open: length");
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
      OpenSslFailure("ccm open: additional data");
    // The data update checks the tag; CCM has no final step.
    if (EVP_DecryptUpdate(c, out.data(), &n, NonNull(in.data()), static_cast<int>(len)) != 1) {
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  static constexpr size_t kNonce = 12;
  explicit EvpCcm(size_t key_size) : key_size_(key_size) {}
  static bool Setup(EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher, ConstBytes key, bool enc) {
    return EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, kNonce, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr) == 1 &&
           EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, enc ? 1 : 0) == 1;
  }
  // OpenSSL reads a null data pointer as "no data step"; an empty message
  // still needs the step that computes the tag.
  static const uint8_t* NonNull(const uint8_t* p) {
    static const uint8_t kEmpty = 0;
    return p ? p : &kEmpty;
  }
  size_t key_size_;
  CtxPtr enc_, dec_;
};

class XChaCha20Poly1305 final : public Aead {
 public:
  explicit XChaCha20Poly1305(ConstBytes key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~XChaCha20Poly1305() override { detail::Wipe(key_, sizeof key_); }

  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 24; }
  size_t Overhead() const override { return kTag; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    CheckSeal(*this, out, nonce, in);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + in.size(), nullptr,
                                                        in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                                        nonce.data(), key_);
  }

  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t len = in.size() - kTag;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, in.data(), len,
                                                            in.data() + len, ad.data(), ad.size(),
                                                            nonce.data(), key_) != 0) {
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  uint8_t key_[32];
};

}  // namespace

namespace detail {
Result<const EVP_CIPHER*> AesByKey(size_t key_size, const EVP_CIPHER* (*k128)(), const EVP_CIPHER* (*k192)(),
                                   const EVP_CIPHER* (*k256)()) {
  switch (key_size) {
    case 16:
      return k128();
    case 24:
      return k192();
    case 32:
      return k256();
    default:
      return Fail(Error(fmt::format("crypto/aes: invalid key size {}", key_size)));
  }
}
}  // namespace detail

Result<std::unique_ptr<Aead>> NewAesGcm(ConstBytes key) {
  auto c = detail::AesByKey(key.size(), Aes128Gcm, Aes192Gcm, Aes256Gcm);
  if (!c) return Fail(c.error());
  return EvpAead::Make(*c, key);
}

Result<std::unique_ptr<Aead>> NewAesGcmWithNonceSize(ConstBytes key, size_t nonce_size) {
  if (nonce_size == 0 || nonce_size > 1024) return Fail(Error("crypto/cipher: invalid GCM nonce size"));
  auto c = detail::AesByKey(key.size(), Aes128Gcm, Aes192Gcm, Aes256Gcm);
  if (!c) return Fail(c.error());
  return EvpAead::Make(*c, key, nonce_size);
}

Result<std::unique_ptr<Aead>> NewAesCcm(ConstBytes key) {
  auto c = detail::AesByKey(key.size(), EVP_aes_128_ccm, EVP_aes_192_ccm, EVP_aes_256_ccm);
  if (!c) return Fail(c.error());
  return EvpCcm::Make(*c, key);
}

Result<std::unique_ptr<Aead>> NewChaCha20Poly1305(ConstBytes key) {
  if (key.size() != 32) return Fail(Error("chacha20poly1305: bad key length"));
  return EvpAead::Make(ChaCha20Poly1305(), key);
}

Result<std::unique_ptr<Aead>> NewXChaCha20Poly1305(ConstBytes key) {
  if (key.size() != 32) return Fail(Error("chacha20poly1305: bad key length"));
  if (sodium_init() < 0) return Fail(Error("crypto: libsodium failed to initialise"));
  return std::unique_ptr<Aead>(new XChaCha20Poly1305(key));
}

}  // namespace zarvo::crypto
