// The carrier relay: sits in the middle of a genuine TLS connection,
// forwards each direction's first handshake record as raw bytes (taking the
// hello randoms and the chosen cipher suite from them), then works record by
// record so that the hidden connection can take its peer's records out and
// insert its own. A direction it does not understand is copied unchanged.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/transport/tlsmirror/config.h"
#include "engine/transport/tlsmirror/record.h"
#include "engine/transport/tlsmirror/sync.h"

namespace zarvo::tlsmirror {

// Runs on a record read from a direction: true when it consumed the record
// (it is not forwarded). May wait (the record stays alive meanwhile).
using MessageHook = std::function<Task<Result<bool>>(Record*)>;
// Runs on a record just before it is written: true to drop it.
using TxHook = std::function<Result<bool>(Record&)>;

struct WriteTask {
  std::optional<Record> rec;
  std::vector<uint8_t> raw;
  std::shared_ptr<ByteReader> fallback;  // copy it all, then end the relay
  bool end = false;                      // everything before is written: end the relay
};

// How long a closing hidden connection lets its queued records drain.
inline constexpr std::chrono::seconds kCloseFlushLimit{10};

inline constexpr size_t kInsertQueue = 100;

class MirrorConn : public std::enable_shared_from_this<MirrorConn> {
 public:
  // Nothing runs until Start. The tasks run on the client side's executor.
  static std::shared_ptr<MirrorConn> New(Context parent, net::ConnPtr clientConn, net::ConnPtr serverConn,
                                         const Config& cfg);
  ~MirrorConn();

  // Set between New and Start.
  MessageHook onC2SMessage, onS2CMessage;
  TxHook onC2SMessageTx, onS2CMessageTx;
  std::function<void()> onClose;
  // Kept alive until the relay ends (the hidden connection of a served
  // carrier, which nobody else holds before it is handed out).
  std::shared_ptr<void> owner;

  void Start();
  void Close() { cancel_(); }
  // Ends the direction once the records queued in it so far are written
  // (at once when the queue is full): its connection is closed for writing
  // where it can be, and the relay ends when the other direction does,
  // within kCloseFlushLimit.
  void CloseAfterQueued(bool c2s);
  const Context& ctx() const { return ctx_; }
  std::optional<Error> Err() const { return ctx_.Err(); }

  // Both hello randoms, or "tlsmirror: handshake random is not ready".
  Result<std::pair<Random32, Random32>> HandshakeRandom() const;
  // 8 once the ServerHello picked an explicit-nonce suite, else 0; waits
  // for the ServerHello (or the relay's end).
  Task<size_t> ExplicitNonceOverhead();
  bool ExplicitReady() const { return explicitReady_.Fired(); }

  const Event& C2SReady() const { return c2sReady_; }
  const Event& S2CReady() const { return s2cReady_; }

  // Queues a copy of rec in one direction; stops (with the relay's end
  // always among them) end the wait for room.
  Task<Result<void>> Insert(bool c2s, Record rec, Stops stops);

  net::ConnPtr clientConn() const { return clientConn_; }
  net::ConnPtr serverConn() const { return serverConn_; }

 private:
  MirrorConn(Context ctx, async::CancelFunc cancel, net::ConnPtr c, net::ConnPtr s, const Config& cfg);
  // A direction's write failed: the relay ends once the other direction
  // has read what its source still holds.
  void WriteFailed();
  static Task<void> CloseLater(std::shared_ptr<MirrorConn> self);
  static Task<void> Closer(std::shared_ptr<MirrorConn> self);
  static Task<void> Worker(std::shared_ptr<MirrorConn> self, bool c2s);
  static Task<void> RecordWriter(std::shared_ptr<MirrorConn> self, bool c2s);
  struct Capture;
  static Task<std::optional<Capture>> CaptureFirst(std::shared_ptr<MirrorConn> self, net::ConnPtr src,
                                                   net::ConnPtr dst);
  static Task<void> FallbackDirect(std::shared_ptr<MirrorConn> self, net::ConnPtr dst,
                                   std::vector<uint8_t> raw, std::shared_ptr<ByteReader> rest);
  static Task<void> FallbackQueued(std::shared_ptr<MirrorConn> self, bool c2s, std::optional<Record> rec,
                                   std::vector<uint8_t> raw, std::shared_ptr<ByteReader> rest);
  void FillExplicitNonce(Record& r, bool c2s);
  Stops RelayStops() const { return Stops().Ctx(ctx_); }

  Context ctx_;
  async::CancelFunc cancel_;
  net::ConnPtr clientConn_, serverConn_;
  Chan<WriteTask> c2sInsert_{kInsertQueue}, s2cInsert_{kInsertQueue};
  Event c2sReady_, s2cReady_, explicitReady_;

  mutable std::shared_mutex randomMu_;
  Random32 clientRandom_{}, serverRandom_{};
  bool clientRandomReady_ = false, serverRandomReady_ = false;
  bool tls12Explicit_ = false;
  std::set<uint16_t> explicitSuites_;
  std::array<uint8_t, 8> c2sExplicitNonce_{}, s2cExplicitNonce_{};
  std::atomic<bool> started_{false};
};

}  // namespace zarvo::tlsmirror
