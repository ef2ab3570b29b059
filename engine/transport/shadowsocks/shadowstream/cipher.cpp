/*
 * Builds stream ciphers as a stored key plus two functions that make a keystream from key and IV.
 * The constructors at the end check the key where the algorithm needs it and choose the IV size
 * and functions; KeyedCipher then calls one of them per IV. Adapter and Adapt bring library
 * classes behind crypto::Stream, passing a construction error through.
 */
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/rc4.h"

namespace zarvo::shadowstream {
namespace {

using MakeStream = Result<std::unique_ptr<crypto::Stream>> (*)(ConstBytes key, ConstBytes iv);

// The library keystreams that are plain classes, behind crypto::Stream.
template <class S>
class Adapter final : public crypto::Stream {
 public:
  explicit Adapter(S s) : s_(std::move(s)) {}
  void XorKeyStream(Bytes out, ConstBytes in) override { s_.XorKeyStream(out, in); }

 private:
  S s_;
};

template <class S>
Result<std::unique_ptr<crypto::Stream>> Adapt(Result<S> s) {
  if (!s) return Fail(s.error());
  return std::unique_ptr<crypto::Stream>(new Adapter<S>(std::move(*s)));
}

// Holds its own copy of the key, so the caller's bytes need only live until construction ends. An
// instance does not change after that; the running state lives in the streams it makes.
class KeyedCipher final : public Cipher {
 public:
  KeyedCipher(ConstBytes key, size_t iv_size, MakeStream enc, MakeStream dec)
      : key_(key.begin(), key.end()), iv_size_(iv_size), enc_(enc), dec_(dec) {}
  ~KeyedCipher() override { std::fill(key_.begin(), key_.end(), 0); }

  size_t IVSize() const override { return iv_size_; }
  Result<std::unique_ptr<crypto::Stream>> Encrypter(ConstBytes iv) const override { return enc_(key_, iv); }
  Result<std::unique_ptr<crypto::Stream>> Decrypter(ConstBytes iv) const override { return dec_(key_, iv); }

 private:
  std::vector<uint8_t> key_;
  size_t iv_size_;
  MakeStream enc_, dec_;
};

Result<std::unique_ptr<crypto::Stream>> Rc4Md5Stream(ConstBytes key, ConstBytes iv) {
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), iv.begin(), iv.end());
  // The IV enters only through this hash: RC4 gets the 16-byte MD5 of key followed by IV, whatever
  // the key's length.
  auto rc4key = crypto::Hash(crypto::Digest::MD5, material);
  std::fill(material.begin(), material.end(), 0);
  auto s = Adapt(crypto::Rc4::New(rc4key));
  std::fill(rc4key.begin(), rc4key.end(), 0);
  return s;
}

Result<std::unique_ptr<crypto::Stream>> ChaChaStream(ConstBytes key, ConstBytes iv) {
  return Adapt(crypto::ChaChaStream::New(key, iv, 20));
}

Result<CipherPtr> Keyed(ConstBytes key, size_t iv_size, MakeStream enc, MakeStream dec) {
  return std::make_shared<const KeyedCipher>(key, iv_size, enc, dec);
}

Result<CipherPtr> Aes(ConstBytes key, MakeStream enc, MakeStream dec) {
  // The block cipher's own key-size error.
  const std::array<uint8_t, 16> iv{};
  // A trial stream, dropped at once, makes a bad key length fail here rather than at the first
  // Encrypter call; the IV's value plays no part.
  if (auto probe = enc(key, iv); !probe) return Fail(probe.error());
  return Keyed(key, 16, enc, dec);
}

Result<CipherPtr> ChaCha(ConstBytes key, size_t iv_size) {
  if (key.size() != 32) return Fail(NewKeySizeError(32));
  return Keyed(key, iv_size, ChaChaStream, ChaChaStream);
}

}  // namespace

Result<CipherPtr> RC4MD5(ConstBytes key) { return Keyed(key, 16, Rc4Md5Stream, Rc4Md5Stream); }
Result<CipherPtr> AESCTR(ConstBytes key) { return Aes(key, crypto::NewAesCtr, crypto::NewAesCtr); }
Result<CipherPtr> AESCFB(ConstBytes key) {
  // CFB feeds ciphertext back, which is the output when encrypting and the input when decrypting,
  // so it needs two functions where CTR uses one.
  return Aes(key, crypto::NewAesCfbEncrypter, crypto::NewAesCfbDecrypter);
}
Result<CipherPtr> ChaCha20(ConstBytes key) { return ChaCha(key, 8); }
Result<CipherPtr> Chacha20IETF(ConstBytes key) { return ChaCha(key, 12); }
Result<CipherPtr> Xchacha20(ConstBytes key) { return ChaCha(key, 24); }

}  // namespace zarvo::shadowstream
