/*
 * Builds the AEAD method objects from a pre-shared key. The public constructors check the key
 * length through MakeAes or MakeChaCha, then store the key beside a pointer to the function that
 * makes the raw AEAD. Encrypter and Decrypter both run Session, which derives the subkey from key
 * and salt, so two peers agree once the salt has crossed the wire.
 */
#include <vector>

#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"

namespace zarvo::shadowaead {
namespace {

using MakeAead = Result<std::unique_ptr<crypto::Aead>> (*)(ConstBytes key);

// Every AEAD method: the session AEAD is keyed with HKDF-SHA1 of the
// pre-shared key and the salt.
class SubkeyCipher final : public Cipher {
 public:
  SubkeyCipher(ConstBytes psk, MakeAead make) : psk_(psk.begin(), psk.end()), make_(make) {}
  ~SubkeyCipher() override { std::fill(psk_.begin(), psk_.end(), 0); }

  size_t KeySize() const override { return psk_.size(); }
  // 16-, 24- and 32-byte keys get salts of the same length; 16 is the floor.
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }
  Result<std::unique_ptr<crypto::Aead>> Encrypter(ConstBytes salt) const override { return Session(salt); }
  Result<std::unique_ptr<crypto::Aead>> Decrypter(ConstBytes salt) const override { return Session(salt); }

 private:
  Result<std::unique_ptr<crypto::Aead>> Session(ConstBytes salt) const {
    static const std::string_view kInfo = "ss-subkey";
    std::vector<uint8_t> subkey(psk_.size());
    crypto::Hkdf(crypto::Digest::SHA1, psk_, salt,
                 {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()}, subkey);
    // make_ has to be finished with subkey when it returns, since the buffer is zeroed next and
    // freed at the end of this call.
    auto a = make_(subkey);
    std::fill(subkey.begin(), subkey.end(), 0);
    return a;
  }
  std::vector<uint8_t> psk_;
  MakeAead make_;
};

Result<CipherPtr> Make(ConstBytes psk, MakeAead make) {
  return std::make_shared<const SubkeyCipher>(psk, make);
}

Result<CipherPtr> MakeAes(ConstBytes psk, MakeAead make) {
  // The block cipher's own key-size error.
  if (auto probe = crypto::NewAesGcm(psk); !probe) return Fail(probe.error());
  // The GCM probe serves CCM as well, as both take 16-, 24- or 32-byte AES keys. A bad length thus
  // fails here, not at the first session.
  return Make(psk, make);
}

Result<CipherPtr> MakeChaCha(ConstBytes psk, MakeAead make) {
  if (psk.size() != 32) return Fail(NewKeySizeError(32));
  return Make(psk, make);
}

}  // namespace

Result<CipherPtr> AESGCM(ConstBytes psk) { return MakeAes(psk, crypto::NewAesGcm); }
Result<CipherPtr> AESCCM(ConstBytes psk) { return MakeAes(psk, crypto::NewAesCcm); }
Result<CipherPtr> Chacha20Poly1305(ConstBytes psk) { return MakeChaCha(psk, crypto::NewChaCha20Poly1305); }
Result<CipherPtr> XChacha20Poly1305(ConstBytes psk) { return MakeChaCha(psk, crypto::NewXChaCha20Poly1305); }
Result<CipherPtr> Chacha8Poly1305(ConstBytes psk) { return MakeChaCha(psk, crypto::NewChaCha8Poly1305); }
Result<CipherPtr> XChacha8Poly1305(ConstBytes psk) { return MakeChaCha(psk, crypto::NewXChaCha20Poly1305); }

}  // namespace zarvo::shadowaead
