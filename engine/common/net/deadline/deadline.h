// Read deadlines for connections that have none of their own (streams of
// multiplexers, user-space stacks, HTTP bodies), a settable deadline signal,
// and an in-memory connection pair with deadlines.
//
// An emulated read under a deadline runs in a background task while the
// caller waits for its result or the deadline. A result that comes too late
// waits in a one-item slot and is what the next read returns, so nothing is
// lost; at most one background read per connection is ever outstanding.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/notifier.h"
#include "engine/common/net/packet/packet.h"

namespace zarvo::net::deadline {

using Clock = std::chrono::steady_clock;

// A one-shot signal: once closed it stays closed.
class Signal {
 public:
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Resumes when the signal closes, or when the awaiting operation is
  // cancelled (the loser of a race).
  Task<void> Wait();
  // The registration of a wait for the close, for async::WaitFor (with
  // another source through async::Either).
  async::Arm Closing() const;

 private:
  std::atomic<bool> closed_{false};
  Notifier changed_;
};
using SignalPtr = std::shared_ptr<Signal>;

// One timer that runs an action (closing a whole connection) when a
// deadline passes, for connections whose read and write deadlines are one.
// Thread-safe.
class CloseTimer {
 public:
  CloseTimer() = default;
  CloseTimer(const CloseTimer&) = delete;
  CloseTimer& operator=(const CloseTimer&) = delete;
  ~CloseTimer() { Stop(); }
  // Drops the armed timer. A later time arms it again on ex (fire runs
  // there; it holds no strong reference to the connection); a time in the
  // past runs fire now, on the caller's thread; nothing leaves it stopped.
  void Set(const Executor& ex, Deadline t, std::function<void()> fire);
  void Stop();

 private:
  std::mutex mu_;
  async::CancelFunc cancel_;
};

// A settable deadline whose signal closes when the deadline passes.
// Thread-safe.
class PipeDeadline {
 public:
  PipeDeadline();
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // A time in the past closes the signal at once; a later time arms a timer
  // (with a fresh signal when the old one had closed); nothing clears it.
  void Set(Deadline t);
  // The current signal; fetch it again for every wait, Set may replace it.
  SignalPtr Wait() const;

 private:
  mutable std::mutex mu_;
  uint64_t timer_ = 0;
  SignalPtr cancel_;
};

// Stream connection with an emulated read deadline.
class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  static std::shared_ptr<Conn> New(ConnPtr c);
  ~Conn() override;

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override;
  Task<Result<size_t>> Write(ConstBytes p) override { return conn_->Write(p); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }
  // Writes pass through unchanged, so the room the wrapped connection frames
  // in is this one's too.
  size_t FrontHeadroom() const override;
  size_t RearHeadroom() const override;
  size_t PayloadLimit() const override;

  // For tests: reads go to the wrapped connection's own deadlines for good.
  bool Native() const { return disable_pipe_.load(); }

 private:
  explicit Conn(ConnPtr c) : conn_(std::move(c)) {}
  enum class Slot { kIdle, kInFlight, kPending };
  // Takes from the pending result into dst (a copy function), or starts the
  // background read; see Read.
  template <class Copy, class Direct>
  Task<Result<size_t>> ReadImpl(size_t want, Copy copy, Direct direct);
  static Task<void> Background(std::shared_ptr<Conn> self, size_t n);

  ConnPtr conn_;
  mutable std::mutex mu_;
  Deadline deadline_;
  PipeDeadline pipe_deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
  Slot slot_ = Slot::kIdle;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
  std::optional<Error> pending_err_;
  Notifier slot_changed_;
};

// Packet connection with an emulated read deadline. Four read styles share
// the one slot: ReadFrom, WaitReadFrom and, on the face for a wrapped
// SingPacketConn, ReadPacket and the read waiter's WaitReadPacket. A late
// datagram that a background read got for one style is handed to whichever
// style reads next (converted: handed over as it is where it can be, else
// copied), so none is lost or left behind and no reader spins on it.
class singPacketReadWaiter;
class NetPacketConn : public packet::EnhancePacketConn, public std::enable_shared_from_this<NetPacketConn> {
 public:
  // The face for what c offers: EnhanceSingPacketConn when c is also a
  // SingPacketConn, else a NetPacketConn.
  static std::shared_ptr<NetPacketConn> New(PacketConnPtr c);

  Task<Result<Datagram>> ReadFrom(Bytes p) override;
  Task<Result<packet::PooledDatagram>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(ConstBytes p, netip::Destination to) override {
    return conn_->WriteTo(p, std::move(to));
  }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  PacketConn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  // These connections enforce read deadlines themselves.
  bool NeedAdditionalReadDeadline() const override { return false; }
  bool Native() const { return disable_pipe_.load(); }

 protected:
  explicit NetPacketConn(PacketConnPtr c);

