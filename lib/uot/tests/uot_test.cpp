// UDP over TCP: the frames and requests byte for byte, and both versions
// over a loopback stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"

#include "engine/common/buf/buf.h"
#include "engine/common/net/tcp.h"
#include "lib/socksaddr/socksaddr.h"
#include "lib/uot/uot.h"
#include "tests/support/coro.h"

namespace zarvo::uot {
namespace {

using ::zarvo::testing::Await;
using Bytes = std::vector<uint8_t>;

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

netip::Destination V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {netip::Addr::V4({a, b, c, d}), port};
}

TEST(Frames, ByteExact) {
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  struct Case {
    netip::Destination addr;
    bool connect;
    Bytes frame;
  };
  for (const Case& c : std::vector<Case>{
           {V4(1, 2, 3, 4, 53), false, {0, 1, 2, 3, 4, 0, 53, 0, 2, 'h', 'i'}},
           {{netip::Addr::V6(v6), 443}, false, {1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb, 0, 2, 'h', 'i'}},
           {netip::Destination::Name("a.io", 80), false, {2, 4, 'a', '.', 'i', 'o', 0, 80, 0, 2, 'h', 'i'}},
           {{}, true, {0, 2, 'h', 'i'}},
       }) {
    Bytes out;
    ASSERT_TRUE(AppendPacket(out, Of("hi"), c.addr, c.connect));
    EXPECT_EQ(out, c.frame) << c.addr.ToString();
    auto h = ParsePacketHeader(c.frame, c.connect);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->addr, c.addr);
    EXPECT_EQ(h->length, 2);
    EXPECT_EQ(h->size, c.frame.size() - 2);
    // Every cut short of the header is "too short", never a wrong header.
    for (size_t n = 0; n < h->size; ++n)
      EXPECT_TRUE(ParsePacketHeader(std::span(c.frame).first(n), c.connect).error().SameAs(socksaddr::ErrShort()));
  }
  EXPECT_TRUE(ParsePacketHeader(Bytes{7, 0, 0}, false).error().SameAs(socksaddr::ErrType()));
}

TEST(Requests, ByteExact) {
  struct Case {
    Request r;
    Bytes wire;
  };
  for (const Case& c : std::vector<Case>{
           {{false, V4(8, 8, 8, 8, 53)}, {0, 1, 8, 8, 8, 8, 0, 53}},
           {{true, netip::Destination::Name("x.y", 5353)}, {1, 3, 3, 'x', '.', 'y', 0x14, 0xe9}},
       }) {
    auto enc = EncodeRequest(c.r);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, c.wire);
    size_t used = 0;
    auto dec = ParseRequest(c.wire, &used);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->is_connect, c.r.is_connect);
    EXPECT_EQ(dec->destination, c.r.destination);
    EXPECT_EQ(used, c.wire.size());
  }
  EXPECT_EQ(Sentinel(1)->ToString(), "sp.udp-over-tcp.arpa:0");
  EXPECT_EQ(Sentinel(2)->ToString(), "sp.v2.udp-over-tcp.arpa:0");
  EXPECT_FALSE(Sentinel(3));
  EXPECT_EQ(VersionOf("sp.v2.udp-over-tcp.arpa"), 2);
  EXPECT_EQ(VersionOf("example.com"), 0);
}

// A connected pair of TCP connections on loopback.
Task<std::pair<net::ConnPtr, net::ConnPtr>> Pair() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto dial = co_await net::DialTcp((*l)->Addr());
  auto acc = co_await (*l)->Accept();
  (*l)->Close();
  co_return std::pair{*dial, *acc};
}

