// The packet multiplexer: one reader takes every packet off the link and
// sorts it by its first byte into a control queue (64) and a data queue
// (256); writers of both kinds share the link through a gate that lets
// waiting control writers go before waiting data writers. The first close
// fixes the terminal error that every later operation reports; when the
// link failed on its own, what was queued can still be read.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/wait.h"
#include "engine/transport/openvpn/link.h"

namespace zarvo::openvpn {

using async::Context;
using Packet = std::vector<uint8_t>;

// "openvpn control retransmitter stopped": the session's cause for ending a
// retransmission pass; under writeCancelAllowActiveStop it leaves a write
// in progress and the link alone.
const Error& errControlRetransmitterStopped();

// What a cancellation of the writer's context does while its bytes are
// being written to the link.
enum class activeWriteCancelPolicy {
  writeCancelIgnore = 0,
  writeCancelClose = 1,
  writeCancelAllowActiveStop = 2,
};

// What the reliable control channel needs of the multiplexer.
class ControlIO {
 public:
  virtual ~ControlIO() = default;
  virtual void Close() = 0;
  virtual netip::AddrPort LocalAddr() const = 0;
  virtual Task<Result<Packet>> ReadPacket(Context ctx) = 0;
  virtual netip::AddrPort RemoteAddr() const = 0;
  // A cancellation of ctx while the bytes are being written ends the link.
  virtual Task<Result<void>> WritePacket(Context ctx, ConstBytes packet) = 0;
  // The same, except that the cause errControlRetransmitterStopped leaves
  // the link open.
  virtual Task<Result<void>> WritePacketAllowActiveStop(Context ctx, ConstBytes packet) = 0;
  // Told once the server's first reset was accepted (initialPacketReceiver).
  virtual void markInitialPacketReceived() {}
};

namespace detail {

// A bounded first-in first-out queue of packets.
class PacketQueue {
 public:
  explicit PacketQueue(size_t cap) : cap_(cap) {}
  // Waits for room; false when stop ended the wait first.
  Task<bool> Push(Packet p, Context stop);
  bool TryPop(Packet* out);
  // Registration of a wait for a push after gen.
  uint64_t Generation() const { return pushed_.Generation(); }
  async::Arm Pushed(uint64_t gen) const { return pushed_.After(gen); }
  size_t Len() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<Packet> items_;
  async::Notifier pushed_, popped_;
};

struct writeWaiter;

}  // namespace detail

enum class writeWaiterState { waiterWaiting = 0, waiterGranted = 1, waiterDone = 2 };

// One link write at a time; waiting control writers before waiting data
// writers, each class in arrival order. The uncontended path allocates
// nothing.
class priorityWriteGate {
 public:
  using Waiter = std::shared_ptr<detail::writeWaiter>;
  // The holder's waiter (none when the gate was free), or why it gave up:
  // the closed-connection error when done ended, else ctx's error.
  Task<Result<Waiter>> acquire(Context ctx, Context done, bool control);
  void release(const Waiter& w);
  void abandon(const Waiter& w);

 private:
  void grantNextLocked();

  std::mutex mu_;
  bool active_ = false;
  std::deque<Waiter> control_, data_;
};

class PacketMux final : public ControlIO, public std::enable_shared_from_this<PacketMux> {
 public:
  static constexpr size_t kControlQueue = 64;
  static constexpr size_t kDataQueue = 256;

  explicit PacketMux(PacketIOPtr io);
  ~PacketMux() override;

  // The reader; returns when the link fails or the multiplexer closes.
  Task<void> Run();

  Task<Result<Packet>> ReadPacket(Context ctx) override { return read(std::move(ctx), &control_); }
  // The data path's read.
  Task<Result<Packet>> ReadData(Context ctx) { return read(std::move(ctx), &data_); }
  Task<Result<void>> WritePacket(Context ctx, ConstBytes packet) override {
    return write(std::move(ctx), packet, true, activeWriteCancelPolicy::writeCancelClose);
  }
  Task<Result<void>> WritePacketAllowActiveStop(Context ctx, ConstBytes packet) override {
    return write(std::move(ctx), packet, true, activeWriteCancelPolicy::writeCancelAllowActiveStop);
  }
  // Data packets go with (data, writeCancelIgnore).
  Task<Result<void>> WriteData(Context ctx, ConstBytes packet) {
    return write(std::move(ctx), packet, false, activeWriteCancelPolicy::writeCancelIgnore);
  }
  Task<Result<void>> write(Context ctx, ConstBytes packet, bool control, activeWriteCancelPolicy policy);

  void markInitialPacketReceived() override { initialPacketReceived_.store(true); }
  // Closes with the closed-connection error, without draining.
  void Close() override;
  void closeWithErrorMode(std::optional<Error> err, bool drain);
  Error terminalError() const;
  bool Closed() const { return done_.Done(); }

  netip::AddrPort LocalAddr() const override { return io_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return io_->RemoteAddr(); }

 private:
  Task<Result<Packet>> read(Context ctx, detail::PacketQueue* q);
  Result<Packet> readAfterClose(detail::PacketQueue* q);

  PacketIOPtr io_;
  detail::PacketQueue control_{kControlQueue};
  detail::PacketQueue data_{kDataQueue};
  Context done_;
  async::CancelFunc closeDone_;
  priorityWriteGate gate_;
  std::atomic<bool> initialPacketReceived_{false};
  std::once_flag closeOnce_;
  mutable std::mutex errMu_;
  std::optional<Error> closeErr_;
  bool drainReads_ = false;
};

// The registration of a wait for the end of c, for async::WaitFor.
async::Arm ContextEnds(const Context& c);

}  // namespace zarvo::openvpn
