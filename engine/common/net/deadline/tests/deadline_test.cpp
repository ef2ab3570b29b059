/*
 * The tests check wrappers that add read deadlines to a connection: a read that times out leaves a
 * background read running, and what that read gets later must reach the next caller without loss.
 * The usual path is to wrap a loopback socket, let a short deadline fail a read, send from the
 * peer, clear the deadline and read again. Coroutines run on the fixture's runtime through RunOn,
 * which brings their result back to the test body for the fatal checks. Later tests cover the
 * signal behind a pipe deadline, the two-ended pipe, a relay between pipes and the choice of
 * whether a connection needs a wrapper.
 */
#include "engine/common/net/deadline/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/packet/tests/test_conns.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::net::deadline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::MakeTcpPair;
using testutil::RunOn;

// The result is an absolute time counted from this call, so it is computed anew for each
// SetReadDeadline; a value kept from an earlier round could already have passed.
Deadline In(std::chrono::milliseconds d) { return Clock::now() + d; }

// This is a view, not a copy: the characters must outlive the write that uses them. The callers
// pass string literals, which last for the whole program.
ConstBytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string StrOf(Bytes b, size_t n) { return {reinterpret_cast<const char*>(b.data()), n}; }

class DeadlineTest : public ::testing::Test {
 protected:
  // The second executor lets the pipe tests run the two ends on different executors.
  async::Runtime rt_{2};
  Executor ex() { return rt_.ExecutorAt(0); }
};

TEST_F(DeadlineTest, LateResultIsServedToTheNextRead) {
  // The coroutine reaches its captures through the closure object. That temporary lives until the
  // end of the full statement, and RunOn has returned the result by then, so capturing by
  // reference holds here.
  auto r = RunOn(ex(), [&]() -> Task<std::string> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = NewConn(b);
    std::array<uint8_t, 16> buf{};
    // Taken before the deadline is set and used as its base, so the elapsed time can be compared
    // with exactly 50ms.
    auto t0 = Clock::now();
    (void)c->SetReadDeadline(t0 + 50ms);
    // Nothing has been written yet, so the deadline is what ends this read. The read below it
    // stays out and will receive "hello".
    auto first = co_await c->Read(buf);
    EXPECT_FALSE(first);
    EXPECT_TRUE(Is(first.error(), errs::DeadlineExceeded()));
    // The deadline's timer never fires before the deadline itself.
    EXPECT_GE(Clock::now() - t0, 50ms);
    EXPECT_FALSE(c->ReaderReplaceable());  // a background read is in flight
    (void)co_await a->Write(Str("hello"));
    (void)c->SetReadDeadline(std::nullopt);
    auto second = co_await c->Read(buf);
    EXPECT_TRUE(second);
    // The late result has been used up, so the wrapper holds no bytes that a direct reader of the
    // wrapped connection would miss.
    EXPECT_TRUE(c->ReaderReplaceable());
    a->Close();
    c->Close();
    co_return second ? StrOf(buf, *second) : "";
  }());
  EXPECT_EQ(r, "hello");
}

TEST_F(DeadlineTest, PendingResultIsHandedOutInParts) {
  auto parts = RunOn(ex(), [&]() -> Task<std::vector<std::string>> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = NewConn(b);
    // Room for the whole ten-byte message, so a single background read can take all of it.
    std::array<uint8_t, 10> big{};
    (void)c->SetReadDeadline(In(30ms));
    auto timed_out = co_await c->Read(big);
    EXPECT_FALSE(timed_out);
    (void)co_await a->Write(Str("0123456789"));
    (void)c->SetReadDeadline(std::nullopt);
    std::vector<std::string> out;
    std::array<uint8_t, 4> small{};
    // Ten pending bytes through a four-byte buffer come out as 4, 4 and 2. After the first two
    // rounds 6 and then 2 bytes are still held, so the wrapper may not be bypassed yet.
    for (int i = 0; i < 3; ++i) {
      auto n = co_await c->Read(small);
      if (!n) break;
      out.push_back(StrOf(small, *n));
      // Still holding bytes of the result: not transparent yet.
      if (i < 2) {
        EXPECT_FALSE(c->ReaderReplaceable());
      }
    }
    a->Close();
    c->Close();
    co_return out;
  }());
  EXPECT_EQ(parts, (std::vector<std::string>{"0123", "4567", "89"}));
}

