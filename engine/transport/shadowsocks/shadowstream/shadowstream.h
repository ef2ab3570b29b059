// The classic Shadowsocks stream-cipher framing: each direction of a stream
// is a random IV followed by the data XORed with the keystream of that IV;
// a datagram is a fresh IV followed by its XORed payload. There is no
// integrity check: corrupted ciphertext decrypts to corrupted data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/shadowsocks/sscommon/sscommon.h"
#include "lib/crypto/stream.h"

namespace zarvo::shadowstream {

using async::Task;
using net::Bytes;
using net::ConstBytes;

// The portion size of writes and copies.
inline constexpr size_t kBufferSize = 2048;

// A stream-cipher method: a keystream per IV.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<std::unique_ptr<crypto::Stream>> Decrypter(ConstBytes iv) const = 0;
  virtual Result<std::unique_ptr<crypto::Stream>> Encrypter(ConstBytes iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// A key of the wrong length; "key size error: need N bytes".
using sscommon::KeySizeError;
using sscommon::NewKeySizeError;

// RC4 keyed with MD5(key || IV); any key, 16-byte IV.
Result<CipherPtr> RC4MD5(ConstBytes key);
// AES-CTR and full-block AES-CFB, 16-byte IV; the block cipher's key error.
Result<CipherPtr> AESCTR(ConstBytes key);
Result<CipherPtr> AESCFB(ConstBytes key);
// ChaCha20 keystreams with 8-, 12- and 24-byte IVs; 32-byte keys (else
// KeySizeError 32). They run on past the block counter's limit.
Result<CipherPtr> ChaCha20(ConstBytes key);
Result<CipherPtr> Chacha20IETF(ConstBytes key);
Result<CipherPtr> Xchacha20(ConstBytes key);

// "short packet" (one value for both framings).
using sscommon::ErrShortPacket;

// A connection whose two directions are keystream-XORed. Each half is made
// on first use; the writer sends its IV in a write of its own before the
// first bytes. One task reads and one task writes at a time.
class Conn final : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr conn, CipherPtr cipher)
      : ConnWrapper(std::move(conn)), cipher_(std::move(cipher)), read_iv_(cipher_->IVSize()) {}

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  Task<Result<uint64_t>> WriteTo(net::ConnPtr dst);
  Task<Result<uint64_t>> ReadFrom(net::ConnPtr src);
  // The IV this side sends: drawn on the first call (or the first write)
  // and kept, so it can be known before any data flows.
  Result<std::vector<uint8_t>> ObtainWriteIV();
  // The IV the peer sent, read from the connection on the first call (a
  // call that failed part way is resumed by the next).
  Task<Result<std::vector<uint8_t>>> ObtainReadIV();

 private:
  Task<Result<void>> InitReader();
  Task<Result<void>> InitWriter();
  Task<Result<void>> WritePortions(ConstBytes p);
  CipherPtr cipher_;
  sscommon::Prefix read_iv_;
  std::vector<uint8_t> write_iv_;
  std::unique_ptr<crypto::Stream> r_, w_;
  std::array<uint8_t, kBufferSize> wbuf_{};
};

// dst = IV || plaintext XOR keystream; a view of dst. Fails with
// buf::ErrShortBuffer() when dst is shorter than that.
Result<Bytes> Pack(Bytes dst, ConstBytes plaintext, const Cipher& cipher);
// Decrypts the bytes behind the IV in place; the plaintext, a view of pkt.
Result<Bytes> UnpackInplace(Bytes pkt, const Cipher& cipher);

// Each datagram with a fresh IV.
class PacketConn final : public sscommon::SealedPacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, CipherPtr cipher)
      : SealedPacketConn(std::move(pc)), cipher_(std::move(cipher)) {}

 private:
  Result<Bytes> Seal(Bytes dst, ConstBytes p) const override { return Pack(dst, p, *cipher_); }
  Result<Bytes> Open(Bytes pkt) const override { return UnpackInplace(pkt, *cipher_); }
  CipherPtr cipher_;
};

}  // namespace zarvo::shadowstream
