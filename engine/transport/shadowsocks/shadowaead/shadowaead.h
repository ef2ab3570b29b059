// The Shadowsocks AEAD framing. A stream direction is a random salt followed
// by chunks, each a sealed two-byte big-endian length and the sealed
// payload; a datagram is a salt followed by its sealed payload. The session
// AEAD is keyed per salt with HKDF-SHA1 (info "ss-subkey") from the
// pre-shared key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/common/net/conn.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/pool/pool.h"
#include "engine/transport/shadowsocks/sscommon/sscommon.h"
#include "lib/crypto/aead.h"

namespace zarvo::shadowaead {

using async::Task;
using net::Bytes;
using net::ConstBytes;

// The largest chunk payload, also the mask applied to a received length.
inline constexpr size_t kPayloadSizeMask = 0x3FFF;
// A chunk buffer from the pool: room for one whole chunk.
inline constexpr size_t kChunkBufferSize = 0x4400;
// Nonces are little-endian counters over the AEAD's nonce size.
inline constexpr size_t kMaxNonceSize = 32;

// An AEAD family with per-salt session keys.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<std::unique_ptr<crypto::Aead>> Decrypter(ConstBytes salt) const = 0;
  virtual Result<std::unique_ptr<crypto::Aead>> Encrypter(ConstBytes salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// A key of the wrong length; "key size error: need N bytes".
using sscommon::KeySizeError;
using sscommon::NewKeySizeError;

// The constructors check the key length only; the AEAD is made per salt.
// AES takes 16, 24 or 32 bytes (else the block cipher's key error), the
// ChaCha forms exactly 32 (else KeySizeError 32). XChacha8Poly1305 runs
// XChaCha20-Poly1305 with 20 rounds, as its peers do.
Result<CipherPtr> AESGCM(ConstBytes psk);
Result<CipherPtr> AESCCM(ConstBytes psk);
Result<CipherPtr> Chacha20Poly1305(ConstBytes psk);
Result<CipherPtr> XChacha20Poly1305(ConstBytes psk);
Result<CipherPtr> Chacha8Poly1305(ConstBytes psk);
Result<CipherPtr> XChacha8Poly1305(ConstBytes psk);

// "zero chunk": a chunk of length 0 was received (one value; compare with Is).
const Error& ErrZeroChunk();
// "short packet" (one value for both framings).
using sscommon::ErrShortPacket;

// Adds one to a little-endian counter.
void Increment(Bytes nonce);

// The sending half of a stream: seals what it is given into chunks, each
// chunk one write to the connection below. After a failed write the stream
// is broken and every later write fails with that error.
class Writer {
 public:
  Writer(net::ConnPtr conn, std::unique_ptr<crypto::Aead> aead);
  // An empty p sends a zero-length chunk (the sealed length only).
  Task<Result<size_t>> Write(ConstBytes p);
  // Seals everything src yields, one chunk per read, until its end.
  Task<Result<uint64_t>> ReadFrom(net::ConnPtr src);

 private:
  // Seals p (at most kPayloadSizeMask bytes) into buf as one chunk; its size.
  size_t Seal(uint8_t* buf, ConstBytes p);
  net::ConnPtr conn_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, kMaxNonceSize> nonce_{};
  std::optional<Error> err_;
};

// The receiving half: opens one chunk at a time. A Read never returns more
// than one chunk's payload. An error in the middle of a chunk (a bad tag,
// an end or a failed read after part of it arrived) breaks the stream and
// every later read returns it; an error before a chunk's first byte (a read
// deadline while idle) leaves it intact.
class Reader {
 public:
  Reader(net::ConnPtr conn, std::unique_ptr<crypto::Aead> aead);
  Task<Result<size_t>> Read(Bytes p);
  // Writes every payload to dst until the stream ends (no error then).
  Task<Result<uint64_t>> WriteTo(net::ConnPtr dst);

 private:
  // Reads and opens one chunk into b (which holds kPayloadSizeMask + tag
  // bytes); the payload's size.
  Task<Result<size_t>> ReadChunk(Bytes b);
  Task<Result<void>> Fill(Bytes b, bool started);
  Result<void> Open(Bytes b);
  net::ConnPtr conn_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, kMaxNonceSize> nonce_{};
  pool::Block buf_;  // a chunk kept for reads smaller than it
  size_t off_ = 0, end_ = 0;
  std::optional<Error> err_;
};

// A connection whose two directions are AEAD streams. Each half is made on
// first use: the writer sends its salt in a write of its own with the first
// bytes, the reader reads the peer's salt before the first chunk. One task
// reads and one task writes at a time.
class Conn final : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr conn, CipherPtr cipher)
      : ConnWrapper(std::move(conn)), cipher_(std::move(cipher)), salt_(cipher_->SaltSize()) {}

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  Task<Result<uint64_t>> WriteTo(net::ConnPtr dst);
  Task<Result<uint64_t>> ReadFrom(net::ConnPtr src);

 private:
  Task<Result<void>> InitReader();
  Task<Result<void>> InitWriter();
  CipherPtr cipher_;
  sscommon::Prefix salt_;  // the peer's
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
};

// Seals plaintext into dst as salt || sealed payload (all-zero nonce); the
// datagram, a view of dst. Fails with buf::ErrShortBuffer() when dst cannot
// hold it.
Result<Bytes> Pack(Bytes dst, ConstBytes plaintext, const Cipher& cipher);
// Opens a datagram into dst (which may start at pkt's salt end: in place);
// the plaintext, a view of dst.
Result<Bytes> Unpack(Bytes dst, ConstBytes pkt, const Cipher& cipher);

// Each datagram sealed on its own. Concurrent WriteTo calls are safe when
// the connection below allows them.
class PacketConn final : public sscommon::SealedPacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, CipherPtr cipher)
      : SealedPacketConn(std::move(pc)), cipher_(std::move(cipher)) {}

 private:
  Result<Bytes> Seal(Bytes dst, ConstBytes p) const override { return Pack(dst, p, *cipher_); }
  Result<Bytes> Open(Bytes pkt) const override;
  CipherPtr cipher_;
};

}  // namespace zarvo::shadowaead