TEST_F(DeadlineTest, DeadlineDuringPlainReadSwitchesToNative) {
  auto r = RunOn(ex(), [&]() -> Task<Result<size_t>> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = NewConn(b);
    // With no deadline set so far, reads pass straight down and the wrapper can be skipped.
    EXPECT_TRUE(c->ReaderReplaceable());
    // Sets the deadline once the plain read below is blocked.
    async::Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Conn> c) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
      co_await t.async_wait(asio::use_awaitable);
      (void)c->SetReadDeadline(In(20ms));
    }(c));
    std::array<uint8_t, 4> buf{};
    // The read blocks with no deadline. At about 30ms the spawned task sets one 20ms ahead, so the
    // read should fail at about 50ms.
    auto n = co_await c->Read(buf);
    EXPECT_TRUE(c->Native());
    a->Close();
    c->Close();
    co_return n;
  }());
  // Fatal checks stand outside the coroutines because ASSERT macros use a plain return, which a
  // coroutine can't contain.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded()));
}

// Counts the reads that reach the wrapped connection.
class CountingConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Not a coroutine itself: the count goes up when Read is called, before the returned task is
  // awaited.
  Task<Result<size_t>> Read(Bytes p) override {
    ++reads;
    return conn_->Read(p);
  }
  // Atomic, so the test can load it whichever thread counted the read.
  std::atomic<int> reads{0};
};

TEST_F(DeadlineTest, AtMostOneBackgroundRead) {
  auto r = RunOn(ex(), [&]() -> Task<std::vector<int>> {
    auto [a, b] = co_await MakeTcpPair();
    auto counting = std::make_shared<CountingConn>(b);
    auto c = NewConn(counting);
    std::array<uint8_t, 8> buf{};
    std::vector<int> counts;
    // Three deadlines expire in turn with no data sent. The first timed-out read leaves its
    // background read out, and the later ones must wait on that same read instead of starting
    // another.
    for (int i = 0; i < 3; ++i) {
      (void)c->SetReadDeadline(In(10ms));
      auto n = co_await c->Read(buf);
      EXPECT_FALSE(n);
      counts.push_back(counting->reads);
    }
    (void)co_await a->Write(Str("x"));
    (void)c->SetReadDeadline(std::nullopt);
    auto n = co_await c->Read(buf);
    EXPECT_TRUE(n);
    counts.push_back(counting->reads);  // served from the one background read
    a->Close();
    c->Close();
    co_return counts;
  }());
  // A deadline that has already passed when a read starts (a busy machine)
  // fails it before any read is made, so an early count may still be 0.
  ASSERT_EQ(r.size(), 4u);
  // The last count is left out and checked exactly below. Counts such as 0, 1, 1, 1 pass; even
  // after 0, 0, 0 the final read makes the one read itself and gives 1.
  for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_LE(r[i], 1) << i;
  EXPECT_EQ(r.back(), 1);
}

// Reads under tiny deadlines while a writer streams: every byte arrives
// once, in order, whatever number of deadlines passed.
TEST_F(DeadlineTest, NoDataLostUnderRepeatedDeadlines) {
  auto data = testutil::RandomBytes(300000, 7);
  auto got = RunOn(ex(), [&]() -> Task<std::vector<uint8_t>> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = NewConn(b);
    // The writer gets its connection and data as parameters because the closure is gone after this
    // statement. The vector is passed by pointer and lives in the test body, outside the coroutine
    // that spawns the writer.
    async::Spawn(rt_.ExecutorAt(0), [](ConnPtr a, const std::vector<uint8_t>* d) -> Task<void> {
      for (size_t off = 0; off < d->size(); off += 1000) {
        (void)co_await a->Write(ConstBytes(*d).subspan(off, std::min<size_t>(1000, d->size() - off)));
        // Pauses after the chunks at offsets 0, 50000 and so on up to 250000, six in all. Each
        // lasts 3ms, longer than the reader's 1ms deadline, so that deadlines pass in the middle
        // of the stream.
        if (off % 50000 == 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, 3ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      a->Close();
    }(a, &data));
    std::vector<uint8_t> out;
    // 777 does not divide the writer's 1000-byte chunks, so a chunk can be split over several
    // reads and leave a pending rest.
    std::array<uint8_t, 777> buf{};
    int timeouts = 0;
    for (;;) {
      (void)c->SetReadDeadline(In(1ms));
      auto n = co_await c->Read(buf);
      if (!n) {
        // A timeout is not the end of the stream: the next round sets a fresh deadline and reads
        // on. Bytes that arrived in between must show up there, or the final comparison fails.
        if (Is(n.error(), errs::DeadlineExceeded())) {
          ++timeouts;
          continue;
        }
        // Another error ends the loop. The writer's Close leads here once the data is read; an
        // earlier failure would leave out shorter than data.
        break;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    c->Close();
    co_return out;
  }());
  EXPECT_EQ(got, data);
}

TEST_F(DeadlineTest, ReadBufferTakesThePendingResult) {
  auto r = RunOn(ex(), [&]() -> Task<std::string> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = NewConn(b);
    std::array<uint8_t, 8> buf{};
    (void)c->SetReadDeadline(In(20ms));
    (void)co_await c->Read(buf);
    (void)co_await a->Write(Str("abcdef"));
    (void)c->SetReadDeadline(std::nullopt);
    // b1 has room for three bytes, so ReadBuffer has to split the pending "abcdef" and keep "def"
    // for the next call.
    auto b1 = buf::Buffer::NewWithHeadroom(2, 3, 0);
    auto n1 = co_await c->ReadBuffer(&b1);  // 3 of the 6 pending bytes
    auto b2 = buf::NewSize(64);
    auto n2 = co_await c->ReadBuffer(&b2);
    a->Close();
    c->Close();
    EXPECT_TRUE(n1 && n2);
    // The bar between the two buffers makes the split itself part of the expected value, not just
    // the joined bytes.
    std::string s(reinterpret_cast<char*>(b1.Bytes().data()), b1.Len());
    s += "|";
    s.append(reinterpret_cast<char*>(b2.Bytes().data()), b2.Len());
    co_return s;
  }());
  EXPECT_EQ(r, "abc|def");
}

TEST_F(DeadlineTest, CloseEndsAWaitingRead) {
  auto r = RunOn(ex(), [&]() -> Task<Result<size_t>> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = NewConn(b);
    (void)c->SetReadDeadline(In(10s));
    async::Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Conn> c) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      c->Close();
    }(c));
    std::array<uint8_t, 8> buf{};
    // The deadline is 10s away and the close comes after about 20ms, so the waiting read must be
    // woken by Close and report that, not a timeout.
    auto n = co_await c->Read(buf);
    a->Close();
    co_return n;
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::Closed())) << r.error().Text();
}

