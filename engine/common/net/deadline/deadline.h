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
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

 private:
  std::atomic<bool> closed_{false};
  Notifier changed_;
};
using SignalPtr = std::shared_ptr<Signal>;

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

// Packet connection with an emulated read deadline. A late datagram that a
// background read got for one read style (ReadFrom, WaitReadFrom) is handed
// to whichever style reads next, converted, so none is lost or left behind.
class NetPacketConn final : public packet::EnhancePacketConn,
                            public std::enable_shared_from_this<NetPacketConn> {
 public:
  static std::shared_ptr<NetPacketConn> New(PacketConnPtr c);

  Task<Result<Datagram>> ReadFrom(Bytes p) override;
  Task<Result<packet::PooledDatagram>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(ConstBytes p, netip::AddrPort to) override { return conn_->WriteTo(p, to); }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  PacketConn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const;
  bool WriterReplaceable() const { return true; }
  // These connections enforce read deadlines themselves.
  bool NeedAdditionalReadDeadline() const override { return false; }
  bool Native() const { return disable_pipe_.load(); }

 private:
  explicit NetPacketConn(PacketConnPtr c);
  enum class Slot { kIdle, kInFlight, kPending };
  enum class Kind { kReadFrom, kWaitReadFrom };
  struct Result_ {
    Kind kind;
    std::vector<uint8_t> data;      // kReadFrom
    packet::PooledDatagram pooled;  // kWaitReadFrom
    netip::AddrPort from;
    std::optional<Error> err;
  };
  template <class Take, class Direct, class Start>
  auto ReadImpl(Take take, Direct direct, Start start) -> decltype(direct());

  PacketConnPtr conn_;
  packet::EnhancePacketConnPtr enhanced_;
  mutable std::mutex mu_;
  Deadline deadline_;
  PipeDeadline pipe_deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
  Slot slot_ = Slot::kIdle;
  std::optional<Result_> pending_;
  Notifier slot_changed_;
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
  // A pipe has no IP address: both are the zero value, and Addr() names it.
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  static CustomAddr Addr() { return CustomAddr("pipe", "pipe"); }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }

  // Options of WaitReadBuffer's buffers; always false (no waiter of its own).
  bool InitializeReadWaiter(size_t front_headroom, size_t rear_headroom, size_t mtu);
  // Reads one chunk into a new pooled buffer (MTU plus headrooms when an MTU
  // is set, else 32 KiB), its payload starting after the front headroom.
  Task<Result<buf::Buffer>> WaitReadBuffer();

  struct Shared;
  PipeConn(std::shared_ptr<Shared> sh, int side, Executor ex)
      : sh_(std::move(sh)), side_(side), ex_(std::move(ex)) {}
  ~PipeConn() override;

 private:
  Task<Result<size_t>> ReadInto(Bytes p);
  std::shared_ptr<Shared> sh_;
  int side_;
  Executor ex_;
  PipeDeadline read_deadline_, write_deadline_;
  std::mutex opt_mu_;
  size_t front_ = 0, rear_ = 0, mtu_ = 0;
};

}  // namespace zarvo::net::deadline
