#include "engine/common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "tests/support/coro.h"

namespace zarvo::net::packet {
namespace {

namespace asio = boost::asio;

using ::zarvo::testing::RunOn;

TEST(Packet, WaitReadFromHandsOutPooledDatagrams) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto a = UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto b = UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto e = NewEnhancePacketConn(*a);
  EXPECT_EQ(NewEnhancePacketConn(e), e);
  EXPECT_EQ(e->Upstream(), a->get());
  auto to = (*a)->LocalAddr();
  RunOn(ex, [](PacketConnPtr b, netip::AddrPort to) -> Task<void> {
    std::vector<uint8_t> msg{1, 2, 3};
    (void)co_await b->WriteTo(msg, to);
    std::vector<uint8_t> empty;
    (void)co_await b->WriteTo(empty, to);
  }(*b, to));
  auto d = RunOn(ex, e->WaitReadFrom());
  ASSERT_TRUE(d);
  EXPECT_EQ(std::vector<uint8_t>(d->data.begin(), d->data.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(d->from, (*b)->LocalAddr());
  EXPECT_TRUE(d->release);
  d->release();
  d->release();  // harmless
  EXPECT_FALSE(d->release);
  // A zero-length datagram: no data, nothing to release, the sender known.
  auto z = RunOn(ex, e->WaitReadFrom());
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->data.empty());
  EXPECT_FALSE(z->release);
  EXPECT_EQ(z->from, (*b)->LocalAddr());
  // A failed read keeps no block.
  (void)e->SetReadDeadline(std::chrono::steady_clock::now());
  auto f = RunOn(ex, e->WaitReadFrom());
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), errs::DeadlineExceeded()));
}

TEST(Packet, ThreadSafeWritesAndRefs) {
  async::Runtime rt(4);
  auto a = UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  auto b = UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  auto owner = std::make_shared<int>(5);
  std::weak_ptr<int> weak = owner;
  auto ref = NewRefPacketConn(*a, owner);
  owner.reset();
  EXPECT_FALSE(weak.expired());  // the adapter keeps its owner alive
  auto safe = NewThreadSafePacketConn(ref);
  // Many writers on several threads: every datagram arrives whole.
  std::vector<std::future<Result<size_t>>> writes;
  for (int i = 0; i < 64; ++i) {
    writes.push_back(asio::co_spawn(
        rt.ExecutorAt(static_cast<size_t>(i) % 4),
        [](EnhancePacketConnPtr c, netip::AddrPort to, int i) -> Task<Result<size_t>> {
          std::vector<uint8_t> msg(100, static_cast<uint8_t>(i));
          co_return co_await c->WriteTo(msg, to);
        }(safe, (*b)->LocalAddr(), i),
        asio::use_future));
  }
  for (auto& w : writes) EXPECT_TRUE(w.get());
  auto eb = NewEnhancePacketConn(*b);
  for (int i = 0; i < 64; ++i) {
    auto d = RunOn(rt.ExecutorAt(0), eb->WaitReadFrom());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->data.size(), 100u);
    EXPECT_TRUE(std::all_of(d->data.begin(), d->data.end(), [&](uint8_t x) { return x == d->data[0]; }));
  }
  safe.reset();
  ref.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zarvo::net::packet