TEST_F(DeadlineTest, PacketReadDropsTheRestOfAPendingDatagram) {
  auto r = RunOn(ex(), [&]() -> Task<std::vector<size_t>> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, so tests don't compete for a fixed one. The leading
    // star takes the socket out of the result and requires that Listen succeeded.
    auto u1 = *UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    auto u2 = *UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    auto pc = NewNetPacketConn(u2);
    // The 400-byte buffer of the timed-out read is larger than the 300-byte datagram, so any cut
    // seen later comes from the small buffer of the next read.
    std::vector<uint8_t> big(300, 'x'), buf(400);
    (void)pc->SetReadDeadline(In(20ms));
    auto first = co_await pc->ReadFrom(buf);
    EXPECT_FALSE(first);
    EXPECT_FALSE(pc->ReaderReplaceable());
    (void)co_await u1->WriteTo(big, u2->LocalAddr());
    (void)co_await u1->WriteTo(ConstBytes(big).first(5), u2->LocalAddr());
    (void)pc->SetReadDeadline(std::nullopt);
    std::vector<size_t> sizes;
    // Datagrams differ from the stream case above: the 200 bytes that don't fit are dropped, not
    // kept. The next read must therefore report 5, the size of the second datagram, and not 200.
    std::array<uint8_t, 100> small{};
    auto d1 = co_await pc->ReadFrom(small);  // the pending 300-byte datagram, cut
    if (d1) {
      sizes.push_back(d1->size);
      EXPECT_EQ(d1->from, u1->LocalAddr());
    }
    auto d2 = co_await pc->WaitReadFrom();  // the next datagram, read directly
    if (d2) sizes.push_back(d2->data.size());
    u1->Close();
    pc->Close();
    co_return sizes;
  }());
  EXPECT_EQ(r, (std::vector<size_t>{100, 5}));
}

TEST_F(DeadlineTest, PacketResultOfTheOtherStyleIsConverted) {
  auto r = RunOn(ex(), [&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto u1 = *UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    auto u2 = *UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    auto pc = NewNetPacketConn(u2);
    std::vector<uint8_t> buf(64);
    (void)pc->SetReadDeadline(In(20ms));
    EXPECT_FALSE(co_await pc->ReadFrom(buf));
    (void)co_await u1->WriteTo(Str("datagram"), u2->LocalAddr());
    (void)pc->SetReadDeadline(std::nullopt);
    // The background read was started by ReadFrom, which fills a caller's buffer, while this call
    // returns the data in its own result. The pending datagram has to be changed from one form to
    // the other.
    auto d = co_await pc->WaitReadFrom();
    u1->Close();
    pc->Close();
    // Returning the error's text makes a failed read show its reason in the comparison below.
    if (!d) co_return d.error().Text();
    co_return std::string(reinterpret_cast<char*>(d->data.data()), d->data.size());
  }());
  EXPECT_EQ(r, "datagram");
}

// ---- the packet faces --------------------------------------------------------

