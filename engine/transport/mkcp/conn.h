// The live mKCP connection: a Session driven by a flush task on the
// connection's executor, fed by a datagram reader, written to a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/notifier.h"
#include "engine/transport/mkcp/config.h"
#include "engine/transport/mkcp/packet.h"
#include "engine/transport/mkcp/session.h"

namespace zarvo::net {
class UdpConn;
}

namespace zarvo::mkcp {

using async::Task;

// Where a connection's datagrams go, and what it closes when it ends: the
// datagram socket of Dial, or a listener session's entry.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual Task<Result<void>> Write(ConstBytes datagram) = 0;
  virtual void Close() = 0;
};

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::Executor ex, uint16_t conv, const Config& cfg, PacketWriter writer,
       std::shared_ptr<PacketSink> sink, netip::AddrPort local, netip::AddrPort remote);
  ~Conn() override;

  // Starts the flush task.
  void Start();
  // The segments of one datagram.
  void Input(std::span<const Segment> segments);
  // Ends the connection at once (the listener closes).
  void Terminate();

  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return ex_; }

  State state() const;
  uint16_t conv() const { return conv_; }
  bool Ended() const { return done_.load(std::memory_order_acquire); }
  // Fired once the connection has ended.
  const net::Notifier& EndNotifier() const { return ended_; }

 private:
  uint32_t Now() const;
  void RequestFlush();
  void FireWakes(Session::Wakes w);
  Task<Result<void>> WaitOn(net::Notifier n, uint64_t gen, net::Deadline d);
  static Task<void> FlushLoop(std::shared_ptr<Conn> self);
  Task<void> WriteSegments(std::vector<Segment> segs);

  net::Executor ex_;
  const uint16_t conv_;
  const std::chrono::steady_clock::time_point created_;
  mutable std::mutex mu_;
  Session s_;
  net::Deadline read_deadline_, write_deadline_;
  PacketWriter writer_;  // the flush task's alone
  std::shared_ptr<PacketSink> sink_;
  netip::AddrPort local_, remote_;
  net::Notifier read_notify_, write_notify_, flush_notify_, ended_;
  std::atomic<bool> flush_pending_{false};
  std::atomic<bool> done_{false};
  std::once_flag end_once_;
};

// Raises the socket's receive buffer toward 4 MiB (best effort), so a burst
// of segments is not lost in the kernel.
void EnlargeReceiveBuffer(net::UdpConn& udp);

// The client side over a datagram connection (each read one datagram from
// the peer, each write one to it). Fails for refused settings, the
// protection's set-up or an ended context; nothing is started then and the
// caller closes pc.
Task<Result<std::shared_ptr<Conn>>> Dial(async::Context ctx, net::ConnPtr pc, Config cfg);
// The same with the conversation number given.
Task<Result<std::shared_ptr<Conn>>> Dial(async::Context ctx, net::ConnPtr pc, Config cfg, uint16_t conv);

}  // namespace zarvo::mkcp
