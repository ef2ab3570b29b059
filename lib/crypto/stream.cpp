/*
 * Wraps OpenSSL's EVP ciphers as streams that keep their position between calls. The three
 * factories differ in the cipher picked by key length and in the direction flag; Make does the
 * shared checks and setup, and XorKeyStream then runs data through the one context.
 */
#include "lib/crypto/stream.h"

#include "lib/crypto/aead_util.h"
#include "lib/crypto/evp_aes.h"

namespace zarvo::crypto {
namespace {

class EvpStream final : public Stream {
 public:
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }

  static Result<std::unique_ptr<Stream>> Make(Result<const EVP_CIPHER*> cipher, ConstBytes key, ConstBytes iv,
                                              bool enc) {
    if (!cipher) return Fail(cipher.error());
    // EVP takes the IV as a bare pointer without a length, so a shorter span has to be refused
    // before the call.
    if (iv.size() != 16) return Fail(Error("cipher: IV length must equal block size"));
    // Owned from here on, so a failed setup frees the context too.
    auto s = std::unique_ptr<EvpStream>(new EvpStream());
    if (!s->ctx_ || EVP_CipherInit_ex(s->ctx_, *cipher, nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1)
      return Fail(Error("crypto: cannot set up cipher context"));
    return std::unique_ptr<Stream>(std::move(s));
  }

  void XorKeyStream(Bytes out, ConstBytes in) override {
    if (out.size() != in.size()) detail::Misuse("XorKeyStream: output and input sizes differ");
    // EVP takes an int length: long inputs go in slices.
    constexpr size_t kSlice = size_t{1} << 30;
    for (size_t off = 0; off < in.size(); off += kSlice) {
      const int n = static_cast<int>(std::min(kSlice, in.size() - off));
      int got = 0;
      // A streaming mode returns as many bytes as it takes, so a different count means the
      // position is lost.
      if (EVP_CipherUpdate(ctx_, out.data() + off, &got, in.data() + off, n) != 1 || got != n)
        detail::Misuse("XorKeyStream: cipher update failed");
    }
  }

 private:
  EvpStream() : ctx_(EVP_CIPHER_CTX_new()) {}
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

Result<std::unique_ptr<Stream>> NewAesCtr(ConstBytes key, ConstBytes iv) {
  return EvpStream::Make(detail::AesByKey(key.size(), EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr), key,
                         iv, true);
}

Result<std::unique_ptr<Stream>> NewAesCfbEncrypter(ConstBytes key, ConstBytes iv) {
  return EvpStream::Make(
      detail::AesByKey(key.size(), EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128), key, iv,
      true);
}

Result<std::unique_ptr<Stream>> NewAesCfbDecrypter(ConstBytes key, ConstBytes iv) {
  // CFB uses the block cipher forwards both ways; the flag decides whether output or input is fed
  // back.
  return EvpStream::Make(
      detail::AesByKey(key.size(), EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128), key, iv,
      false);
}

}  // namespace zarvo::crypto