using packet::testconns::kFailRead;
using packet::testconns::kFromName;
using packet::testconns::kFromSender;
using packet::testconns::TaggedConn;

// The values index the name table in StyleName, so a new style needs its name at the same
// position.
enum class Style { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };
const char* StyleName(Style s) {
  static const char* names[] = {"ReadFrom", "WaitReadFrom", "ReadPacket", "WaitReadPacket"};
  return names[static_cast<int>(s)];
}

// What a read of one style got.
struct Got {
  std::string payload;
  netip::Destination from;
  // Set by the two waiting styles alone, and good just for comparing addresses: the buffer it
  // points into is a local of ReadIn and may be gone once the result is returned.
  const uint8_t* data = nullptr;  // where the payload lies
  size_t start = 0;               // WaitReadPacket: the buffer's front headroom
};

// Makes one read in the given style and brings the four result shapes to one form. The shared
// pointers are taken by value, so the coroutine frame keeps both objects alive while it waits.
Task<Result<Got>> ReadIn(Style s, std::shared_ptr<NetPacketConn> pc, packet::PacketReadWaiterPtr w) {
  Got g;
  // Copies the payload, because the buffers it is taken from end with their case blocks.
  auto text = [](ConstBytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  switch (s) {
    case Style::kReadFrom: {
      std::vector<uint8_t> buf(64);
      auto d = co_await pc->ReadFrom(buf);
      if (!d) co_return Fail(d.error());
      g.payload = text(ConstBytes(buf).first(d->size));
      g.from = d->from;
      break;
    }
    case Style::kWaitReadFrom: {
      auto d = co_await pc->WaitReadFrom();
      if (!d) co_return Fail(d.error());
      g.payload = text(d->data);
      g.data = d->data.data();
      g.from = d->from;
      break;
    }
    case Style::kReadPacket: {
      // The result is used unchecked, so pc must wrap a SingPacketConn. Faces builds it that way;
      // over a plain UdpConn this cast gives null.
      auto* sing = dynamic_cast<packet::SingPacketConn*>(pc.get());
      auto b = buf::NewSize(64);
      auto from = co_await sing->ReadPacket(&b);
      if (!from) co_return Fail(from.error());
      g.payload = text(b.Bytes());
      g.from = *from;
      break;
    }
    case Style::kWaitReadPacket: {
      // This read goes through the waiter and not through pc. The waiter must have been made from
      // the same pc, otherwise it would not see that connection's pending result.
      auto r = co_await w->WaitReadPacket();
      if (!r) co_return Fail(r.error());
      g.payload = text(r->buffer.Bytes());
      g.data = r->buffer.Bytes().data();
      g.start = r->buffer.Start();
      g.from = r->destination;
      break;
    }
  }
  co_return g;
}

// A NetPacketConn over a SingPacketConn (with a read waiter), the waiter
// made through it, and a peer socket.
struct Faces {
  std::shared_ptr<UdpConn> peer;
  std::shared_ptr<TaggedConn> tagged;
  std::shared_ptr<NetPacketConn> pc;
  packet::PacketReadWaiterPtr waiter;

  // The order matters: the waiter is made from the wrapper, and the wrapper from the tagged
  // connection. The flag true gives that connection a waiter of its own; without it
  // CreateReadWaiter returns null and the call on the waiter would fail.
  explicit Faces(const Executor& ex) {
    peer = *UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    tagged = std::make_shared<TaggedConn>(*UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0}), true);
    pc = NewNetPacketConn(tagged);
    waiter = dynamic_cast<packet::SingPacketConn&>(*pc).CreateReadWaiter();
    // The first two values are the front and rear headroom, which a later test finds again as 4
    // and 8 on the wrapped connection.
    waiter->InitializeReadWaiter({4, 8, 0});
  }
  // Closing in the destructor also covers a test that a failed ASSERT leaves early.
  ~Faces() {
    pc->Close();
    peer->Close();
  }
  // A coroutine member that uses this, so the Faces object must outlive the task. The bytes are
  // taken by value and stay in the frame until the write is done.
  Task<Result<size_t>> Send(std::vector<uint8_t> d) { co_return co_await peer->WriteTo(d, tagged->LocalAddr()); }
};

