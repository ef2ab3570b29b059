#include "engine/common/net/packet/packet.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/mutex.h"
#include "engine/common/net/udp.h"
#include "engine/common/async/hop.h"

namespace zarvo::net::packet {

buf::Buffer ReadWaitOptions::NewBuffer(size_t size) const {
  size_t payload = mtu > 0 ? mtu : (front_headroom + rear_headroom < size ? size - front_headroom - rear_headroom : 0);
  return buf::Buffer::NewWithHeadroom(front_headroom, payload, rear_headroom);
}

namespace {

namespace asio = boost::asio;

// A datagram read into block: the block goes with it, or back to the pool
// when the datagram is empty.
PooledDatagram Pooled(pool::Block block, Datagram d) {
  PooledDatagram out;
  out.from = std::move(d.from);
  if (d.size > 0) {
    out.data = Bytes(block.data(), std::min(d.size, block.size()));
    out.release = Release(block.Release());
  }
  return out;
}

// The plain operations of an adapter, passed to the connection it wraps.
// Adapters change how a datagram is handed out, never its bytes, so a copy
// loop may go past them.
template <class Inner>
class Over : public EnhancePacketConn {
 public:
  explicit Over(std::shared_ptr<Inner> c) : c_(std::move(c)) {}
  Task<Result<Datagram>> ReadFrom(Bytes buf) override { return c_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, Destination to) override { return c_->WriteTo(buf, std::move(to)); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return c_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  PacketConn* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<Inner> c_;
};

// Any packet connection: each datagram is read into a block that holds the
// largest one, since a read into less would cut it.
class enhancePacketConn final : public Over<PacketConn> {
 public:
  using Over::Over;
  Task<Result<PooledDatagram>> WaitReadFrom() override {
    pool::Block block(kMaxDatagram);
    auto d = co_await c_->ReadFrom(block.span());
    if (!d) co_return Fail(d.error());  // the block goes back here
    co_return Pooled(std::move(block), std::move(*d));
  }
};

// The platform's UDP socket: waits until a datagram is there and only then
// takes a block, so an idle socket holds none; a receive never blocks. The
// datagram goes into a 16 KiB block and, past that, into a spare one for
// the rest: a longer datagram is joined into a block of its size, so it
// arrives whole while the common small one is neither copied nor held in
// a 64 KiB block.
class enhanceUDPConn final : public Over<UdpConn> {
 public:
  using Over::Over;
  Task<Result<PooledDatagram>> WaitReadFrom() override {
    for (;;) {
      if (auto w = co_await c_->WaitReadable(); !w) co_return Fail(w.error());
      pool::Block block(kPacketBlock);
      pool::Block rest(kMaxDatagram - kPacketBlock);
      auto d = c_->TryReadFrom(block.span().first(kPacketBlock), rest.span());
      if (!d) {
        // Another reader took the datagram: wait again.
        if (Is(d.error(), std::errc::operation_would_block)) continue;
        co_return Fail(d.error());
      }
      if (d->size > kPacketBlock) {
        pool::Block whole(d->size);
        std::memcpy(whole.data(), block.data(), kPacketBlock);
        std::memcpy(whole.data() + kPacketBlock, rest.data(), d->size - kPacketBlock);
        block = std::move(whole);
      }
      co_return Pooled(std::move(block), std::move(*d));
    }
  }
};

// A SingPacketConn: the buffers of its read waiter are handed over as they
// are; without a waiter ReadPacket fills a 16 KiB buffer.
class enhanceSingPacketConn final : public Over<PacketConn>, public SingPacketConn {
 public:
  enhanceSingPacketConn(PacketConnPtr c, SingPacketConn* sing) : Over(std::move(c)), sing_(sing) {
    waiter_ = sing_->CreateReadWaiter();
    if (waiter_) waiter_->InitializeReadWaiter({});
  }
  Task<Result<PooledDatagram>> WaitReadFrom() override {
    buf::Buffer b;
    Destination from;
    if (waiter_) {
      auto r = co_await waiter_->WaitReadPacket();
      if (!r) co_return Fail(r.error());
      b = std::move(r->buffer);
      from = std::move(r->destination);
    } else {
      b = buf::Buffer::NewSize(kMaxDatagram);
      auto r = co_await sing_->ReadPacket(&b);
      if (!r) co_return Fail(r.error());  // b goes back here
      from = std::move(*r);
    }
    PooledDatagram out;
    out.from = std::move(from);
    if (!b.IsEmpty()) {
      out.data = b.Bytes();
      out.release = Release(std::move(b));  // moving keeps the bytes where they are
    }
    co_return out;
  }
  Task<Result<Destination>> ReadPacket(buf::Buffer* b) override { return sing_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer b, Destination to) override {
    return sing_->WritePacket(std::move(b), std::move(to));
  }
  PacketReadWaiterPtr CreateReadWaiter() override { return sing_->CreateReadWaiter(); }

 private:
  SingPacketConn* sing_;  // c_ itself
  PacketReadWaiterPtr waiter_;
};

// A WithBufferPacketConn: the block is taken once the datagram's size is
// known, and sized to it.
class enhanceWithBufferPacketConn final : public Over<PacketConn>, public WithBufferPacketConn {
 public:
  enhanceWithBufferPacketConn(PacketConnPtr c, WithBufferPacketConn* wb) : Over(std::move(c)), wb_(wb) {}
  Task<Result<PooledDatagram>> WaitReadFrom() override {
    pool::Block block;
    GetBuffer get = [&block](size_t size) -> Bytes {
      block = pool::Block(size);
      return block.span();
    };
    auto d = co_await wb_->ReadFromWithBuffer(get);
    if (!d) co_return Fail(d.error());  // a block taken goes back here
    co_return Pooled(std::move(block), std::move(*d));
  }
  Task<Result<Datagram>> ReadFromWithBuffer(GetBuffer get) override { return wb_->ReadFromWithBuffer(std::move(get)); }

