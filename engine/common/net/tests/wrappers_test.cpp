/*
 * Exercises the connection wrappers over real loopback sockets, with each coroutine run on a
 * Runtime executor. A test usually writes from one end, wraps the other, and then compares both
 * the bytes that come out and the wrapper's own positions and flags. RunOn hands back a task's
 * result, so its step is finished before the next assertion looks at shared state. The
 * early-response test spawns two tasks side by side instead, because the overlap is what it
 * checks.
 */
#include "engine/common/net/wrappers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"

namespace zarvo::net {
namespace {

using namespace testutil;
using async::Runtime;
using V = std::vector<uint8_t>;

// The shared pointer sits in the coroutine frame, so the buffer lives as long as the read that
// fills it.
Task<Result<size_t>> ReadInto(ConnPtr c, std::shared_ptr<V> buf) { co_return co_await c->Read(*buf); }

TEST(Wrappers, BufferedConnPeekUnreadAndCached) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto p = RunOn(ex, MakeTcpPair());
  RunOn(ex, [](ConnPtr c) -> Task<void> {
    V msg{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    (void)co_await c->Write(msg);
  }(p.a));
  auto b = BufferedConn::New(p.b);
  EXPECT_EQ(BufferedConn::New(b), b);
  RunOn(ex, [](std::shared_ptr<BufferedConn> b) -> Task<void> {
    auto pk = co_await b->Peek(2);
    EXPECT_TRUE(pk && (*pk)[0] == 'a' && (*pk)[1] == 'b');
    EXPECT_TRUE(b->Peeked());
    // Peek moves no read position and clears the remembered byte, so there is nothing to put back.
    EXPECT_FALSE(b->UnreadByte());  // nothing was read yet
    auto c = co_await b->ReadByte();
    EXPECT_EQ(*c, 'a');
    EXPECT_TRUE(b->UnreadByte());
    // One read can be undone once: the first UnreadByte used up the remembered byte.
    EXPECT_FALSE(b->UnreadByte());
    // 'a' was put back, so this drops 'a' and 'b' and leaves the seven bytes from 'c' to 'i'.
    auto d = co_await b->Discard(2);
    EXPECT_EQ(*d, 2u);
    // 5000 is more than the buffer can hold, so Peek refuses at once instead of waiting for bytes
    // that will not come.
    auto big = co_await b->Peek(5000);
    EXPECT_TRUE(!big && Is(big.error(), ErrBufferFull()));
  }(b));
  while (b->Buffered() < 7) RunOn(ex, [](std::shared_ptr<BufferedConn> b) -> Task<void> { (void)co_await b->Peek(b->Buffered() + 1); }(b));
  // TCP may deliver the nine bytes in pieces; the loop above peeks one byte further each time
  // until all seven are held.
  EXPECT_FALSE(b->ReaderReplaceable());
  auto held = b->ReadCached();
  // The view points into b's own buffer, so it is copied before the next ReadCached call releases
  // that buffer.
  EXPECT_EQ(V(held.begin(), held.end()), (V{'c', 'd', 'e', 'f', 'g', 'h', 'i'}));
  EXPECT_TRUE(b->ReaderReplaceable());
  EXPECT_TRUE(b->ReadCached().empty());  // detaches the reader for good
  EXPECT_EQ(b->BufferSize(), 0u);        // and gives the buffer back
  // Bytes pushed back afterwards still come first.
  b->PrependData(V{'z'});
  auto z = std::make_shared<V>(1);
  // The one-byte read is met in full by the pushed-back byte and does not wait on the socket.
  RunOn(ex, ReadInto(b, z));
  EXPECT_EQ(*z, V{'z'});
}

TEST(Wrappers, BufferedConnGrowthRule) {
  Runtime rt(1);
  auto p = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  auto unread = V(4096, 'u');
  // WithUnread returns a plain ConnPtr, hence the cast to reach the buffer positions.
  auto c = std::dynamic_pointer_cast<BufferedConn>(BufferedConn::WithUnread(p.b, unread));
  ASSERT_TRUE(c);
  EXPECT_EQ(BufferedConn::WithUnread(p.b, {}), p.b);
  // 5 bytes read, then 3 pushed back: no new buffer.
  auto buf = std::make_shared<V>(5);
  RunOn(rt.ExecutorAt(0), ReadInto(c, buf));
  c->PrependData(V{1, 2, 3});
  // The read left position 5, and the three bytes fit in the consumed space before it: 5 - 3 = 2.
  EXPECT_EQ(c->read_pos(), 2u);
  EXPECT_EQ(c->BufferSize(), 4096u);
  // 4090 unread after reading 6; 10 more do not fit: 8192 bytes.
  auto one = std::make_shared<V>(4);
  RunOn(rt.ExecutorAt(0), ReadInto(c, one));
  EXPECT_EQ(c->read_pos(), 6u);
  c->PrependData(V(10, 9));
  // Ten bytes do not fit before position 6, and 10 + 4090 = 4100 exceeds 4096, so the size goes to
  // the next power of two.
  EXPECT_EQ(c->BufferSize(), 8192u);
  EXPECT_EQ(c->read_pos(), 0u);
  EXPECT_EQ(c->write_pos(), 4100u);
  auto first = std::make_shared<V>(11);
  // Eleven bytes cross the seam between the ten pushed back and the older data, which shows that
  // the order survived the move.
  RunOn(rt.ExecutorAt(0), ReadInto(c, first));
  EXPECT_EQ(*first, (V{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 'u'}));
}

TEST(Wrappers, CachedConnServesHeldBytesFirst) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto p = RunOn(ex, MakeTcpPair());
  RunOn(ex, [](ConnPtr c) -> Task<void> {
    V z{'z'};
    (void)co_await c->Write(z);
  }(p.a));
  V data(10);
  for (int i = 0; i < 10; ++i) data[i] = static_cast<uint8_t>(i);
  auto c = NewCachedConn(p.b, data);
  EXPECT_FALSE(c->ReaderReplaceable());
  std::vector<size_t> sizes;
  V got;
  for (int i = 0; i < 4; ++i) {
    auto buf = std::make_shared<V>(4);
    auto n = RunOn(ex, ReadInto(c, buf));
    ASSERT_TRUE(n);
    sizes.push_back(*n);
    got.insert(got.end(), buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Ten held bytes give 4, 4 and 2. The third read stops short rather than topping up from the
  // socket, so 'z' arrives alone in the fourth.
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2, 1}));
  EXPECT_EQ(got.back(), 'z');
  EXPECT_TRUE(c->ReaderReplaceable());
}

