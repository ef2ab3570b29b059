// Version 4 (and 5) frames: a sealed 7-byte header, padding, the sealed
// payload. A direction's first frame carries the salt and 256 to 511 bytes
// of padding whose one-bit share is pushed away from one half; frame sizes
// grow from one segment towards the maximum while data keeps flowing.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "engine/transport/snell/snell.h"
#include "lib/crypto/aead.h"

namespace zarvo::snell {

inline constexpr size_t kV4MaxField = 0x3FFF;  // the largest P and L
inline constexpr size_t kV4SealedHeader = 7 + 16;

// Fills out from the cryptographic source; the writers draw their salts,
// padding lengths and padding bits through it (tests put a fixed one in).
using RandomSource = std::function<Result<void>(Bytes)>;
RandomSource SecureRandom();

// 8P bits with the first k set, shuffled (Fisher-Yates, last index down),
// packed least significant bit first. "snell v4 invalid padding bit count"
// when k is outside 0..8P.
Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t k, const RandomSource& rnd);
// P bytes of padding for sealed payload s.
Result<std::vector<uint8_t>> MakeV4Padding(ConstBytes s, size_t p, const RandomSource& rnd);
// Swaps every even position below min(|d|, |s|) between d and s; its own
// inverse.
void V4Exchange(Bytes d, Bytes s);

// Bytes read from below and not used yet. A read that fails part way (a
// read deadline set by the relay) loses nothing: the framing picks up where
// it stopped on the next call.
class Input {
 public:
  explicit Input(net::ConnPtr c) : c_(std::move(c)) {}
  // n buffered bytes (reading more as needed); the view stays valid until
  // the next Need.
  Task<Result<Bytes>> Need(size_t n);
  void Consume(size_t n) { off_ += n; }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// Adds one to a 12-byte little-endian counter.
void StepNonce(std::array<uint8_t, 12>& n);

class V4Conn final : public net::ConnWrapper, public PacketFrameWriter {
 public:
  V4Conn(net::ConnPtr c, std::string psk, Clock now = {}, RandomSource rnd = {});

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  Task<Result<size_t>> WritePacketFrame(ConstBytes packet) override;

  // The next frame's payload (at most 16,383 bytes); "zero chunk" for the
  // peer's zero-length frame.
  Task<Result<std::vector<uint8_t>>> ReadFrame();

 private:
  Result<void> InitWriter();
  size_t NextPayloadLimit();
  Task<Result<void>> WriteFrame(ConstBytes payload, size_t padding);

  std::string psk_;
  Clock now_;
  RandomSource rnd_;
  async::Mutex rMux_, wMux_;
  // reader
  Input in_;
  std::unique_ptr<crypto::Aead> raead_;
  std::array<uint8_t, 12> rnonce_{};
  std::optional<std::pair<size_t, size_t>> pending_;  // P and L of an opened header
  std::optional<Error> rerr_;                         // the stream is broken
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0;
  // writer
  std::unique_ptr<crypto::Aead> waead_;
  std::array<uint8_t, 12> wnonce_{};
  std::array<uint8_t, 16> salt_{};
  bool saltSent_ = false;
  uint16_t initialPadding_ = 0;
  uint16_t payloadLimit_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;
};

// The chunk stream of versions 1 to 3: the shared writer of the chunk
// framing, and a reader that keeps partial chunks across failed reads (a
// relay's read deadline), so an interrupted read resumes instead of
// breaking the session.
class ChunkConn final : public net::ConnWrapper {
 public:
  ChunkConn(net::ConnPtr c, shadowaead::CipherPtr cipher)
      : ConnWrapper(std::move(c)), cipher_(std::move(cipher)), in_(conn_) {}
  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;

 private:
  Task<Result<std::vector<uint8_t>>> ReadChunk();
  shadowaead::CipherPtr cipher_;
  async::Mutex rMux_, wMux_;
  Input in_;
  std::unique_ptr<crypto::Aead> raead_;
  std::array<uint8_t, 12> rnonce_{};
  std::optional<size_t> pending_;  // the length of an opened chunk
  std::optional<Error> rerr_;
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0;
  std::unique_ptr<shadowaead::Writer> w_;
};

// AES-128-GCM keyed with the first 16 bytes of DeriveKey(psk, salt).
Result<std::unique_ptr<crypto::Aead>> NewSessionAead(const std::string& psk, ConstBytes salt);

}  // namespace zarvo::snell