TEST_F(DeadlineTest, PacketFacesFollowTheWrappedConnection) {
  auto udp = *UdpConn::Listen(ex(), {netip::Addr::V4Loopback(), 0});
  auto plain = NewNetPacketConn(udp);
  // The wrapper takes the packet interface from what it wraps: a plain UdpConn has none, so its
  // wrapper must not offer one either.
  EXPECT_EQ(dynamic_cast<packet::SingPacketConn*>(plain.get()), nullptr);
  EXPECT_FALSE(plain->NeedAdditionalReadDeadline());
  EXPECT_EQ(plain->Upstream(), udp.get());
  // The wrapper says it needs no further read deadline, and wrapping it again returns the same
  // object instead of a second layer.
  EXPECT_EQ(packet::NewEnhancePacketConn(plain), plain);

  Faces f(ex());
  auto* sing = dynamic_cast<packet::SingPacketConn*>(f.pc.get());
  ASSERT_NE(sing, nullptr);
  EXPECT_EQ(f.pc->Upstream(), f.tagged.get());
  // The waiter wraps the connection's own and passes the options on.
  ASSERT_NE(f.waiter, nullptr);
  EXPECT_NE(f.waiter->Upstream(), nullptr);
  EXPECT_TRUE(f.tagged->initialized);
  EXPECT_EQ(f.tagged->options.front_headroom, 4u);
  EXPECT_EQ(f.tagged->options.rear_headroom, 8u);
  // Without a waiter below there is none above.
  auto bare = NewNetPacketConn(std::make_shared<TaggedConn>(*UdpConn::Listen(ex(), {netip::Addr::V4Loopback(), 0}), false));
  EXPECT_EQ(dynamic_cast<packet::SingPacketConn&>(*bare).CreateReadWaiter(), nullptr);
  // WritePacket goes straight to the connection.
  auto got = RunOn(ex(), [](packet::SingPacketConn* s, std::shared_ptr<UdpConn> peer) -> Task<Result<Datagram>> {
    auto b = buf::NewSize(8);
    (void)b.WriteString("out");
    // A failed write is returned at once; going on to ReadFrom would wait for a datagram that was
    // not sent.
    if (auto w = co_await s->WritePacket(std::move(b), peer->LocalAddr()); !w) co_return Fail(w.error());
    std::vector<uint8_t> in(8);
    co_return co_await peer->ReadFrom(in);
  }(sing, f.peer));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3u);
  // The sender's address shows that the packet left through the wrapped socket.
  EXPECT_EQ(got->from, f.tagged->LocalAddr());
  bare->Close();
  udp->Close();
}

// A datagram that a read of one style got after its deadline passed is
// what the next read gets, whatever its style; a waiter's own buffer is
// handed over as it is, another style's datagram gets the waiter's shape.
TEST_F(DeadlineTest, LateDatagramServesEveryReadStyle) {
  const Style styles[] = {Style::kReadFrom, Style::kWaitReadFrom, Style::kReadPacket, Style::kWaitReadPacket};
  for (Style late : styles) {
    // All 16 pairs of styles are tried, each with new sockets, so no pending result carries over
    // from one pair to the next.
    for (Style next : styles) {
      SCOPED_TRACE(fmt::format("{} then {}", StyleName(late), StyleName(next)));
      Faces f(ex());
      (void)f.pc->SetReadDeadline(In(20ms));
      auto first = RunOn(ex(), ReadIn(late, f.pc, f.waiter));
      ASSERT_FALSE(first);
      EXPECT_TRUE(Is(first.error(), errs::DeadlineExceeded()));
      EXPECT_FALSE(f.pc->ReaderReplaceable());  // the background read is out
      // The last byte is a tag for the wrapped connection, not payload: five bytes are sent and
      // "late" is what remains. This tag makes the connection report a name as the source.
      ASSERT_TRUE(RunOn(ex(), f.Send({'l', 'a', 't', 'e', kFromName})));
      (void)f.pc->SetReadDeadline(std::nullopt);
      auto g = RunOn(ex(), ReadIn(next, f.pc, f.waiter));
      ASSERT_TRUE(g) << g.error().Text();
      EXPECT_EQ(g->payload, "late");
      // The source must survive a change of style too, including a name, which a plain socket
      // address could not hold.
      EXPECT_EQ(g->from, netip::Destination::Name("name.test", f.peer->LocalAddr().port()));
      // The headroom asked for at setup must be there whichever style made the late read, also
      // when the datagram had to be copied into a new buffer.
      if (next == Style::kWaitReadPacket) {
        EXPECT_EQ(g->start, 4u);
      }
      // A buffer can be passed on when a waiter read it and the next style returns a buffer of its
      // own. ReadFrom and ReadPacket fill the caller's buffer, so they need a copy and are left
      // out.
      if (late == Style::kWaitReadPacket && (next == Style::kWaitReadPacket || next == Style::kWaitReadFrom)) {
        EXPECT_EQ(g->data, f.tagged->last_payload);  // no copy
      }
      EXPECT_TRUE(f.pc->ReaderReplaceable());
      // The next datagram is read directly again.
      ASSERT_TRUE(RunOn(ex(), f.Send({'n', 'o', 'w', kFromSender})));
      // The pending datagram is used up, so this one must come from the wrapped connection, with
      // the peer's endpoint as its source instead of the name.
      auto direct = RunOn(ex(), ReadIn(next, f.pc, f.waiter));
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->payload, "now");
      EXPECT_EQ(direct->from, f.peer->LocalAddr());
    }
  }
}

