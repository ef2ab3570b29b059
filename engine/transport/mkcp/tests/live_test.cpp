// Our client and our listener over loopback UDP: streams both ways, a lossy
// relay with a fixed seed, and the listener's session table.
#include <gtest/gtest.h>

#include <random>

#include "engine/common/async/timeout.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/mkcp/listener.h"
#include "engine/transport/mkcp/tests/lossy_relay.h"
#include "tests/support/coro.h"

namespace zarvo::mkcp {
namespace {

using namespace std::chrono_literals;
using ::zarvo::testing::Await;
using ::zarvo::testing::TestRuntime;

using testutil::Pattern;

Task<Result<std::vector<uint8_t>>> ReadN(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(net::Bytes(out).subspan(got));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return out;
}

// A UDP socket sending to one peer, as a stream of datagrams.
Result<net::ConnPtr> UdpTo(const net::Executor& ex, netip::AddrPort peer) {
  auto u = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!u) return Fail(u.error());
  return net::ConnPtr(net::NewBindPacketConn(*u, peer));
}

// Echoes every accepted connection back to its sender until it ends.
Task<void> Echo(std::shared_ptr<Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn(co_await boost::asio::this_coro::executor, [](net::ConnPtr c) -> Task<void> {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write({buf.data(), *n})) break;
      }
      c->Close();
    }(*c));
  }
}

TEST(MkcpLive, EchoThroughOurListener) {
  struct Case {
    const char* header;
    const char* seed;
    unsigned loss;
    bool congestion;
  } cases[] = {
      {"none", "", 0, false},     {"srtp", "s33d", 0, false},
      {"dtls", "", 0, true},      {"wechat-video", "s33d", 5, false},
      {"wireguard", "", 5, true}, {"utp", "s33d", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + "/" + c.seed + "/" + std::to_string(c.loss));
    Await([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Config cfg{.Congestion = c.congestion, .Seed = c.seed, .Header = c.header};
      // The listener and its sessions live on the other loop: closes and
      // wake-ups cross threads.
      auto server_ex = TestRuntime().ExecutorAt(1);
      auto sock = net::UdpConn::Listen(server_ex, {netip::Addr::V4Loopback(), 0});
      CO_ASSERT_TRUE(sock);
      auto l = Listener::Listen(async::Context::Background(), *sock, cfg);
      CO_ASSERT_TRUE(l);
      async::Spawn(server_ex, Echo(*l));
      auto target = (*sock)->LocalAddr();
      std::shared_ptr<net::UdpConn> relay;
      auto dropped = std::make_shared<std::atomic<size_t>>(0);
      if (c.loss) {
        relay = *net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
        async::Spawn(ex, testutil::LossyRelay(relay, target, c.loss, 11, dropped));
        target = relay->LocalAddr();
      }
      auto pc = UdpTo(ex, target);
      CO_ASSERT_TRUE(pc);
      auto bg = async::Context::Background();
      auto conn = co_await Dial(bg, *pc, cfg);
      CO_ASSERT_TRUE(conn);
      const auto data = Pattern(c.loss ? 300000 : 1000000, 5);
      auto reader = boost::asio::co_spawn(ex, ReadN(*conn, data.size()), boost::asio::use_awaitable);
      auto w = co_await (*conn)->Write(data);
      CO_ASSERT_TRUE(w);
      auto got = co_await std::move(reader);
      CO_ASSERT_TRUE(got);
      EXPECT_TRUE(*got == data);
      (*conn)->Close();
      (*l)->Close();
      if (relay) {
        EXPECT_GT(dropped->load(), 0u);
        relay->Close();
      }
    }());
  }
}

// Sends one segment to the listener as a given conversation.
Task<void> SendSegment(std::shared_ptr<net::UdpConn> from, netip::AddrPort to, Segment s, Config cfg) {
  auto sec = NewSecurity(cfg.Seed);
  PacketWriter w(*sec, NewPacketHeader(cfg.Header));
  auto dg = w.Build(s);
  (void)co_await from->WriteTo(*dg, netip::Destination(to));
}