 private:
  WithBufferPacketConn* wb_;  // c_ itself
};

// Keeps what a call needs alive until the call ends, even when the caller
// lets go of the adapter meanwhile.
template <class T>
Task<T> Holding([[maybe_unused]] EnhancePacketConnPtr c, [[maybe_unused]] std::shared_ptr<const void> ref,
                Task<T> call) {
  co_return co_await std::move(call);
}

class refPacketConn : public Over<EnhancePacketConn> {
 public:
  refPacketConn(EnhancePacketConnPtr c, std::shared_ptr<const void> ref) : Over(std::move(c)), ref_(std::move(ref)) {}
  Task<Result<PooledDatagram>> WaitReadFrom() override { return Holding(c_, ref_, c_->WaitReadFrom()); }
  Task<Result<Datagram>> ReadFrom(Bytes buf) override { return Holding(c_, ref_, c_->ReadFrom(buf)); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, Destination to) override {
    return Holding(c_, ref_, c_->WriteTo(buf, std::move(to)));
  }

 protected:
  std::shared_ptr<const void> ref_;  // held for the adapter's whole life, also after Close
};

class refSingPacketConn final : public refPacketConn, public SingPacketConn {
 public:
  refSingPacketConn(EnhancePacketConnPtr c, std::shared_ptr<const void> ref, std::shared_ptr<SingPacketConn> sing)
      : refPacketConn(std::move(c), std::move(ref)), sing_(std::move(sing)) {}
  Task<Result<Destination>> ReadPacket(buf::Buffer* b) override { return Holding(c_, ref_, sing_->ReadPacket(b)); }
  Task<Result<void>> WritePacket(buf::Buffer b, Destination to) override {
    return Holding(c_, ref_, sing_->WritePacket(std::move(b), std::move(to)));
  }

 private:
  std::shared_ptr<SingPacketConn> sing_;
};

// Runs call (not started yet) while holding m. A writer cancelled while it
// waits for the lock writes nothing.
template <class T>
Task<Result<T>> LockedHere(std::shared_ptr<async::Mutex> m, [[maybe_unused]] EnhancePacketConnPtr c,
                           Task<Result<T>> call) {
  auto hold = co_await m->Hold();
  if (!hold) co_return Fail(errs::Canceled());
  co_return co_await std::move(call);
}

// As LockedHere, on c's executor: a writer on another loop hands the write
// over and waits for it, as the relay does, so the wrapped connection is
// written from its own executor only, whoever holds the lock.
template <class T>
Task<Result<T>> Locked(std::shared_ptr<async::Mutex> m, EnhancePacketConnPtr c, Task<Result<T>> call) {
  auto here = co_await asio::this_coro::executor;
  Executor own = c->GetExecutor();
  auto locked = LockedHere(std::move(m), std::move(c), std::move(call));
  if (!own || here == own) co_return co_await std::move(locked);
  auto hop = zarvo::async::On(own, std::move(locked));
  co_return co_await std::move(hop);
}

// No WriterReplaceable: a copy loop must not write past the lock.
class threadSafePacketConn : public Over<EnhancePacketConn> {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr c)
      : Over(std::move(c)), access_(std::make_shared<async::Mutex>()) {}
  Task<Result<PooledDatagram>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, Destination to) override {
    return Locked(access_, c_, c_->WriteTo(buf, std::move(to)));
  }
  bool WriterReplaceable() const override { return false; }

 protected:
  std::shared_ptr<async::Mutex> access_;
};

class threadSafeSingPacketConn final : public threadSafePacketConn, public SingPacketConn {
 public:
  threadSafeSingPacketConn(EnhancePacketConnPtr c, std::shared_ptr<SingPacketConn> sing)
      : threadSafePacketConn(std::move(c)), sing_(std::move(sing)) {}
  Task<Result<Destination>> ReadPacket(buf::Buffer* b) override { return sing_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer b, Destination to) override {
    return Locked(access_, c_, sing_->WritePacket(std::move(b), std::move(to)));
  }

 private:
  std::shared_ptr<SingPacketConn> sing_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr c) {
  if (auto u = std::dynamic_pointer_cast<UdpConn>(c)) return std::make_shared<enhanceUDPConn>(std::move(u));
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(c)) return e;
  if (auto* s = dynamic_cast<SingPacketConn*>(c.get())) return std::make_shared<enhanceSingPacketConn>(std::move(c), s);
  if (auto* w = dynamic_cast<WithBufferPacketConn*>(c.get()))
    return std::make_shared<enhanceWithBufferPacketConn>(std::move(c), w);
  return std::make_shared<enhancePacketConn>(std::move(c));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr c, std::shared_ptr<const void> ref) {
  auto sing = std::dynamic_pointer_cast<SingPacketConn>(c);
  auto e = NewEnhancePacketConn(std::move(c));
  if (sing) return std::make_shared<refSingPacketConn>(std::move(e), std::move(ref), std::move(sing));
  return std::make_shared<refPacketConn>(std::move(e), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr c) {
  auto sing = std::dynamic_pointer_cast<SingPacketConn>(c);
  auto e = NewEnhancePacketConn(std::move(c));
  if (sing) return std::make_shared<threadSafeSingPacketConn>(std::move(e), std::move(sing));
  return std::make_shared<threadSafePacketConn>(std::move(e));
}

}  // namespace zarvo::net::packet