// A background read that failed hands its error to the next read, once;
// the read after it reads on.
TEST_F(DeadlineTest, LateErrorGoesToTheNextReadOnce) {
  for (Style s : {Style::kReadFrom, Style::kWaitReadFrom, Style::kReadPacket, Style::kWaitReadPacket}) {
    SCOPED_TRACE(StyleName(s));
    Faces f(ex());
    (void)f.pc->SetReadDeadline(In(20ms));
    EXPECT_FALSE(RunOn(ex(), ReadIn(s, f.pc, f.waiter)));
    // A datagram with just this tag makes the wrapped connection's read fail with ErrTagged, which
    // here hits the background read.
    ASSERT_TRUE(RunOn(ex(), f.Send({kFailRead})));
    // Sent before the error is collected, so the read after the failed one has a datagram to get.
    // An error handed out twice would show there in place of "ok".
    ASSERT_TRUE(RunOn(ex(), f.Send({'o', 'k', kFromSender})));
    (void)f.pc->SetReadDeadline(std::nullopt);
    auto failed = RunOn(ex(), ReadIn(s, f.pc, f.waiter));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), packet::testconns::ErrTagged()));
    auto ok = RunOn(ex(), ReadIn(s, f.pc, f.waiter));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->payload, "ok");
  }
}

TEST(PipeDeadlineTest, SetStates) {
  async::Runtime rt(1);
  PipeDeadline d;
  EXPECT_FALSE(d.Wait()->Closed());
  // A time already past closes the signal within Set, without waiting for a timer.
  d.Set(Clock::now() - 1s);
  auto closed = d.Wait();
  EXPECT_TRUE(closed->Closed());
  d.Set(std::nullopt);
  EXPECT_FALSE(d.Wait()->Closed());
  // The old signal stays closed for those who hold it, so clearing the deadline needs a new one.
  // Whoever waits must fetch the signal again after such a change.
  EXPECT_NE(d.Wait(), closed);
  d.Set(Clock::now() + 10s);
  EXPECT_FALSE(d.Wait()->Closed());
  d.Set(Clock::now() + 100ms);
  auto sig = d.Wait();
  // The timer closes the signal; a waiter wakes up for it.
  auto woke = RunOn(rt.ExecutorAt(0), [](SignalPtr s) -> Task<Result<void>> {
    auto wait = [](SignalPtr s) -> Task<Result<void>> {
      co_await s->Wait();
      co_return Result<void>{};
    }(s);
    // The 10s limit turns a signal that stays open into a failed check instead of a test that
    // hangs.
    co_return co_await async::Timeout(10s, std::move(wait));
  }(sig));
  EXPECT_TRUE(woke);
  EXPECT_TRUE(sig->Closed());
  // Moving a pending deadline keeps the same open signal.
  d.Set(std::nullopt);
  d.Set(Clock::now() + 10s);
  auto s1 = d.Wait();
  d.Set(Clock::now() + 20s);
  // Keeping the signal means a reader already waiting on it follows the move from 10s to 20s
  // without calling Wait again.
  EXPECT_EQ(d.Wait(), s1);
  EXPECT_FALSE(s1->Closed());
}

class PipeTest : public DeadlineTest {};

TEST_F(PipeTest, WriteMeetsTwoReads) {
  auto [a, b] = Pipe(ex());
  // Spawned and not awaited here, because a pipe write completes when its bytes have been read,
  // and the reader starts below.
  auto w = asio::co_spawn(ex(), a->Write(Str("0123456789")), asio::use_future);
  auto reads = RunOn(rt_.ExecutorAt(1), [](std::shared_ptr<PipeConn> b) -> Task<std::string> {
    std::array<uint8_t, 4> p4{};
    std::array<uint8_t, 6> p6{};
    auto n1 = co_await b->Read(p4);
    auto n2 = co_await b->Read(p6);
    if (!n1 || !n2) co_return "error";
    co_return StrOf(p4, *n1) + "|" + StrOf(p6, *n2);
  }(b));
  // The first read takes 4 bytes and the second the other 6 of the same write, which then reports
  // the full 10.
  EXPECT_EQ(reads, "0123|456789");
  auto wr = w.get();
  ASSERT_TRUE(wr);
  EXPECT_EQ(*wr, 10u);
  EXPECT_EQ(PipeConn::Addr().String(), "pipe");
  EXPECT_EQ(PipeConn::Addr().Network(), "pipe");
  // Both ends name themselves, also through a wrapper.
  EXPECT_EQ(a->LocalAddrString(), "pipe");
  EXPECT_EQ(b->RemoteAddrString(), "pipe");
  EXPECT_EQ(NewConn(a)->LocalAddrString(), "pipe");
}

