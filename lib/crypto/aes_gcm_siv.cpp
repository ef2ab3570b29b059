// AES-GCM-SIV (RFC 8452). AES comes from OpenSSL (ECB on blocks we build),
// POLYVAL is ours.
#include <openssl/evp.h>

#include <fmt/core.h>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/polyval.h"

namespace zarvo::crypto {
namespace {

constexpr size_t kSivTag = 16;
constexpr size_t kNonce = 12;
constexpr size_t kCtrBlocks = 128;  // keystream made per OpenSSL call

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// master_ keeps the caller's key for good, while message_ is rekeyed for each nonce by DeriveKeys.
// Seal and Open thus change message_ although they are const, so two threads must not use one
// object at once.
class AesGcmSiv final : public Aead {
 public:
  static Result<std::unique_ptr<Aead>> Make(ConstBytes key) {
    auto a = std::unique_ptr<AesGcmSiv>(new AesGcmSiv(key.size()));
    // Any size but 16 selects AES-256, so the caller must have checked the size.
    a->ecb_ = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    a->master_.reset(EVP_CIPHER_CTX_new());
    a->message_.reset(EVP_CIPHER_CTX_new());
    if (!a->master_ || !a->message_ ||
        EVP_EncryptInit_ex(a->master_.get(), a->ecb_, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(a->master_.get(), 0) != 1 ||
        EVP_EncryptInit_ex(a->message_.get(), a->ecb_, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(a->message_.get(), 0) != 1)
      return Fail(Error("crypto: cannot set up cipher context"));
    return std::unique_ptr<Aead>(std::move(a));
  }

  size_t KeySize() const override { return key_size_; }
  size_t NonceSize() const override { return kNonce; }
  size_t Overhead() const override { return kSivTag; }

  void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    detail::CheckSeal(*this, out, nonce, in);
    uint8_t auth_key[16];
    DeriveKeys(nonce, auth_key);
    uint8_t* tag = out.data() + in.size();
    Tag(auth_key, nonce, in, ad, tag);  // reads in before the in-place encryption below
    // The tag is also the start of the counter block, so it must be made first.
    Ctr(tag, out.data(), in.data(), in.size());
    detail::Wipe(auth_key, sizeof auth_key);
  }

  // The tag covers the plaintext, so decryption comes first and out holds unchecked text until the
  // comparison; a mismatch wipes it.
  Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const override {
    if (!detail::CheckOpen(*this, out, nonce, in)) return Fail(ErrOpen());
    const size_t len = in.size() - kSivTag;
    uint8_t tag[kSivTag];
    std::memcpy(tag, in.data() + len, kSivTag);
    uint8_t auth_key[16];
    DeriveKeys(nonce, auth_key);
    Ctr(tag, out.data(), in.data(), len);
    uint8_t want[kSivTag];
    Tag(auth_key, nonce, ConstBytes(out.data(), len), ad, want);
    detail::Wipe(auth_key, sizeof auth_key);
    if (!detail::TagEqual(want, tag, kSivTag)) {
      detail::Wipe(out.data(), out.size());
      return Fail(ErrOpen());
    }
    return {};
  }

 private:
  explicit AesGcmSiv(size_t key_size) : key_size_(key_size) {}

  void Ecb(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t len) const {
    int n = 0;
    // The length must be whole blocks; a partial one would be held back and show as n below len.
    if (EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1 || static_cast<size_t>(n) != len)
      detail::Misuse("aes-gcm-siv: aes failed");
  }

  // Per-nonce keys: the authentication key is returned, the encryption key
  // goes into the message context.
  void DeriveKeys(ConstBytes nonce, uint8_t auth_key[16]) const {
    // Each encrypted block gives only its first 8 bytes: two blocks make the 16-byte
    // authentication key, the other 2 or 4 the 16- or 32-byte encryption key.
    const size_t blocks = key_size_ == 16 ? 4 : 6;
    uint8_t in[6 * 16], ks[6 * 16];
    for (size_t i = 0; i < blocks; ++i) {
      detail::Store32Le(in + 16 * i, static_cast<uint32_t>(i));
      std::memcpy(in + 16 * i + 4, nonce.data(), kNonce);
    }
    Ecb(master_.get(), ks, in, 16 * blocks);
    uint8_t enc_key[32];
    std::memcpy(auth_key, ks, 8);
    std::memcpy(auth_key + 8, ks + 16, 8);
    for (size_t i = 2; i < blocks; ++i) std::memcpy(enc_key + 8 * (i - 2), ks + 16 * i, 8);
    // A null cipher keeps the one chosen in Make and changes the key alone.
    if (EVP_EncryptInit_ex(message_.get(), nullptr, nullptr, enc_key, nullptr) != 1)
      detail::Misuse("aes-gcm-siv: rekey failed");
    detail::Wipe(ks, sizeof ks);
    detail::Wipe(enc_key, sizeof enc_key);
  }

  // DeriveKeys must have run for this nonce, as the last step encrypts with message_.
  void Tag(const uint8_t auth_key[16], ConstBytes nonce, ConstBytes plain, ConstBytes ad,
           uint8_t tag[16]) const {
    detail::Polyval pv(auth_key);
    pv.UpdatePadded(ad.data(), ad.size());
    pv.UpdatePadded(plain.data(), plain.size());
    uint8_t lens[16];
    // Lengths count in bits: 20 bytes of ad are stored as 160.
    detail::Store64Le(lens, uint64_t{ad.size()} * 8);
    detail::Store64Le(lens + 8, uint64_t{plain.size()} * 8);
    pv.UpdateBlocks(lens, 1);
    uint8_t s[16];
    pv.Sum(s);
    for (size_t i = 0; i < kNonce; ++i) s[i] ^= nonce[i];
    // The top bit is clear here and set in the counter blocks of Ctr, so the two kinds of AES
    // input never coincide.
    s[15] &= 0x7f;
    Ecb(message_.get(), tag, s, 16);
  }

  // Counter mode with a 32-bit little-endian counter in the first word of
  // the block, which wraps without touching the rest.
  void Ctr(const uint8_t tag[16], uint8_t* out, const uint8_t* in, size_t len) const {
    uint8_t ctr[16];
    std::memcpy(ctr, tag, 16);
    ctr[15] |= 0x80;
    uint32_t c = detail::Load32Le(ctr);
    uint8_t ks[kCtrBlocks * 16];
    while (len > 0) {
      // For 2100 bytes the first pass makes 128 blocks and covers 2048; the second makes 4 blocks
      // and uses 52 of their 64 bytes.
      const size_t blocks = std::min(kCtrBlocks, (len + 15) / 16);
      for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(ks + 16 * i, ctr, 16);
        detail::Store32Le(ks + 16 * i, c++);
      }
      Ecb(message_.get(), ks, ks, 16 * blocks);
      const size_t take = std::min(len, 16 * blocks);
      size_t i = 0;
      // Both words are read before out is written, so out may equal in; memcpy allows any
      // alignment. The byte loop takes the last 0 to 7 bytes.
      for (; i + 8 <= take; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
      }
      for (; i < take; ++i) out[i] = in[i] ^ ks[i];
      out += take;
      in += take;
      len -= take;
    }
    detail::Wipe(ks, sizeof ks);
  }

  size_t key_size_;
  const EVP_CIPHER* ecb_ = nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> master_, message_;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewAesGcmSiv(ConstBytes key) {
  // RFC 8452 defines no 24-byte key, so AES-192 is refused here.
  if (key.size() != 16 && key.size() != 32)
    return Fail(Error(fmt::format("aes-gcm-siv: invalid key size {}", key.size())));
  return AesGcmSiv::Make(key);
}

}  // namespace zarvo::crypto
