// ShadowQUIC's UDP relaying, the same on both ends: a ConnState per QUIC
// connection owns the send-ID space and routes what arrives (datagrams,
// unidirectional streams) by the peer's packet IDs; an Association per UDP
// request stream is the packet connection the engine reads and writes.
// Every new address gets a send ID, announced once on the association's
// control stream; later payloads carry only the ID.
//
// Threading: an association's reads and writes run on the QUIC
// connection's executor, as the connection's own plain calls do; Close may
// come from any thread. Locks: the association's send lock (held across
// its sends), then its table lock, then the connection state's lock; none
// is held while a payload is delivered.
#pragma once

#include <bitset>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/shadowquic/wire.h"

namespace zarvo::quicio {
class Connection;
class Stream;
}  // namespace zarvo::quicio

namespace zarvo::shadowquic {

const Error& ErrTooManyUDPContexts();  // "shadowquic: too many udp contexts"

// Payloads held for one ID not announced yet, and received packets an
// association keeps for its reader (more are dropped).
inline constexpr size_t kPendingPerID = 32;
inline constexpr size_t kInputQueue = 128;
// Bounds the peer cannot lift, where the design sets none: bytes held for
// unannounced IDs per connection; IDs held without an announcement (the
// oldest is forgotten); unidirectional streams waiting for their ID's
// announcement at once, and how long each waits.
inline constexpr size_t kMaxPendingBytes = 256 << 10;
inline constexpr size_t kMaxUnannouncedIDs = 1024;
inline constexpr size_t kMaxWaitingStreams = 64;
inline constexpr std::chrono::seconds kAnnounceWait{10};

// The 65,536 send IDs of one connection: handed out from 0, the search
// going on after the last one given and wrapping; an ID stays taken until
// it is released.
class SendIDs {
 public:
  Result<uint16_t> Alloc();
  void Release(const std::vector<uint16_t>& ids);

 private:
  uint16_t next_ = 0;
  size_t used_ = 0;
  std::bitset<65536> active_;
};

class Association;

// Where the peer's packets of one ID go.
struct RecvTarget {
  std::weak_ptr<Association> assoc;
  const Association* owner = nullptr;  // assoc's identity, also while it is destroyed
  socks5::Addr addr;
  netip::Destination net;
};

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  // Starts reading the connection's datagrams and unidirectional streams;
  // both stop when Ctx() ends (the connection's end, CloseWithError, or
  // parent's end, which leaves the connection open).
  static std::shared_ptr<ConnState> New(std::shared_ptr<quicio::Connection> qc,
                                        const async::Context& parent = async::Context::Background());
  ~ConnState();

  const std::shared_ptr<quicio::Connection>& Quic() const { return qc_; }
  const async::Context& Ctx() const { return ctx_; }
  // Ends Ctx(), then closes the connection with code and reason.
  void CloseWithError(uint64_t code, std::string reason);

  Result<uint16_t> AllocSendID();
  void ReleaseSendIDs(const std::vector<uint16_t>& ids);
  // The peer announced id for addr on assoc: later payloads of id go there,
  // and those held for it are delivered now, oldest first.
  void StoreRecv(uint16_t id, const std::shared_ptr<Association>& assoc, socks5::Addr addr);
  // Forgets the IDs of ids that still point at assoc.
  void RemoveRecvIDs(const Association* assoc, const std::vector<uint16_t>& ids);
  // One payload for id: delivered, or held while id is not announced.
  void FeedDatagram(uint16_t id, std::span<const uint8_t> payload);
  // The target of id, waiting for its announcement (bounded by
  // kAnnounceWait and Ctx()).
  net::Task<Result<RecvTarget>> WaitRecvTarget(uint16_t id);

  // For tests: payload bytes held for unannounced IDs, and those IDs.
  size_t PendingBytes() const;
  size_t UnannouncedIDs() const;

 private:
  ConnState(std::shared_ptr<quicio::Connection> qc, const async::Context& parent);
  struct Slot {
    std::optional<RecvTarget> target;
    std::deque<std::vector<uint8_t>> pending;
  };
  // Under mu_: the slot of id, made when missing (forgetting the oldest
  // unannounced one past kMaxUnannouncedIDs).
  Slot& SlotLocked(uint16_t id);
  void DropPendingLocked(Slot& s);
  static net::Task<void> WatchClose(std::shared_ptr<ConnState> self);
  static net::Task<void> ReadDatagrams(std::shared_ptr<ConnState> self);
  static net::Task<void> AcceptUniStreams(std::shared_ptr<ConnState> self);
  static net::Task<void> ReadUniStream(std::shared_ptr<ConnState> self, std::shared_ptr<quicio::Stream> s);

  std::shared_ptr<quicio::Connection> qc_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  mutable std::mutex mu_;
  SendIDs ids_;
  std::map<uint16_t, Slot> recv_;
  std::deque<uint16_t> unannounced_;  // in the order their slots were made
  size_t pendingBytes_ = 0;
  size_t waiting_ = 0;  // unidirectional streams waiting for an announcement
  async::Notifier announced_;
};

class Association final : public net::PacketConn, public std::enable_shared_from_this<Association> {
 public:
  enum class Mode { kDatagram = 0, kStream = 1 };

  // An association on its request stream (the control stream from now on);
  // starts reading the peer's control records and closes when the
  // connection state's context ends.
  static std::shared_ptr<Association> New(std::shared_ptr<ConnState> parent, std::shared_ptr<quicio::Stream> control,
                                          Mode mode);
  ~Association() override;

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  // Announces a new address first; payloads over 65,535 bytes, a closed
  // association and a passed write deadline fail before anything is sent.
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  // The QUIC connection's peer.
  netip::AddrPort PeerAddr() const;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;

  // A received payload from `from`; dropped when the queue is full or the
  // association closed. Never waits.
  void Deliver(std::vector<uint8_t> data, const RecvTarget& from);

 private:
  Association(std::shared_ptr<ConnState> parent, std::shared_ptr<quicio::Stream> control, Mode mode);
  static net::Task<void> ReadControl(std::shared_ptr<Association> self);
  static net::Task<void> WatchParent(std::shared_ptr<Association> self);
  net::Task<Result<size_t>> Send(std::vector<uint8_t> payload, socks5::Addr addr);

  struct Packet {
    std::vector<uint8_t> data;
    netip::Destination from;
  };

  std::shared_ptr<ConnState> parent_;
  std::shared_ptr<quicio::Stream> control_;
  const Mode mode_;
  async::Mutex sendMu_;  // one send at a time
  std::mutex mu_;        // the tables and the input queue
  std::map<std::vector<uint8_t>, uint16_t> sendIDs_;
  std::vector<uint16_t> sendIDSet_;
  std::set<uint16_t> recvIDSet_;
  std::map<std::vector<uint8_t>, std::shared_ptr<quicio::Stream>> uniStreams_;
  std::deque<Packet> input_;
  bool closed_ = false;
  async::Notifier changed_;  // a packet came, or the association closed
  std::shared_ptr<net::deadline::Signal> closedSig_ = std::make_shared<net::deadline::Signal>();
  net::deadline::PipeDeadline readDeadline_;
  std::atomic<int64_t> writeDeadline_{0};  // steady ticks; 0: none
};

}  // namespace zarvo::shadowquic