TEST(MkcpLive, ListenerSessionTable) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const Config cfg{.Header = "srtp"};
    auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_TRUE(sock);
    auto ctx = async::WithCancel(async::Context::Background());
    auto l = Listener::Listen(ctx.first, *sock, cfg);
    CO_ASSERT_TRUE(l);
    const auto addr = (*sock)->LocalAddr();
    auto peer1 = *net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    auto peer2 = *net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});

    // A terminate opens nothing; garbage opens nothing.
    co_await SendSegment(peer1, addr, CmdOnlySegment{.conv = 1, .cmd = kCommandTerminate}, cfg);
    std::vector<uint8_t> junk = {0xB5, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    (void)co_await peer1->WriteTo(junk, netip::Destination(addr));
    // Two peers on conversation 1, and peer 1 on conversation 2.
    co_await SendSegment(peer1, addr, CmdOnlySegment{.conv = 1, .cmd = kCommandPing}, cfg);
    co_await SendSegment(peer2, addr, CmdOnlySegment{.conv = 1, .cmd = kCommandPing}, cfg);
    DataSegment hello{.conv = 2};
    hello.payload = {'h', 'i'};
    co_await SendSegment(peer1, addr, hello, cfg);
    std::vector<std::pair<uint16_t, uint16_t>> seen;  // (peer port, conv)
    std::shared_ptr<Conn> conv2;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await (*l)->Accept();
      CO_ASSERT_TRUE(c);
      auto kc = std::dynamic_pointer_cast<Conn>(*c);
      seen.emplace_back(kc->RemoteAddr().port(), kc->conv());
      if (kc->conv() == 2) conv2 = kc;
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::pair<uint16_t, uint16_t>> want = {
        {peer1->LocalAddr().port(), 1}, {peer1->LocalAddr().port(), 2}, {peer2->LocalAddr().port(), 1}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ((*l)->Sessions(), 3u);
    CO_ASSERT_TRUE(conv2);
    auto hi = co_await ReadN(conv2, 2);
    CO_ASSERT_TRUE(hi);
    EXPECT_EQ(std::string(hi->begin(), hi->end()), "hi");

    // Our close, then the peer's terminates: the session ends and leaves
    // the table; the next ping of that pair opens a fresh one.
    conv2->Close();
    co_await SendSegment(peer1, addr, CmdOnlySegment{.conv = 2, .cmd = kCommandTerminate}, cfg);
    co_await SendSegment(peer1, addr, CmdOnlySegment{.conv = 2, .cmd = kCommandTerminate}, cfg);
    for (;;) {
      const auto gen = conv2->EndNotifier().Generation();
      if (conv2->Ended()) break;
      co_await conv2->EndNotifier().Wait(gen);
    }
    EXPECT_EQ((*l)->Sessions(), 2u);
    co_await SendSegment(peer1, addr, CmdOnlySegment{.conv = 2, .cmd = kCommandPing}, cfg);
    auto again = co_await (*l)->Accept();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(std::dynamic_pointer_cast<Conn>(*again)->conv(), 2);
    EXPECT_NE(again->get(), conv2.get());

    // Cancelling the context closes the listener and ends every session.
    ctx.second();
    auto after = co_await (*l)->Accept();
    CO_ASSERT_FALSE(after);
    EXPECT_TRUE(Is(after.error(), errs::Closed()));
    EXPECT_TRUE(std::dynamic_pointer_cast<Conn>(*again)->Ended());
    EXPECT_EQ((*l)->Sessions(), 0u);
    (*l)->Close();  // a second close does nothing
  }());
}

TEST(MkcpLive, DialRefusesSettingsAndEndedContexts) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = UdpTo(ex, {netip::Addr::V4Loopback(), 9});
    CO_ASSERT_TRUE(pc);
    const Config refused{.TTI = 5000};
    auto bg = async::Context::Background();
    auto bad = co_await Dial(bg, *pc, refused);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "mkcp: tti 5000 is above 1000 ms");
    auto ctx = async::WithCancel(async::Context::Background());
    ctx.second();
    const Config plain;
    auto cancelled = co_await Dial(ctx.first, *pc, plain);
    CO_ASSERT_FALSE(cancelled);
    EXPECT_TRUE(Is(cancelled.error(), errs::Canceled()));
    (*pc)->Close();
  }());
}

TEST(MkcpLive, DeadlinesAndClose) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = UdpTo(ex, {netip::Addr::V4Loopback(), 9});
    CO_ASSERT_TRUE(pc);
    const Config plain;
    auto bg = async::Context::Background();
    auto c = co_await Dial(bg, *pc, plain);
    CO_ASSERT_TRUE(c);
    std::vector<uint8_t> buf(8);
    // A read given up by its caller (a context ending while it waits) ends
    // with the context's error instead of waiting on.
    auto ctx = async::WithTimeout(async::Context::Background(), 30ms);
    auto read = (*c)->Read(buf);
    auto abandoned = co_await async::Bind(ctx.first, std::move(read));
    CO_ASSERT_FALSE(abandoned);
    EXPECT_TRUE(Is(abandoned.error(), errs::ContextDeadline())) << abandoned.error().Text();
    CO_ASSERT_TRUE((*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded()));
    // Still usable: an empty write is fine, a write queues.
    EXPECT_EQ(*co_await (*c)->Write({}), 0u);
    const std::vector<uint8_t> ten(10, 1);
    EXPECT_EQ(*co_await (*c)->Write(ten), 10u);
    (*c)->Close();
    auto eof = co_await (*c)->Read(buf);
    CO_ASSERT_FALSE(eof);
    EXPECT_TRUE(Is(eof.error(), errs::EOF_()));
    auto w = co_await (*c)->Write(ten);
    EXPECT_FALSE(w);
    EXPECT_FALSE((*c)->SetReadDeadline({}));
    EXPECT_EQ(*co_await (*c)->Write({}), 0u);
  }());
}

}  // namespace
}  // namespace zarvo::mkcp

