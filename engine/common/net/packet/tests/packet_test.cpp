#include "engine/common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/packet/tests/test_conns.h"
#include "engine/common/net/udp.h"
#include "tests/support/coro.h"

namespace zarvo::net::packet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testconns;

using ::zarvo::testing::RunOn;

std::shared_ptr<UdpConn> Udp(const Executor& ex) { return *UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0}); }

// Sends each payload as one datagram from `from` to `to`.
void Send(const Executor& ex, std::shared_ptr<UdpConn> from, netip::AddrPort to,
          std::vector<std::vector<uint8_t>> payloads) {
  auto r = RunOn(ex, [](std::shared_ptr<UdpConn> u, netip::AddrPort to,
                        std::vector<std::vector<uint8_t>> ps) -> Task<Result<void>> {
    for (auto& p : ps)
      if (auto w = co_await u->WriteTo(p, to); !w) co_return Fail(w.error());
    co_return Result<void>{};
  }(std::move(from), to, std::move(payloads)));
  ASSERT_TRUE(r) << r.error().Text();
}

std::vector<uint8_t> Of(Bytes b) { return {b.begin(), b.end()}; }

// Each kind of connection gets its adapter; an enhanced one is returned as
// it is, and every adapter lets a copy loop past it.
TEST(Packet, EnhanceChoosesTheAdapterByKind) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto udp = Udp(ex);
  auto e = NewEnhancePacketConn(udp);
  EXPECT_NE(static_cast<PacketConn*>(e.get()), static_cast<PacketConn*>(udp.get()));
  EXPECT_EQ(e->Upstream(), udp.get());
  EXPECT_EQ(NewEnhancePacketConn(e), e);
  EXPECT_EQ(dynamic_cast<SingPacketConn*>(e.get()), nullptr);

  auto tagged = std::make_shared<TaggedConn>(Udp(ex), false);
  auto es = NewEnhancePacketConn(tagged);
  EXPECT_NE(dynamic_cast<SingPacketConn*>(es.get()), nullptr);
  EXPECT_EQ(es->Upstream(), tagged.get());

  auto sized = std::make_shared<SizedConn>(Udp(ex));
  auto ew = NewEnhancePacketConn(sized);
  EXPECT_NE(dynamic_cast<WithBufferPacketConn*>(ew.get()), nullptr);

  auto plain = std::make_shared<PlainConn>(Udp(ex));
  auto ep = NewEnhancePacketConn(plain);
  EXPECT_EQ(dynamic_cast<SingPacketConn*>(ep.get()), nullptr);
  EXPECT_EQ(dynamic_cast<WithBufferPacketConn*>(ep.get()), nullptr);

  for (const auto& a : {e, es, ew, ep}) {
    EXPECT_TRUE(a->ReaderReplaceable());
    EXPECT_TRUE(a->WriterReplaceable());
    a->Close();
  }
}

TEST(Packet, UdpSocketHandsOutPooledDatagrams) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto a = Udp(ex), b = Udp(ex);
  auto e = NewEnhancePacketConn(a);
  Send(ex, b, a->LocalAddr(), {{1, 2, 3}, {}, std::vector<uint8_t>(9000, 7)});
  auto d = RunOn(ex, e->WaitReadFrom());
  ASSERT_TRUE(d);
  EXPECT_EQ(Of(d->data), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(d->from, b->LocalAddr());
  EXPECT_TRUE(d->release);
  d->release();
  d->release();  // harmless
  EXPECT_FALSE(d->release);
  // A zero-length datagram: no data, nothing to release, the sender known.
  auto z = RunOn(ex, e->WaitReadFrom());
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->data.empty());
  EXPECT_FALSE(z->release);
  EXPECT_EQ(z->from, b->LocalAddr());
  auto big = RunOn(ex, e->WaitReadFrom());
  ASSERT_TRUE(big);
  EXPECT_EQ(Of(big->data), std::vector<uint8_t>(9000, 7));
  // A passed deadline fails the wait and keeps no block.
  (void)e->SetReadDeadline(std::chrono::steady_clock::now());
  auto f = RunOn(ex, e->WaitReadFrom());
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), errs::DeadlineExceeded()));
}

// Two readers wait on one socket: each datagram goes to exactly one of
// them (the other one's receive would block, and it waits again), and a
// close ends a wait.
TEST(Packet, UdpReadersShareOneSocket) {
  async::Runtime rt(2);
  auto ex = rt.ExecutorAt(0);
  auto a = Udp(ex), b = Udp(ex);
  auto e = NewEnhancePacketConn(a);
  auto read = [](EnhancePacketConnPtr e) -> Task<Result<std::vector<uint8_t>>> {
    auto wait = e->WaitReadFrom();
    auto d = co_await async::Timeout(10s, std::move(wait));
    if (!d) co_return Fail(d.error());
    co_return Of(d->data);
  };
  auto r1 = asio::co_spawn(ex, read(e), asio::use_future);
  auto r2 = asio::co_spawn(ex, read(e), asio::use_future);
  Send(ex, b, a->LocalAddr(), {{1}, {2}});
  auto d1 = r1.get(), d2 = r2.get();
  ASSERT_TRUE(d1 && d2);
  std::vector<std::vector<uint8_t>> got{*d1, *d2};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1}, {2}}));

  auto waiting = asio::co_spawn(ex, e->WaitReadFrom(), asio::use_future);
  RunOn(ex, [](EnhancePacketConnPtr e) -> Task<void> {
    e->Close();
    co_return;
  }(e));
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), errs::Closed())) << closed.error().Text();
}

