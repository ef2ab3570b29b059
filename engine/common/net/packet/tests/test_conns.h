// Packet connections of the other shapes, over real UDP sockets on loopback,
// for the adapter and deadline tests.
#pragma once

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/packet/packet.h"
#include "engine/common/net/udp.h"

namespace zarvo::net::packet::testconns {

// Passes every call to a UDP socket: a packet connection of no known kind.
class PlainConn : public PacketConn {
 public:
  explicit PlainConn(std::shared_ptr<UdpConn> u) : u_(std::move(u)) {}
  Task<Result<Datagram>> ReadFrom(Bytes buf) override { return u_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, Destination to) override { return u_->WriteTo(buf, std::move(to)); }
  void Close() override { u_->Close(); }
  netip::AddrPort LocalAddr() const override { return u_->LocalAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return u_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return u_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return u_->GetExecutor(); }

 protected:
  std::shared_ptr<UdpConn> u_;
};

// The tag every datagram for a TaggedConn ends with: the datagram is from
// the sending socket, or from the name "name.test" at the sender's port, or
// the read of it fails with ErrTagged().
inline constexpr uint8_t kFromSender = 0;
inline constexpr uint8_t kFromName = 1;
inline constexpr uint8_t kFailRead = 2;
inline const Error& ErrTagged() {
  static const Error e("tagged read failure");
  return e;
}

// A SingPacketConn over a UDP socket whose datagrams carry a tag (last
// byte) saying which destination they come from; with a read waiter when
// asked for one.
class TaggedConn final : public PlainConn, public SingPacketConn, public std::enable_shared_from_this<TaggedConn> {
 public:
  TaggedConn(std::shared_ptr<UdpConn> u, bool with_waiter) : PlainConn(std::move(u)), with_waiter_(with_waiter) {}

  Task<Result<Datagram>> ReadFrom(Bytes buf) override {
    auto d = co_await u_->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    auto from = Untag(buf, d->size, d->from);
    if (!from) co_return Fail(from.error());
    co_return Datagram{d->size == 0 ? 0 : d->size - 1, std::move(*from)};
  }
  Task<Result<Destination>> ReadPacket(buf::Buffer* b) override {
    auto d = co_await u_->ReadFrom(b->FreeBytes());
    if (!d) co_return Fail(d.error());
    auto from = Untag(b->FreeBytes(), d->size, d->from);
    if (!from) co_return Fail(from.error());
    if (d->size > 0) b->Extend(d->size - 1);
    co_return std::move(*from);
  }
  Task<Result<void>> WritePacket(buf::Buffer b, Destination to) override {
    auto w = co_await u_->WriteTo(b.Bytes(), std::move(to));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  PacketReadWaiterPtr CreateReadWaiter() override {
    if (!with_waiter_) return nullptr;
    return std::make_shared<Waiter>(shared_from_this());
  }

  // A waiter that makes buffers of the shape asked for and fills them with
  // ReadPacket; it remembers the shape and the last payload it made.
  class Waiter final : public PacketReadWaiter {
   public:
    explicit Waiter(std::shared_ptr<TaggedConn> c) : c_(std::move(c)) {}
    bool InitializeReadWaiter(const ReadWaitOptions& o) override {
      c_->options = o;
      c_->initialized = true;
      return false;
    }
    Task<Result<PacketBuffer>> WaitReadPacket() override {
      buf::Buffer b = c_->options.NewBuffer(kPacketBlock);
      auto from = co_await c_->ReadPacket(&b);
      if (!from) co_return Fail(from.error());
      b.OverCap(c_->options.rear_headroom);
      c_->last_payload = b.Bytes().data();
      co_return PacketBuffer{std::move(b), std::move(*from)};
    }

   private:
    std::shared_ptr<TaggedConn> c_;
  };

  ReadWaitOptions options;
  bool initialized = false;
  const uint8_t* last_payload = nullptr;

 private:
  static Result<Destination> Untag(Bytes got, size_t n, const Destination& sender) {
    if (n == 0) return sender;
    if (got[n - 1] == kFailRead) return Fail(ErrTagged());
    if (got[n - 1] == kFromName) return Destination::Name("name.test", sender.port());
    return sender;
  }
  bool with_waiter_;
};

// A connection that knows the size of the next datagram before it reads:
// it receives into a scratch area, then asks for a buffer of that size.
class SizedConn final : public PlainConn, public WithBufferPacketConn {
 public:
  using PlainConn::PlainConn;
  Task<Result<Datagram>> ReadFromWithBuffer(GetBuffer get) override {
    std::vector<uint8_t> scratch(65536);
    auto d = co_await u_->ReadFrom(scratch);
    if (!d) co_return Fail(d.error());
    asked.push_back(d->size);
    Bytes dst = get(d->size);
    std::copy_n(scratch.begin(), std::min(d->size, dst.size()), dst.begin());
    co_return Datagram{std::min(d->size, dst.size()), d->from};
  }
  std::vector<size_t> asked;  // the sizes it asked buffers for
};

// Writes that take several turns of the executor and record how many run
// at once, and how many ran off the connection's executor (a stream carrier
// would abort there), through WriteTo and WritePacket alike.
class OverlapConn final : public PlainConn, public SingPacketConn {
 public:
  using PlainConn::PlainConn;
  Task<Result<size_t>> WriteTo(ConstBytes buf, Destination) override {
    co_await Turns();
    co_return buf.size();
  }
  Task<Result<Destination>> ReadPacket(buf::Buffer*) override { co_return Fail(errs::EOF_()); }
  Task<Result<void>> WritePacket(buf::Buffer, Destination) override {
    co_await Turns();
    co_return Result<void>{};
  }
  std::atomic<int> active{0}, most{0}, writes{0}, foreign{0};

 private:
  Task<void> Turns() {
    if (!GetExecutor().target<boost::asio::io_context::executor_type>()->running_in_this_thread()) ++foreign;
    int now = ++active;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    --active;
    ++writes;
  }
};

}  // namespace zarvo::net::packet::testconns
