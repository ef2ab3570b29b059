/*
 * A receive loop turns each datagram into a SocketPacket with metadata and hands it to the tunnel,
 * which later answers through WriteBack and releases the packet through Drop. The socket, the
 * counters and the last reply source live in a State shared by the inbound, the loop and every
 * packet. CountedPacket keeps the same kind of counts without a socket.
 */
#include "tests/support/pipeline/packet_inbound.h"

#include <sys/socket.h>

#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/udp.h"
#include "engine/common/pool/pool.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::pipeline {

namespace asio = boost::asio;

// Packets can outlive the inbound, so each holds this by shared pointer. The first four fields are
// set before the loop starts and not reassigned; after that only the atomics and lastSource,
// guarded by mu, change.
struct TestPacketInbound::State {
  std::shared_ptr<constant::Tunnel> tunnel;
  constant::Type type;
  std::string forward;
  std::shared_ptr<net::UdpConn> socket;
  std::atomic<int64_t> made{0}, dropped{0}, droppedTwice{0}, replies{0};
  mutable std::mutex mu;
  std::optional<netip::AddrPort> lastSource;
};

namespace {

using PacketStatePtr = std::shared_ptr<TestPacketInbound::State>;

class SocketPacket final : public constant::UDPPacket {
 public:
  // The payload is `payload` bytes of buf from `offset` on.
  SocketPacket(PacketStatePtr st, pool::Slice buf, size_t offset, netip::AddrPort client)
      : st_(std::move(st)), buf_(buf), offset_(offset), client_(client) {}
  // Gives the buffer back when Drop was never called, without counting it, so a forgotten release
  // shows as made exceeding dropped.
  ~SocketPacket() override {
    if (buf_.data) (void)pool::Put(buf_);
  }
  net::ConstBytes Data() const override { return {buf_.data + offset_, buf_.len - offset_}; }
  void Drop() override {
    // The exchange lets exactly one caller through even when two threads race, so the buffer
    // enters the pool once; later calls are only counted.
    if (dropped_.exchange(true)) {
      st_->droppedTwice.fetch_add(1);
      return;
    }
    (void)pool::Put(std::exchange(buf_, pool::Slice{}));
    st_->dropped.fetch_add(1);
  }
  constant::NetAddr LocalAddr() const override { return client_; }
  async::Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    // A port forward answers from its own socket, whatever the source.
    // Recorded first: the client may act on the reply at once.
    {
      std::lock_guard lk(st_->mu);
      st_->lastSource = addr;
    }
    st_->replies.fetch_add(1);
    // Declared outside the branch because b points into it until sendto has run.
    std::vector<uint8_t> framed;
    if (st_->forward.empty()) {
      auto e = socks5::EncodeUDPPacket(socks5::AddrFromStdAddrPort(addr.addr(), addr.port()), b);
      if (!e) co_return Fail(e.error());
      framed = std::move(*e);
      b = framed;
    }
    // Straight to the kernel: replies come from flow tasks on other threads
    // than the one the socket belongs to.
    const auto to = net::ToEndpoint<asio::ip::udp::endpoint>(client_);
    // MSG_DONTWAIT makes a full socket buffer an error instead of blocking the flow's thread.
    const ssize_t n = ::sendto(st_->socket->Socket().native_handle(), b.data(), b.size(), MSG_DONTWAIT, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (n < 0) co_return Fail(Error("write back failed"));
    co_return static_cast<size_t>(n);
  }

