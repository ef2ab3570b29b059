#include "engine/common/net/packet/packet.h"

#include <mutex>

#include "engine/common/net/notifier.h"

namespace zarvo::net::packet {

namespace {

class Forward : public EnhancePacketConn {
 public:
  explicit Forward(EnhancePacketConnPtr c) : c_(std::move(c)) {}
  Task<Result<Datagram>> ReadFrom(Bytes buf) override { return c_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::AddrPort to) override { return c_->WriteTo(buf, to); }
  Task<Result<PooledDatagram>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return c_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  PacketConn* Upstream() const override { return c_.get(); }

 protected:
  EnhancePacketConnPtr c_;
};

class Enhanced final : public EnhancePacketConn {
 public:
  explicit Enhanced(PacketConnPtr c) : c_(std::move(c)) {}
  Task<Result<Datagram>> ReadFrom(Bytes buf) override { return c_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::AddrPort to) override { return c_->WriteTo(buf, to); }
  Task<Result<PooledDatagram>> WaitReadFrom() override {
    pool::Block block(kPacketBlock);
    auto d = co_await c_->ReadFrom(block.span());
    if (!d) co_return Fail(d.error());  // the block goes back here
    PooledDatagram out;
    out.from = d->from;
    if (d->size > 0) {
      out.data = Bytes(block.data(), d->size);
      out.release = Release(block.Release());
    }
    co_return out;
  }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return c_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  PacketConn* Upstream() const override { return c_.get(); }

 private:
  PacketConnPtr c_;
};

class RefConn final : public Forward {
 public:
  RefConn(EnhancePacketConnPtr c, std::shared_ptr<const void> ref) : Forward(std::move(c)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<const void> ref_;
};

// A lock for coroutines: waiting for it suspends, never blocks a thread.
class AsyncMutex {
 public:
  Task<void> Lock() {
    for (;;) {
      uint64_t gen = changed_.Generation();
      if (TryLock()) co_return;
      co_await changed_.Wait(gen);
    }
  }
  void Unlock() {
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    changed_.Notify();
  }

 private:
  bool TryLock() {
    std::lock_guard lk(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  std::mutex mu_;
  bool busy_ = false;
  Notifier changed_;
};

class ThreadSafe final : public Forward {
 public:
  explicit ThreadSafe(EnhancePacketConnPtr c) : Forward(std::move(c)), access_(std::make_shared<AsyncMutex>()) {}
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::AddrPort to) override { return Locked(access_, c_, buf, to); }

 private:
  static Task<Result<size_t>> Locked(std::shared_ptr<AsyncMutex> m, EnhancePacketConnPtr c, ConstBytes buf,
                                     netip::AddrPort to) {
    co_await m->Lock();
    // Unlocks also when the write is cancelled and its frame destroyed.
    struct Unlocker {
      AsyncMutex* m;
      ~Unlocker() { m->Unlock(); }
    } unlock{m.get()};
    co_return co_await c->WriteTo(buf, to);
  }
  std::shared_ptr<AsyncMutex> access_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr c) {
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(c)) return e;
  return std::make_shared<Enhanced>(std::move(c));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr c, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(NewEnhancePacketConn(std::move(c)), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr c) {
  return std::make_shared<ThreadSafe>(NewEnhancePacketConn(std::move(c)));
}

}  // namespace zarvo::net::packet