namespace zarvo::mkcp {
namespace {

TEST(MkcpLive, ListenerDropsHostileDatagramsSilently) {
  for (const char* header : {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
    for (const char* seed : {"", "s33d"}) {
      SCOPED_TRACE(std::string(header) + "/" + seed);
      Await([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Config cfg;
        cfg.Header = header;
        cfg.Seed = seed;
        auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
        CO_ASSERT_TRUE(sock);
        auto l = Listener::Listen(async::Context::Background(), *sock, cfg);
        CO_ASSERT_TRUE(l);
        const auto addr = (*sock)->LocalAddr();
        auto peer = *net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
        auto sec = NewSecurity(cfg.Seed);
        PacketWriter w(*sec, NewPacketHeader(cfg.Header));
        CmdOnlySegment ping{.conv = 7, .cmd = kCommandPing};
        auto good = *w.Build(ping);
        std::vector<std::vector<uint8_t>> hostile;
        for (size_t cut = 0; cut < good.size(); cut += 3)
          hostile.emplace_back(good.begin(), good.begin() + cut);
        auto flipped = good;
        flipped.back() ^= 1;
        hostile.push_back(flipped);
        Config other = cfg;
        other.Seed = cfg.Seed.empty() ? "x" : "";
        PacketWriter ow(*NewSecurity(other.Seed), NewPacketHeader(cfg.Header));
        hostile.push_back(*ow.Build(ping));
        // Sealed properly but holding only a truncated segment.
        std::vector<uint8_t> truncated(NewPacketHeader(cfg.Header)->Size() + (*sec)->NonceSize(), 0);
        const std::vector<uint8_t> nonce(truncated.end() - static_cast<std::ptrdiff_t>((*sec)->NonceSize()),
                                         truncated.end());
        const std::vector<uint8_t> partial = {0, 7, 1, 0, 0, 0, 0, 0};
        (*sec)->Seal(truncated, nonce, partial);
        hostile.push_back(truncated);
        hostile.push_back(*w.Build(CmdOnlySegment{.conv = 7, .cmd = kCommandTerminate}));
        for (const auto& h : hostile) (void)co_await peer->WriteTo(h, netip::Destination(addr));
        // Then one good datagram: the only session, on the reader's order.
        (void)co_await peer->WriteTo(good, netip::Destination(addr));
        auto c = co_await (*l)->Accept();
        CO_ASSERT_TRUE(c);
        EXPECT_EQ(std::dynamic_pointer_cast<Conn>(*c)->conv(), 7);
        EXPECT_EQ((*l)->Sessions(), 1u);
        (*l)->Close();
      }());
    }
  }
}

// A sink that refuses every datagram and keeps what it was offered.
class RefusingSink final : public PacketSink {
 public:
  Task<Result<void>> Write(ConstBytes datagram) override {
    {
      std::lock_guard lock(mu_);
      offered_.emplace_back(datagram.begin(), datagram.end());
    }
    changed_.Notify();
    co_return Fail(errs::Closed());
  }
  void Close() override {}
  std::vector<std::vector<uint8_t>> Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }
  net::Notifier changed_;

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> offered_;
};

TEST(MkcpLive, FiveWriteAttemptsPerSegment) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sink = std::make_shared<RefusingSink>();
    Config cfg;
    auto conn =
        std::make_shared<Conn>(ex, 3, cfg, PacketWriter(NewSimpleAuthenticator(), NewPacketHeader("none")),
                               sink, netip::AddrPort{}, netip::AddrPort{});
    conn->Start();
    const std::vector<uint8_t> one(1, 'x');
    auto w = co_await conn->Write(one);
    CO_ASSERT_TRUE(w);
    for (;;) {
      const auto gen = sink->changed_.Generation();
      if (sink->Offered().size() >= 6) break;
      co_await sink->changed_.Wait(gen);
    }
    conn->Terminate();
    PacketReader r(NewSimpleAuthenticator(), 0);
    auto offered = sink->Offered();
    auto first = r.Read(offered[0]);
    CO_ASSERT_EQ(first.size(), 1u);
    const auto& d0 = std::get<DataSegment>(first[0]);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(offered[i], offered[0]) << i;
    // The sixth is the next round's copy (sent again, a later timestamp).
    auto sixth = r.Read(offered[5]);
    CO_ASSERT_EQ(sixth.size(), 1u);
    const auto& d5 = std::get<DataSegment>(sixth[0]);
    EXPECT_EQ(d5.number, d0.number);
    EXPECT_GE(d5.timestamp, d0.timestamp + 400);
  }());
}

}  // namespace
}  // namespace zarvo::mkcp