 private:
  PacketStatePtr st_;
  pool::Slice buf_;
  size_t offset_;
  netip::AddrPort client_;
  std::atomic<bool> dropped_{false};
};

async::Task<void> ServePackets(PacketStatePtr st) {
  auto s = st->socket;
  for (;;) {
    auto ready = co_await s->WaitReadable();
    if (!ready) co_return;
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short. It is
    // taken only after the socket is readable, so an idle loop holds no buffer.
    pool::Slice buf = pool::Get(65536);
    auto d = s->TryReadFrom({buf.data, buf.len});
    if (!d) {
      (void)pool::Put(buf);
      // Readiness can be reported with nothing left to read; that means waiting again, while other
      // errors end the loop.
      if (d.error().Code() == std::make_error_code(std::errc::operation_would_block)) continue;
      co_return;
    }
    buf.len = d->size;
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = st->type;
    const netip::AddrPort client = d->from.ToAddrPort();
    m->SrcIP = client.addr();
    m->SrcPort = client.port();
    m->InIP = s->LocalAddr().addr();
    m->InPort = s->LocalAddr().port();
    size_t offset = 0;
    std::string target = st->forward;
    if (target.empty()) {
      // A datagram whose header does not decode is discarded before made is raised, so it does not
      // enter the counts.
      auto u = socks5::DecodeUDPPacket({buf.data, buf.len});
      if (!u) {
        (void)pool::Put(buf);
        continue;
      }
      target = socks5::AddrString(u->addr);
      // The payload is a view into buf, so the distance between the pointers is the header's
      // length. With an IPv4 target that is 10: a 40-byte datagram leaves 30 bytes for Data().
      offset = static_cast<size_t>(u->payload.data() - buf.data);
    }
    if (auto set = m->SetRemoteAddress(target); !set) {
      (void)pool::Put(buf);
      continue;
    }
    // Counted before the handover, since the tunnel may drop the packet at once. From the next
    // line on the packet owns buf, and the loop must not return it to the pool.
    st->made.fetch_add(1);
    st->tunnel->HandleUDPPacket(std::make_shared<SocketPacket>(st, buf, offset, client), std::move(m));
  }
}

}  // namespace

TestPacketInbound::TestPacketInbound(async::Runtime& rt, std::shared_ptr<constant::Tunnel> t, constant::Type type,
                                     std::string forward, uint16_t port)
    : st_(std::make_shared<State>()) {
  st_->tunnel = std::move(t);
  st_->type = type;
  st_->forward = std::move(forward);
  auto l = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), port});
  // Without a socket no loop is started, and Port() reports 0.
  if (!l) return;
  st_->socket = std::move(*l);
  async::Spawn(rt.ExecutorAt(0), ServePackets(st_));
}

TestPacketInbound::~TestPacketInbound() {
  // Closing ends the loop's wait; the loop's own reference keeps the State alive until it has
  // returned.
  if (st_->socket) st_->socket->Close();
}

uint16_t TestPacketInbound::Port() const { return st_->socket ? st_->socket->LocalAddr().port() : 0; }

std::string TestPacketInbound::Addr() const { return st_->socket ? st_->socket->LocalAddr().ToString() : ""; }

TestPacketInbound::Counts TestPacketInbound::Counted() const {
  // Four separate loads, not one snapshot: compare them once traffic has settled.
  return {st_->made.load(), st_->dropped.load(), st_->droppedTwice.load(), st_->replies.load()};
}

std::optional<netip::AddrPort> TestPacketInbound::LastReplySource() const {
  std::lock_guard lk(st_->mu);
  return st_->lastSource;
}

CountedPacket::CountedPacket(std::shared_ptr<Tally> tally, netip::AddrPort client, std::string payload)
    : tally_(std::move(tally)), client_(client), payload_(std::move(payload)) {
  tally_->made.fetch_add(1);
}

net::ConstBytes CountedPacket::Data() const {
  // Points into payload_, so it stays readable after Drop for as long as the packet lives.
  return {reinterpret_cast<const uint8_t*>(payload_.data()), payload_.size()};
}

void CountedPacket::Drop() {
  if (dropped_.exchange(true)) {
    tally_->droppedTwice.fetch_add(1);
    return;
  }
  tally_->dropped.fetch_add(1);
}

async::Task<Result<size_t>> CountedPacket::WriteBack(net::ConstBytes b, netip::AddrPort) {
  // Nothing is sent: the reply is counted and reported as fully written.
  tally_->replies.fetch_add(1);
  co_return b.size();
}

}  // namespace zarvo::pipeline