// A response check that takes a while and then fails, counting its runs.
Task<Result<void>> SlowBadResponse(std::shared_ptr<std::atomic<int>> runs) {
  runs->fetch_add(1);
  // The delay keeps the first run in progress long enough for a second caller to find it running
  // and wait.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
  co_await t.async_wait(asio::use_awaitable);
  co_return Fail(Error("bad response"));
}

TEST(Wrappers, EarlyConnRunsResponseOnce) {
  Runtime rt(2);
  auto p = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto early = NewEarlyConn(p.b, [runs] { return SlowBadResponse(runs); });
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
  // Both calls start on different executors before either result is awaited, so they compete for
  // the single run.
  auto r1 = asio::co_spawn(rt.ExecutorAt(0), early->Response(), asio::use_future);
  auto r2 = asio::co_spawn(rt.ExecutorAt(1), early->Response(), asio::use_future);
  auto a = r1.get(), b = r2.get();
  EXPECT_EQ(runs->load(), 1);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "bad response");
  auto buf = std::make_shared<V>(4);
  // The stored failure is returned here without a second run and without reading the socket.
  auto n = RunOn(rt.ExecutorAt(0), ReadInto(early, buf));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "bad response");
  EXPECT_FALSE(early->ReaderReplaceable());
  // Writes go out regardless.
  auto w = RunOn(rt.ExecutorAt(0), [](ConnPtr c) -> Task<Result<size_t>> {
    V one{1};
    co_return co_await c->Write(one);
  }(early));
  EXPECT_TRUE(w);
}

TEST(Wrappers, BindPacketConnAndFindUpstream) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto a = UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto b = UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto other = UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto bound = NewBindPacketConn(*a, (*b)->LocalAddr());
  // A read takes a datagram from anyone; a write goes to the peer.
  RunOn(ex, [](PacketConnPtr o, netip::AddrPort to) -> Task<void> {
    V seven{7, 7};
    (void)co_await o->WriteTo(seven, to);
  }(*other, (*a)->LocalAddr()));
  auto buf = std::make_shared<V>(16);
  auto n = RunOn(ex, ReadInto(bound, buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  RunOn(ex, [](ConnPtr c) -> Task<void> {
    V five{5};
    (void)co_await c->Write(five);
  }(bound));
  auto d = RunOn(ex, [](PacketConnPtr b, std::shared_ptr<V> buf) -> Task<Result<Datagram>> { co_return co_await b->ReadFrom(*buf); }(*b, buf));
  ASSERT_TRUE(d);
  // The bound connection sends through a's socket, so b sees a's address as the sender.
  EXPECT_EQ(d->from, (*a)->LocalAddr());

  auto p = RunOn(ex, MakeTcpPair());
  auto inner = NewCachedConn(p.a, {});
  // The chain from the outside in is the ref wrapper, a cached one, inner, then the TCP connection
  // p.a.
  auto outer = NewRefConn(NewCachedConn(inner, {}), nullptr);
  EXPECT_EQ(FindUpstream<TcpConn>(outer.get()), p.a.get());
  EXPECT_EQ(FindUpstream<CachedConn>(outer.get()), outer->conn().get());
  std::function<bool(CachedConn*)> skip_first = [&](CachedConn* c) { return c == inner.get(); };
  // The predicate turns down the outer cached layer, so the search goes on down to inner.
  EXPECT_EQ(FindUpstream<CachedConn>(outer.get(), skip_first), inner.get());
  EXPECT_EQ(FindUpstream<BufferedConn>(outer.get()), nullptr);
}

}  // namespace
}  // namespace zarvo::net
