// The authenticated record layer under the grid encoding: each direction
// has its own base key, records are sealed with a key derived per epoch, the
// sender moves to a new epoch every 32 MiB, and the receiver refuses
// replayed, reordered and far-jumping records. "none" passes bytes through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/pool/pool.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/edwards25519/edwards25519.h"

namespace zarvo::sudokucrypto {

using net::Task;

inline constexpr int64_t kEpochBytes = 33554432;  // 32 MiB of plaintext per epoch
inline constexpr size_t kMaxRecord = 65535;       // the length field's bound
inline constexpr uint32_t kMaxEpochJump = 8;

class RecordConn final : public net::ConnWrapper {
 public:
  // An empty method means "chacha20-poly1305"; unless it is "none", both
  // keys hold at least 32 bytes.
  static Result<std::shared_ptr<RecordConn>> New(net::ConnPtr c, std::string method,
                                                 std::vector<uint8_t> send_key,
                                                 std::vector<uint8_t> recv_key);

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  // Half-closes the stream beneath when it can; else nothing.
  Task<Result<void>> CloseWrite() override;

  // New base keys (after the write, then the read lock): fresh random
  // counters, and plaintext not yet delivered is dropped.
  Task<Result<void>> Rekey(std::vector<uint8_t> send_key, std::vector<uint8_t> recv_key);

  const std::string& method() const { return method_; }

  // For tests: the send position, and a way to place it.
  uint32_t SendEpochForTest() const { return send_epoch_; }
  uint64_t SendSeqForTest() const { return send_seq_; }
  void SetSendPositionForTest(uint32_t epoch, uint64_t seq) {
    send_epoch_ = epoch;
    send_seq_ = seq;
  }

  RecordConn(net::ConnPtr c, std::string method);

 private:
  Result<void> ResetTrafficState();
  Result<void> MaybeBumpSendEpoch(size_t n);
  Result<void> ValidateRecvPosition(uint32_t epoch, uint64_t seq) const;
  Result<std::unique_ptr<crypto::Aead>> NewAEADFor(const std::vector<uint8_t>& base, uint32_t epoch) const;
  size_t DrainPlain(net::Bytes p);
  void ReleaseReadFrame();

  std::string method_;
  async::Mutex write_mu_, read_mu_;
  std::vector<uint8_t> base_send_, base_recv_;
  std::unique_ptr<crypto::Aead> send_aead_, recv_aead_;
  uint32_t send_aead_epoch_ = 0, recv_aead_epoch_ = 0;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  int64_t send_bytes_ = 0;
  uint32_t send_epoch_updates_ = 0;
  uint32_t recv_epoch_ = 0;
  uint64_t recv_seq_ = 0;
  bool recv_initialized_ = false;
  pool::Block read_frame_;
  net::Bytes read_plain_;
  size_t read_off_ = 0;
};

// A private Ed25519 key in hexadecimal (32-byte master scalar or 64-byte
// split form r || k) -> its public point; scalars must be canonical.
Result<edwards25519::Point> RecoverPublicKey(std::string_view hex_text);
// The point's standard encoding as 64 lower-case hex characters.
std::string EncodePoint(const edwards25519::Point& p);

}  // namespace zarvo::sudokucrypto
