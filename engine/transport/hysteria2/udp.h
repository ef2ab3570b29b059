// UDP sessions over QUIC datagrams, the same on both ends: a session's
// queue of reassembled messages, the packet connection that reads it and
// sends with fragmentation, and the table a connection's datagram reader
// fills.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/transport/hysteria2/protocol.h"

namespace zarvo::quicio {
class Connection;
}

namespace zarvo::hysteria2 {

using QuicConnPtr = std::shared_ptr<quicio::Connection>;

inline constexpr size_t kUdpSessionQueue = 1024;

// Sends a message as one datagram, or as fragments of the connection's
// datagram limit (or of cap, when smaller) under a random non-zero packet
// ID. On the connection's executor.
Result<void> SendUDPMessage(quicio::Connection& conn, const UDPMessage& m, const RandomSource& random,
                            size_t cap = 0);

struct SessionQueue {
  std::mutex mu;
  std::deque<UDPMessage> q;
  bool closed = false;
  async::Notifier changed;
  // Only the connection's datagram reader touches it.
  Defragger defrag;
  // Bumped by every message either way (the server's idle check).
  std::atomic<uint64_t> activity{0};

  void Offer(UDPMessage m);
  void Shut();
};
using SessionQueuePtr = std::shared_ptr<SessionQueue>;

struct SessionTable {
  std::mutex mu;
  std::map<uint32_t, SessionQueuePtr> m;
  SessionQueuePtr Find(uint32_t id);
  void Remove(uint32_t id, const SessionQueuePtr& q);
  // Ends every session (the connection has gone).
  void ShutAll();
};
using SessionTablePtr = std::shared_ptr<SessionTable>;

// One session as a packet connection: ReadFrom gives each message's payload
// with its address (a name or an IP), WriteTo sends to an address. Closing
// leaves the table.
class SessionConn final : public net::PacketConn {
 public:
  // maxMessage: the largest datagram a message goes in (0: the
  // connection's limit).
  SessionConn(QuicConnPtr conn, uint32_t id, SessionQueuePtr q, SessionTablePtr table, RandomSource random,
              size_t maxMessage = 0);
  ~SessionConn() override;

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  // Deadlines are the wrapper's to enforce.
  bool NeedAdditionalReadDeadline() const override { return true; }
  net::Executor GetExecutor() const override;
  uint32_t ID() const { return id_; }

 private:
  QuicConnPtr conn_;
  uint32_t id_;
  SessionQueuePtr q_;
  SessionTablePtr table_;
  RandomSource random_;
  size_t maxMessage_;
  netip::AddrPort local_;
  std::atomic<bool> closed_{false};
};

// Reads the connection's datagrams into the sessions of table until it
// ends, then ends them. With onNew, a message for an unknown session makes
// one (the server side); without it, such messages are dropped.
using NewSessionFn = std::function<SessionQueuePtr(uint32_t id)>;
net::Task<void> ReceiveDatagrams(QuicConnPtr conn, SessionTablePtr table, NewSessionFn onNew);

}  // namespace zarvo::hysteria2