TEST(Packet, UdpSocketAddresses) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto a = Udp(ex);
  // A socket sends to IPs only.
  auto w = RunOn(ex, a->WriteTo(std::vector<uint8_t>{1}, netip::Destination::Name("example.com", 53)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "write udp " + a->LocalAddr().ToString() + "->example.com:53: invalid argument");
  EXPECT_TRUE(Is(w.error(), std::errc::invalid_argument));
  // A link-local sender keeps its scope as a decimal zone, so an answer
  // leaves on the same interface.
  asio::ip::udp::endpoint ep(asio::ip::make_address_v6("fe80::1"), 53);
  auto v6 = ep.address().to_v6();
  v6.scope_id(3);
  ep.address(v6);
  auto from = FromEndpoint(ep);
  EXPECT_EQ(from.addr().Zone(), "3");
  EXPECT_EQ(netip::Destination(from).ToString(), "[fe80::1%3]:53");
  a->Close();
}

// A SingPacketConn's buffers are handed over as they are (no copy), and a
// datagram from a name keeps the name.
TEST(Packet, SingConnHandsOverItsBuffers) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  for (bool with_waiter : {true, false}) {
    SCOPED_TRACE(with_waiter ? "with a read waiter" : "through ReadPacket");
    auto peer = Udp(ex);
    auto tagged = std::make_shared<TaggedConn>(Udp(ex), with_waiter);
    auto e = NewEnhancePacketConn(tagged);
    EXPECT_EQ(tagged->initialized, with_waiter);
    EXPECT_EQ(tagged->options.front_headroom + tagged->options.rear_headroom + tagged->options.mtu, 0u);
    Send(ex, peer, tagged->LocalAddr(), {{'a', 'b', kFromSender}, {'c', kFromName}, {kFromSender}});
    auto d1 = RunOn(ex, e->WaitReadFrom());
    ASSERT_TRUE(d1);
    EXPECT_EQ(Of(d1->data), (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(d1->from, peer->LocalAddr());
    if (with_waiter) {
      EXPECT_EQ(d1->data.data(), tagged->last_payload);
    }
    auto d2 = RunOn(ex, e->WaitReadFrom());
    ASSERT_TRUE(d2);
    EXPECT_EQ(Of(d2->data), (std::vector<uint8_t>{'c'}));
    EXPECT_EQ(d2->from, netip::Destination::Name("name.test", peer->LocalAddr().port()));
    auto d3 = RunOn(ex, e->WaitReadFrom());
    ASSERT_TRUE(d3);
    EXPECT_TRUE(d3->data.empty());
    EXPECT_FALSE(d3->release);
    // The library operations go to the connection.
    auto* s = dynamic_cast<SingPacketConn*>(e.get());
    ASSERT_NE(s, nullptr);
    auto out = buf::NewSize(16);
    (void)out.WriteString("hi");
    EXPECT_TRUE(RunOn(ex, s->WritePacket(std::move(out), peer->LocalAddr())));
    std::vector<uint8_t> buf(16);
    auto back = RunOn(ex, peer->ReadFrom(buf));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, 2u);
    e->Close();
    peer->Close();
  }
}

// A connection that knows the datagram's size gets a block of that size.
TEST(Packet, SizedConnGetsABlockSizedToTheDatagram) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto peer = Udp(ex);
  auto sized = std::make_shared<SizedConn>(Udp(ex));
  auto e = NewEnhancePacketConn(sized);
  std::vector<std::vector<uint8_t>> payloads{std::vector<uint8_t>(1, 1), std::vector<uint8_t>(100, 2),
                                             std::vector<uint8_t>(30000, 3), {}};
  Send(ex, peer, sized->LocalAddr(), payloads);
  for (const auto& p : payloads) {
    auto d = RunOn(ex, e->WaitReadFrom());
    ASSERT_TRUE(d);
    EXPECT_EQ(Of(d->data), p);
    EXPECT_EQ(bool(d->release), !p.empty());
    EXPECT_EQ(d->from, peer->LocalAddr());
  }
  EXPECT_EQ(sized->asked, (std::vector<size_t>{1, 100, 30000, 0}));
  e->Close();
}