  // The library read styles, for the face that offers them.
  Task<Result<netip::Destination>> ReadPacketImpl(buf::Buffer* b);
  Task<Result<packet::PacketBuffer>> WaitReadPacketImpl(packet::PacketReadWaiterPtr w,
                                                        packet::ReadWaitOptions opts);

  PacketConnPtr conn_;
  std::shared_ptr<packet::SingPacketConn> sing_;  // conn_ as one; null when it is none

 private:
  enum class Slot { kIdle, kInFlight, kPending };
  enum class Kind { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };
  // What one background read got.
  struct Pending {
    Kind kind = Kind::kReadFrom;
    buf::Buffer buffer;             // every kind but kWaitReadFrom
    packet::PooledDatagram pooled;  // kWaitReadFrom
    netip::Destination from;
    std::optional<Error> err;
    ConstBytes Payload() const;
  };
  template <class R, class Take, class Direct>
  Task<Result<R>> ReadImpl(Take take, Direct direct, std::function<Task<Pending>()> background);
  static Task<void> Deliver(std::shared_ptr<NetPacketConn> self, Task<Pending> read);
  static Task<Pending> BackgroundReadFrom(PacketConnPtr c, size_t n);
  static Task<Pending> BackgroundWaitReadFrom(packet::EnhancePacketConnPtr c);
  static Task<Pending> BackgroundReadPacket(std::shared_ptr<packet::SingPacketConn> c, size_t n);
  static Task<Pending> BackgroundWaitReadPacket(packet::PacketReadWaiterPtr w);

  packet::EnhancePacketConnPtr enhanced_;
  mutable std::mutex mu_;
  Deadline deadline_;
  PipeDeadline pipe_deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
  Slot slot_ = Slot::kIdle;
  std::optional<Pending> pending_;
  Notifier slot_changed_;
  friend class singPacketReadWaiter;
};

// The face of a NetPacketConn over a SingPacketConn: the library packet
// operations too. WritePacket goes straight to the wrapped connection.
class EnhanceSingPacketConn final : public NetPacketConn, public packet::SingPacketConn {
 public:
  Task<Result<netip::Destination>> ReadPacket(buf::Buffer* b) override { return ReadPacketImpl(b); }
  Task<Result<void>> WritePacket(buf::Buffer b, netip::Destination to) override {
    return sing_->WritePacket(std::move(b), std::move(to));
  }
  // A waiter around the wrapped connection's own, whose reads take part in
  // the deadline emulation; nothing when the wrapped one has none.
  packet::PacketReadWaiterPtr CreateReadWaiter() override;

 private:
  friend class NetPacketConn;
  using NetPacketConn::NetPacketConn;
};

std::shared_ptr<Conn> NewConn(ConnPtr c);
// c itself when it (or the innermost reader below replaceable wrappers) is
// a pipe end or an emulating Conn already; else NewConn(c).
ConnPtr NewDeadlineConn(ConnPtr c);
std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr c);
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr c);

// "io: read/write on closed pipe"
const Error& ErrClosedPipe();

// One end of an in-memory connection pair. What one end writes the other
// reads, with no buffer in between: a write returns once readers have taken
// all of it. There is no half-close (CloseWrite is unsupported, so the relay
// closes the end).
class PipeConn;
struct PipePair {
  std::shared_ptr<PipeConn> a, b;
};
// Both ends report ex as their executor.
PipePair Pipe(const Executor& ex);

class PipeConn final : public net::Conn {
 public:
  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  void Close() override;
  // Closes this end; the other end's reads and writes then fail with err
  // itself instead of the end of stream or the closed pipe.
  bool CloseWithError(const Error& err) override;
  // A pipe has no IP address: both are the zero value, and both ends are
  // named "pipe" (network and text).
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  std::string LocalAddrString() const override { return "pipe"; }
  std::string RemoteAddrString() const override { return "pipe"; }
  static CustomAddr Addr() { return CustomAddr("pipe", "pipe"); }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }

  // Options of WaitReadBuffer's buffers; always false (no waiter of its own).
  bool InitializeReadWaiter(const packet::ReadWaitOptions& options);
  // Reads one chunk into a new pooled buffer (MTU plus headrooms when an MTU
  // is set, else 32 KiB), its payload starting after the front headroom.
  Task<Result<buf::Buffer>> WaitReadBuffer();

  struct Shared;
  PipeConn(std::shared_ptr<Shared> sh, int side, Executor ex)
      : sh_(std::move(sh)), side_(side), ex_(std::move(ex)) {}
  ~PipeConn() override;

 private:
  Task<Result<size_t>> ReadInto(Bytes p);
  // Under the pipe's lock: what an operation of this end meets on a closed
  // pipe, the other end's reason when it gave one, else the closed pipe.
  Error ClosedLocked() const;
  std::shared_ptr<Shared> sh_;
  int side_;
  Executor ex_;
  PipeDeadline read_deadline_, write_deadline_;
  std::mutex opt_mu_;
  packet::ReadWaitOptions options_;
};

}  // namespace zarvo::net::deadline
