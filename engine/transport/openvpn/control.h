// The reliable control channel: control packets turned into an ordered,
// acknowledged message stream, and ControlConn, the byte stream TLS runs on.
//
// Outgoing messages are numbered per key id, kept until acknowledged and
// resent on request (the session's timer); the server's messages are
// acknowledged, put back in order within a window of 12 and delivered once.
// Packets of foreign sessions, other key ids, acknowledging another client
// session and (with a protection) replayed ones are dropped without an
// answer. Packet ids and the packet time belong to the protection and run
// over the whole session; the packet time is fixed at the first protected
// packet.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/transport/openvpn/mux.h"
#include "engine/transport/openvpn/packet.h"

namespace zarvo::openvpn {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "parked tls control payload": TLS bytes of the current key arrived while
// the session waited for the server's soft reset; ReadAll hands them back.
const Error& errParkedTLSControlPayload();

inline constexpr size_t kControlChunk = 1100;
inline constexpr uint32_t kReceiveWindow = 12;
inline constexpr size_t kReplaySlots = 64;
inline constexpr std::chrono::seconds kReplayExpiry{15};

// The replay window of incoming protected packets: slot d stands for packet
// id highID - d (0 not seen, 1 expired, else its receive time in
// nanoseconds since the Unix epoch).
struct replayState {
  uint32_t time = 0;
  uint32_t highID = 0;
  std::array<int64_t, kReplaySlots> slots{};
  bool seen = false;

  Result<void> check(uint32_t packet_id, uint32_t packet_time, std::chrono::system_clock::time_point now);
};

class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  // Clocks default to the wall clock. local is the client's random session id.
  ControlChannel(std::shared_ptr<ControlIO> io, std::shared_ptr<const ControlCryptor> crypt, SessionID local,
                 WallClock clock = {}, WallClock replayClock = {});
  ~ControlChannel();

  // The client's hard reset: V3 under tls-crypt-v2 (with the wrapped key
  // behind it), else V2; an empty payload.
  Task<Result<void>> SendReset(Context ctx);
  // One reliable message; its message id. A write error leaves it pending.
  Task<Result<uint32_t>> Send(Context ctx, Opcode op, std::vector<uint8_t> payload);
  // A P_ACK_V1 with up to 8 (protected) or 4 (plain) ids, when any are due.
  Task<Result<void>> SendAck(Context ctx);
  size_t PendingACKs() const;
  void QueueAck(uint32_t id);
  void signalAck() { ackWake_.Notify(); }
  // The acknowledgement flusher's wake-up: waits for a signal after gen.
  const async::Notifier& AckWake() const { return ackWake_; }
  void MarkReceived(uint32_t id);
  // Every unacknowledged message again, each with a new packet id.
  Task<Result<void>> RetransmitPending(Context ctx);

  uint8_t KeyID() const;
  // A new key epoch: message ids and acknowledgement state start over; the
  // server's session, packet ids, packet time, replay window, a parked soft
  // reset and the deadlines stay.
  void AdoptKeyID(uint8_t key_id);
  SessionID RemoteSessionID() const;

  // The server's soft reset for the next key id; errParkedTLSControlPayload
  // when TLS bytes of the current key came first (they are parked).
  Task<Result<ControlPacket>> waitForSoftReset(Context ctx);
  // Parked TLS payloads (as P_CONTROL_V1 packets), then the held in-order
  // messages from the next expected one.
  std::vector<ControlPacket> ReadAll();
  // The next delivered packet; soft_reset selects the mode that returns the
  // server's soft reset for the next key id.
  Task<Result<ControlPacket>> read(Context ctx, bool soft_reset);

  void SetDeadline(net::Deadline d);
  void SetReadDeadline(net::Deadline d);
  void SetWriteDeadline(net::Deadline d);
  // Cancels the packet write in progress.
  void interruptWrite();

  netip::AddrPort LocalAddr() const { return io_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const { return io_->RemoteAddr(); }

 private:
  struct WriteTimer;
  class SendGate {
   public:
    Task<Result<void>> acquire(Context ctx);
    void release();

   private:
    std::mutex mu_;
    bool taken_ = false;
    async::Notifier freed_;
  };

  std::vector<uint32_t> takeAcksLocked(size_t max);
  Task<Result<void>> writePacket(Context ctx, ControlPacket p, bool retransmit);
  Task<Result<void>> writeGated(Context ctx, ControlPacket p, bool retransmit);
  void finishWrite(uint64_t generation);
  void scheduleWriteDeadlineLocked();
  void stopWriteTimerLocked();
  void renewReadWake();
  Task<Result<Packet>> readRawControlPacket(Context ctx);
  bool checkReplayLocked(const DecodedControl& d);
  uint8_t nextKeyIDLocked() const;

  std::shared_ptr<ControlIO> io_;
  std::shared_ptr<const ControlCryptor> crypt_;
  WallClock clock_, replayClock_;
  SendGate sendGate_;

  mutable std::mutex mu_;
  uint8_t keyID_ = 0;
  SessionID local_, remote_{};
  uint32_t sendPacketID_ = 0;
  uint32_t sendPacketTime_ = 0;
  uint32_t sendMessage_ = 0;
  uint32_t recvMessage_ = 0;
  std::vector<uint32_t> ackPending_;
  std::vector<uint32_t> lruAcks_;
  std::map<uint32_t, ControlPacket> pending_;
  std::map<uint32_t, ControlPacket> recvPending_;
  std::optional<ControlPacket> pendingSoftReset_;
  std::vector<std::vector<uint8_t>> parkedTLS_;
  net::Deadline readDeadline_, writeDeadline_;
  std::optional<async::CancelFunc> writeCancel_;
  std::unique_ptr<WriteTimer> writeTimer_;
  uint64_t writeDeadlineGeneration_ = 0;
  uint64_t writeGeneration_ = 0;
  // Reads waiting now, each ended (to start over) when a read deadline changes.
  uint64_t readWakeGeneration_ = 0;
  uint64_t nextReader_ = 0;
  std::map<uint64_t, async::CancelFunc> readWakers_;
  async::Notifier ackWake_;
  replayState recReplay_;
};

// The stream TLS runs on: writes cut into P_CONTROL_V1 messages of at most
// 1,100 bytes, reads from the delivered P_CONTROL_V1 payloads. Reset starts
// a new TLS epoch on the same stream.
class ControlConn final : public net::Conn {
 public:
  ControlConn(std::shared_ptr<ControlChannel> channel, net::Executor ex);
  ~ControlConn() override;

  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return channel_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return channel_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return ex_; }

  void Reset();
  void UnsafeFeed(ConstBytes b);
  const std::shared_ptr<ControlChannel>& Channel() const { return channel_; }

 private:
  std::pair<Context, bool> op() const;

  std::shared_ptr<ControlChannel> channel_;
  net::Executor ex_;
  mutable std::mutex mu_;
  std::vector<uint8_t> readBuf_;
  bool closed_ = false;
  Context opCtx_;
  async::CancelFunc opCancel_;
  async::Mutex writeMu_;
};

}  // namespace zarvo::openvpn