TEST_F(PipeTest, CloseAndDeadlineErrors) {
  struct Case {
    const char* name;
    // The function does its closing or deadline setting when called and returns the task to run,
    // so a close has already happened when the read or write starts.
    std::function<Task<Result<size_t>>(std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>)> op;
    const Error* is;
    std::string text;
  };
  std::array<uint8_t, 8> buf{};
  // Declared before the cases because some of them hold a pointer to it.
  const Error refused("dial tcp 127.0.0.1:1: connect: connection refused");
  std::vector<Case> cases = {
      {"write after peer close",
       [](auto a, auto b) {
         b->Close();
         return a->Write(Str("x"));
       },
       &ErrClosedPipe(), "io: read/write on closed pipe"},
      {"read after peer close",
       [&](auto a, auto b) {
         b->Close();
         return a->Read(buf);
       },
       &errs::EOF_(), "EOF"},
      {"read after own close",
       [&](auto a, auto) {
         a->Close();
         return a->Read(buf);
       },
       &ErrClosedPipe(), "io: read/write on closed pipe"},
      // A peer closed with a reason: both ways report it as it is, also
      // when the close reached the pipe through a wrapper.
      {"read after peer close with a reason",
       [&](auto a, auto b) {
         EXPECT_TRUE(NewConn(b)->CloseWithError(refused));
         return a->Read(buf);
       },
       &refused, refused.Text()},
      {"write after peer close with a reason",
       [&](auto a, auto b) {
         EXPECT_TRUE(b->CloseWithError(refused));
         // The second close is refused and the first reason stays: the write below still reports
         // the refused connection and not EOF.
         EXPECT_FALSE(b->CloseWithError(errs::EOF_())) << "closed twice";
         return a->Write(Str("x"));
       },
       &refused, refused.Text()},
      {"read after own close with a reason",
       [&](auto a, auto) {
         // The reason is meant for the other end; reads on the end that closed itself report a
         // closed pipe.
         EXPECT_TRUE(a->CloseWithError(refused));
         return a->Read(buf);
       },
       &ErrClosedPipe(), "io: read/write on closed pipe"},
      {"read deadline",
       [&](auto a, auto) {
         (void)a->SetReadDeadline(In(20ms));
         return a->Read(buf);
       },
       &errs::DeadlineExceeded(), "read pipe: i/o timeout"},
      {"write deadline",
       [](auto a, auto) {
         (void)a->SetWriteDeadline(In(20ms));
         return a->Write(Str("nobody reads"));
       },
       &errs::DeadlineExceeded(), "write pipe: i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe(ex());
    auto r = RunOn(ex(), c.op(a, b));
    ASSERT_FALSE(r);
    // Both checks are needed: a deadline error carries a longer text, such as "read pipe: i/o
    // timeout", and must still match DeadlineExceeded.
    EXPECT_TRUE(Is(r.error(), *c.is));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  auto [a, b] = Pipe(ex());
  b->Close();
  EXPECT_FALSE(a->SetReadDeadline(std::nullopt));
}

TEST_F(PipeTest, CloseWakesBlockedReaderAndWriter) {
  auto [a, b] = Pipe(ex());
  std::array<uint8_t, 8> buf{};
  auto rd = asio::co_spawn(ex(), a->Read(buf), asio::use_future);
  auto wr = asio::co_spawn(rt_.ExecutorAt(1), a->Write(Str("pending")), asio::use_future);
  // The 20ms pause gives the read and the write on the other end time to block. If one of them
  // starts late, it gets the same error from a pipe already closed.
  RunOn(ex(), [](std::shared_ptr<PipeConn> b) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    b->Close();
  }(b));
  auto r = rd.get();
  ASSERT_FALSE(r);
  // One close gives two different errors: the reader sees the end of the stream, the writer a
  // closed pipe.
  EXPECT_TRUE(Is(r.error(), errs::EOF_()));
  auto w = wr.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedPipe()));

  // The same with a reason: the waiting reader and writer get it.
  auto [c, d] = Pipe(ex());
  // The first reader has finished, since its future was collected above, so the buffer can be used
  // again.
  auto rd2 = asio::co_spawn(ex(), c->Read(buf), asio::use_future);
  auto wr2 = asio::co_spawn(rt_.ExecutorAt(1), c->Write(Str("pending")), asio::use_future);
  const Error refused("dial tcp 127.0.0.1:1: connect: connection refused");
  RunOn(ex(), [](std::shared_ptr<PipeConn> d, Error why) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(d->CloseWithError(why));
  }(d, refused));
  auto r2 = rd2.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().SameAs(refused)) << r2.error().Text();
  auto w2 = wr2.get();
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().SameAs(refused)) << w2.error().Text();
}