TEST(Conn, BothVersionsRoundTrip) {
  Await([]() -> Task<void> {
    auto dst = V4(192, 0, 2, 5, 4444);
    for (int version : {1, 2}) {
      auto [client_stream, server_stream] = co_await Pair();
      auto client = NewClientConn(client_stream, version, dst);
      // Two concurrent writers: frames must not interleave.
      std::string big(30000, 'b');
      auto ex = co_await boost::asio::this_coro::executor;
      async::Spawn(ex, [](std::shared_ptr<Conn> c, std::string s, netip::Destination d) -> Task<void> {
        Bytes b = Of(s);
        (void)co_await c->WriteTo(b, d);
      }(client, big, dst));
      Bytes small_dgram = Of("small");
      CO_ASSERT_OK(co_await client->WriteTo(small_dgram, dst));

      std::optional<Request> req;
      if (version == 2) {
        auto r = co_await ReadRequest(server_stream);
        CO_ASSERT_OK(r);
        EXPECT_FALSE(r->is_connect);
        EXPECT_EQ(r->destination, dst);
        req = *r;
      }
      Conn server(server_stream, req, false);
      std::vector<uint8_t> buf(65535);
      std::vector<std::string> got;
      for (int i = 0; i < 2; ++i) {
        auto d = co_await server.ReadFrom(buf);
        CO_ASSERT_OK(d);
        EXPECT_EQ(d->from, dst);
        got.emplace_back(reinterpret_cast<char*>(buf.data()), d->size);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{big, "small"}));
      // A reply, and a datagram larger than the reader's buffer: the read
      // fails with "UoT read" and the stream stays in step.
      Bytes oversize(100, 'x'), ok = Of("ok");
      CO_ASSERT_OK(co_await server.WriteTo(oversize, dst));
      netip::Destination other = V4(192, 0, 2, 6, 1);
      CO_ASSERT_OK(co_await server.WriteTo(ok, other));
      std::vector<uint8_t> small(10);
      auto over = co_await client->ReadFrom(small);
      CO_ASSERT_FALSE(over);
      EXPECT_TRUE(Is(over.error(), ErrRead()));
      EXPECT_TRUE(Is(over.error(), buf::ErrShortBuffer()));
      auto next = co_await client->ReadFrom(small);
      CO_ASSERT_OK(next);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data()), next->size), "ok");
      EXPECT_EQ(next->from, V4(192, 0, 2, 6, 1));
      client->Close();
      server.Close();
    }
  }());
}

TEST(Conn, ConnectModeFramesCarryNoAddress) {
  Await([]() -> Task<void> {
    auto [a, b] = co_await Pair();
    auto dst = netip::Destination::Name("dns.test", 53);
    Conn client(a, Request{true, dst}, true);
    Bytes q = Of("q");
    CO_ASSERT_OK(co_await client.WriteTo(q, dst));
    Bytes wire(1 + 1 + 1 + 8 + 2 + 2 + 1);
    CO_ASSERT_OK(co_await net::ReadFull(b, wire));
    EXPECT_EQ(wire, (Bytes{1, 3, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0, 53, 0, 1, 'q'}));
    a->Close();
    b->Close();
  }());
}

// Writers on two loops contend for a stream that belongs to the first: each
// frame is written on the stream's executor (a stream used elsewhere aborts
// the process) and arrives whole.
TEST(Conn, WritersOnTwoLoopsWriteOnTheStreamsExecutor) {
  async::Runtime rt(2);
  auto own = rt.ExecutorAt(0), other = rt.ExecutorAt(1);
  auto [a, b] = ::zarvo::testing::RunOn(own, Pair());
  auto client = NewClientConn(a, kVersion1, {});
  auto dst = V4(192, 0, 2, 7, 53);
  constexpr int kWriters = 16;
  std::vector<std::future<Result<size_t>>> writes;
  for (int i = 0; i < kWriters; ++i) {
    auto write = [](std::shared_ptr<Conn> c, int i, netip::Destination d) -> Task<Result<size_t>> {
      Bytes dgram(1000, static_cast<uint8_t>(i));
      co_return co_await c->WriteTo(dgram, d);
    }(client, i, dst);
    writes.push_back(boost::asio::co_spawn(i % 2 ? other : own, std::move(write), boost::asio::use_future));
  }
  for (auto& w : writes) EXPECT_TRUE(w.get());
  Conn server(b, std::nullopt, false);
  std::vector<int> seen;
  for (int i = 0; i < kWriters; ++i) {
    auto d = ::zarvo::testing::RunOn(own, [](Conn* s) -> Task<Result<Bytes>> {
      Bytes buf(2000);
      auto r = co_await s->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      buf.resize(r->size);
      co_return buf;
    }(&server));
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_EQ(d->size(), 1000u);
    EXPECT_TRUE(std::all_of(d->begin(), d->end(), [&](uint8_t x) { return x == d->front(); }));
    seen.push_back(d->front());
  }
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  client->Close();
  server.Close();
}

}  // namespace
}  // namespace zarvo::uot
