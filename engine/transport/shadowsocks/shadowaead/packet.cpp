/*
 * Seals and opens single datagrams laid out as salt, ciphertext and tag. Pack draws a salt and has
 * the cipher derive the AEAD from it; Unpack reads the salt back to get the same AEAD. Both take
 * their sizes from the cipher and check dst before the AEAD runs, and PacketConn::Open uses Unpack
 * in place.
 */
#include "engine/common/buf/buf.h"
#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "lib/crypto/random.h"

namespace zarvo::shadowaead {

namespace {
// One fixed nonce serves because Pack draws a new salt, and so a new session key, for each
// datagram.
const std::array<uint8_t, kMaxNonceSize> kZeroNonce{};
}

Result<Bytes> Pack(Bytes dst, ConstBytes plaintext, const Cipher& cipher) {
  const size_t salt = cipher.SaltSize();
  if (dst.size() < salt) return Fail(buf::ErrShortBuffer());
  if (auto r = crypto::RandomFill(dst.first(salt)); !r) return Fail(r.error());
  auto aead = cipher.Encrypter(dst.first(salt));
  if (!aead) return Fail(aead.error());
  const size_t n = salt + plaintext.size() + (*aead)->Overhead();
  if (dst.size() < n) return Fail(buf::ErrShortBuffer());
  (*aead)->Seal(dst.subspan(salt, n - salt), ConstBytes(kZeroNonce.data(), (*aead)->NonceSize()), plaintext,
                {});
  return dst.first(n);
}

Result<Bytes> Unpack(Bytes dst, ConstBytes pkt, const Cipher& cipher) {
  const size_t salt = cipher.SaltSize();
  if (pkt.size() < salt) return Fail(ErrShortPacket());
  auto aead = cipher.Decrypter(pkt.first(salt));
  if (!aead) return Fail(aead.error());
  const size_t tag = (*aead)->Overhead();
  if (pkt.size() < salt + tag) return Fail(ErrShortPacket());
  const size_t n = pkt.size() - salt - tag;
  if (dst.size() < n) return Fail(buf::ErrShortBuffer());
  auto ok =
      (*aead)->Open(dst.first(n), ConstBytes(kZeroNonce.data(), (*aead)->NonceSize()), pkt.subspan(salt), {});
  if (!ok) return Fail(ok.error());
  return dst.first(n);
}

Result<Bytes> PacketConn::Open(Bytes pkt) const {
  // In place: the plaintext lands behind the salt.
  const size_t salt = std::min(cipher_->SaltSize(), pkt.size());
  // The clamp above keeps subspan in range for a packet shorter than its salt, which Unpack then
  // rejects.
  return Unpack(pkt.subspan(salt), pkt, *cipher_);
}

}  // namespace zarvo::shadowaead