// Writes through the thread-safe adapter reach the connection one at a
// time, WriteTo and WritePacket alike, from many threads; each runs on the
// connection's own executor, whichever loop the writer is on.
TEST(Packet, ThreadSafeWritesNeverOverlap) {
  async::Runtime rt(4);
  auto over = std::make_shared<OverlapConn>(Udp(rt.ExecutorAt(0)));
  auto safe = NewThreadSafePacketConn(over);
  auto* sing = dynamic_cast<SingPacketConn*>(safe.get());
  ASSERT_NE(sing, nullptr);
  EXPECT_TRUE(safe->ReaderReplaceable());
  EXPECT_FALSE(safe->WriterReplaceable());  // a copy loop must not write past the lock
  std::vector<std::future<bool>> writes;
  for (int i = 0; i < 64; ++i) {
    writes.push_back(asio::co_spawn(
        rt.ExecutorAt(static_cast<size_t>(i) % 4),
        [](EnhancePacketConnPtr c, SingPacketConn* s, int i) -> Task<bool> {
          netip::AddrPort to(netip::Addr::V4Loopback(), 9);
          if (i % 2) co_return bool(co_await s->WritePacket(buf::NewSize(8), to));
          std::vector<uint8_t> msg(8);
          co_return bool(co_await c->WriteTo(msg, to));
        }(safe, sing, i),
        asio::use_future));
  }
  for (auto& w : writes) EXPECT_TRUE(w.get());
  EXPECT_EQ(over->writes, 64);
  EXPECT_EQ(over->most, 1);
  EXPECT_EQ(over->foreign, 0);
}

// A read blocked in one task does not hold up writes in others, and every
// datagram written from many threads arrives whole.
TEST(Packet, ThreadSafeReadsTakeNoLock) {
  async::Runtime rt(4);
  auto a = Udp(rt.ExecutorAt(0)), b = Udp(rt.ExecutorAt(0));
  auto safe = NewThreadSafePacketConn(a);
  auto reader = asio::co_spawn(rt.ExecutorAt(0), safe->WaitReadFrom(), asio::use_future);
  std::vector<std::future<Result<size_t>>> writes;
  for (int i = 0; i < 64; ++i) {
    writes.push_back(asio::co_spawn(
        rt.ExecutorAt(static_cast<size_t>(i) % 4),
        [](EnhancePacketConnPtr c, netip::AddrPort to, int i) -> Task<Result<size_t>> {
          std::vector<uint8_t> msg(100, static_cast<uint8_t>(i));
          auto write = c->WriteTo(msg, to);
          co_return co_await async::Timeout(10s, std::move(write));
        }(safe, b->LocalAddr(), i),
        asio::use_future));
  }
  for (auto& w : writes) EXPECT_TRUE(w.get());
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);  // still waiting
  auto eb = NewEnhancePacketConn(b);
  for (int i = 0; i < 64; ++i) {
    auto d = RunOn(rt.ExecutorAt(0), eb->WaitReadFrom());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->data.size(), 100u);
    EXPECT_TRUE(std::all_of(d->data.begin(), d->data.end(), [&](uint8_t x) { return x == d->data[0]; }));
  }
  Send(rt.ExecutorAt(0), b, a->LocalAddr(), {{5}});
  auto r = reader.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(Of(r->data), std::vector<uint8_t>{5});
  safe->Close();
  b->Close();
}

// The owner lives as long as the adapter, and through a call that is still
// running after the caller let go of the adapter.
TEST(Packet, RefKeepsItsOwnerAlive) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto a = Udp(ex), b = Udp(ex);
  auto owner = std::make_shared<int>(5);
  std::weak_ptr<int> weak = owner;
  auto ref = NewRefPacketConn(a, owner);
  owner.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(ref->Upstream()->Upstream(), a.get());
  auto pending = asio::co_spawn(ex, ref->WaitReadFrom(), asio::use_future);
  ref.reset();
  RunOn(ex, []() -> Task<void> { co_return; }());  // the read has started
  EXPECT_FALSE(weak.expired());
  Send(ex, b, a->LocalAddr(), {{9}});
  auto d = pending.get();
  ASSERT_TRUE(d);
  EXPECT_EQ(Of(d->data), std::vector<uint8_t>{9});
  RunOn(ex, []() -> Task<void> { co_return; }());
  EXPECT_TRUE(weak.expired());

  // Over a SingPacketConn the library operations are there too.
  auto tagged = std::make_shared<TaggedConn>(Udp(ex), false);
  auto rs = NewRefPacketConn(tagged, std::make_shared<int>(1));
  auto* s = dynamic_cast<SingPacketConn*>(rs.get());
  ASSERT_NE(s, nullptr);
  Send(ex, b, tagged->LocalAddr(), {{'x', kFromName}});
  auto pb = buf::NewSize(64);
  auto from = RunOn(ex, s->ReadPacket(&pb));
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, netip::Destination::Name("name.test", b->LocalAddr().port()));
  EXPECT_EQ(pb.Len(), 1u);
  rs->Close();
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace zarvo::net::packet
