#include <cstring>

#include "engine/common/buf/buf.h"
#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "lib/crypto/random.h"

namespace zarvo::shadowaead {

const Error& ErrShortPacket() {
  static const Error e("short packet");
  return e;
}

namespace {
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

PacketConn::PacketConn(net::PacketConnPtr pc, CipherPtr cipher)
    : pc_(net::packet::NewEnhancePacketConn(std::move(pc))), cipher_(std::move(cipher)) {}

Task<Result<size_t>> PacketConn::WriteTo(ConstBytes p, netip::Destination to) {
  pool::Block buf(kPacketBufferSize);
  auto pkt = Pack(buf, p, *cipher_);
  if (!pkt) co_return Fail(pkt.error());
  const ConstBytes out = *pkt;
  auto w = co_await pc_->WriteTo(out, std::move(to));
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

Task<Result<net::Datagram>> PacketConn::ReadFrom(Bytes b) {
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return Fail(d.error());
  const size_t salt = cipher_->SaltSize();
  const Bytes pkt = b.first(d->size);
  // Opened in place behind the salt, then moved to the front.
  auto plain = Unpack(pkt.size() >= salt ? pkt.subspan(salt) : pkt, pkt, *cipher_);
  if (!plain) co_return Fail(plain.error());
  std::memmove(b.data(), plain->data(), plain->size());
  d->size = plain->size();
  co_return *d;
}

Task<Result<net::packet::PooledDatagram>> PacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  const size_t salt = cipher_->SaltSize();
  auto plain = Unpack(d->data.size() >= salt ? d->data.subspan(salt) : d->data, d->data, *cipher_);
  if (!plain) {
    d->release();
    co_return Fail(plain.error());
  }
  d->data = *plain;
  co_return std::move(*d);
}

}  // namespace zarvo::shadowaead