TEST_F(PipeTest, WaitReadBufferKeepsHeadroom) {
  auto [a, b] = Pipe(ex());
  EXPECT_FALSE(b->InitializeReadWaiter({8, 16, 100}));
  auto w = asio::co_spawn(ex(), a->Write(Str("payload")), asio::use_future);
  auto r = RunOn(rt_.ExecutorAt(1), b->WaitReadBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Start(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->Bytes().data()), r->Len()), "payload");
  // The capacity is front headroom, data size and rear headroom together: 8 + 100 + 16 = 124,
  // though the payload fills just 7 bytes.
  EXPECT_EQ(r->Cap(), 8u + 100u + 16u);
  EXPECT_TRUE(w.get());
}

TEST_F(PipeTest, RelayOverPipesKeepsEveryByte) {
  // A pipe end on each side of a relay: bytes cross, and the end without
  // half-close is closed when its direction ends.
  auto data = testutil::RandomBytes(100000, 3);
  auto [a, b] = Pipe(ex());
  auto [c, d] = Pipe(ex());
  auto relay = asio::co_spawn(ex(), Relay(b, c), asio::use_future);
  // The reader must already be running when the write below starts, because a pipe write waits for
  // its bytes to be taken and RunOn blocks this thread until then.
  auto got = asio::co_spawn(rt_.ExecutorAt(1), testutil::ReadAll(d), asio::use_future);
  auto w = RunOn(ex(), a->Write(data));
  EXPECT_TRUE(w);
  // Ends the stream from the left, which lets ReadAll on the far right finish.
  a->Close();
  auto r = got.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
  d->Close();
  relay.get();
}

TEST_F(PipeTest, RelayTellsHowEachWayEnded) {
  // The far right end fails first: the way from right ends with its error,
  // first; the way from left then ends on the end the relay closed.
  auto [a, b] = Pipe(ex());
  auto [c, d] = Pipe(ex());
  const Error reset("read: connection reset by peer");
  auto ends = std::make_shared<RelayEnds>();
  auto relay = asio::co_spawn(ex(), Relay(b, c, ends.get()), asio::use_future);
  EXPECT_TRUE(d->CloseWithError(reset));
  // Waits for the relay to finish before its results are looked at; the relay holds them by a
  // plain pointer, so ends has to live until then.
  relay.get();
  ASSERT_FALSE(ends->toLeft);
  EXPECT_TRUE(ends->toLeft.error().SameAs(reset)) << ends->toLeft.error().Text();
  EXPECT_TRUE(ends->toLeftFirst);
  EXPECT_FALSE(ends->toRight);

  // The left client ends first and cleanly: its way moved its bytes.
  auto [e, f] = Pipe(ex());
  auto [g, h] = Pipe(ex());
  auto ends2 = std::make_shared<RelayEnds>();
  auto relay2 = asio::co_spawn(ex(), Relay(f, g, ends2.get()), asio::use_future);
  auto got = asio::co_spawn(rt_.ExecutorAt(1), testutil::ReadAll(h), asio::use_future);
  EXPECT_TRUE(RunOn(ex(), e->Write(Str("request"))));
  e->Close();
  auto r = got.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 7u);
  h->Close();
  relay2.get();
  ASSERT_TRUE(ends2->toRight);
  // A way that ended cleanly holds its number of bytes: "request" is 7.
  EXPECT_EQ(*ends2->toRight, 7u);
  EXPECT_FALSE(ends2->toLeftFirst);
}

TEST_F(DeadlineTest, NewDeadlineConnAddsOneLayer) {
  auto [a, b] = Pipe(ex());
  ConnPtr pa = a;
  // A pipe enforces deadlines itself, so it comes back unchanged. The TCP connection below does
  // get a wrapper, and wrapping that one again adds nothing.
  EXPECT_EQ(NewDeadlineConn(pa), pa);
  auto wrapped = std::make_shared<TransparentWrapper>(pa);  // transparent over a pipe
  EXPECT_EQ(NewDeadlineConn(wrapped), wrapped);
  auto pair = RunOn(ex(), MakeTcpPair());
  auto once = NewDeadlineConn(pair.a);
  EXPECT_NE(once, pair.a);
  EXPECT_NE(dynamic_cast<Conn*>(once.get()), nullptr);
  EXPECT_EQ(NewDeadlineConn(once), once);
  pair.a->Close();
  pair.b->Close();
}

}  // namespace
}  // namespace zarvo::net::deadline
