// The multiplexing wrapper over our "ss" outbound against our shadowsocks
// server with its multiplex server on, in front of a tunnel that echoes:
// every protocol, padded and Brutal, TCP and UDP; only-tcp, statistic and
// the option rules.
#include "engine/adapter/outbound/singmux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/transport/singmux/client.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::outbound {
namespace {

using net::testutil::RandomBytes;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;
using Bytes = std::vector<uint8_t>;
// The context of the tests' flows (named: no temporaries inside co_await).
const async::Context kBg = async::Context::Background();

// Echoes streams to their end and datagrams back from their destination;
// keeps every flow's record.
class EchoTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    Keep(*m);
    Bytes buf(32768);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(net::ConstBytes(buf).first(*n))) break;
    }
    (void)co_await c->CloseWrite();
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Keep(*m);
    auto to = netip::AddrPort(m->DstIP, m->DstPort);
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1),
                 [](constant::UDPPacketPtr p, netip::AddrPort from) -> Task<void> {
                   Bytes data(p->Data().begin(), p->Data().end());
                   (void)co_await p->WriteBack(data, from);
                   p->Drop();
                 }(std::move(p), to));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::vector<constant::Metadata> Flows() {
    std::lock_guard lk(mu_);
    return flows_;
  }

 private:
  void Keep(const constant::Metadata& m) {
    std::lock_guard lk(mu_);
    flows_.push_back(m);
  }
  std::mutex mu_;
  std::vector<constant::Metadata> flows_;
};

// Records the carriers the statistic manager is told of.
class CountingStatistic final : public constant::Statistic {
 public:
  net::ConnPtr NewTCPTracker(net::ConnPtr conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    tracked.push_back(*m);
    return conn;
  }
  constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn, constant::MetadataPtr) override {
    return conn;
  }
  std::mutex mu;
  std::vector<constant::Metadata> tracked;
};

struct SsServer {
  std::shared_ptr<EchoTunnel> tunnel = std::make_shared<EchoTunnel>();
  std::shared_ptr<constant::Tunnel> served;  // in place of the echo when set
  sing::MultiAddrListenerPtr l;
  uint16_t port = 0;
  ~SsServer() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<SsServer> StartServer(sing::MuxOption mux, std::shared_ptr<constant::Tunnel> served = nullptr) {
  auto s = std::make_unique<SsServer>();
  s->served = served;
  sing::ShadowsocksServer r;
  r.Enable = true;
  // One port for TCP and UDP, as the outbound sends both to it.
  r.Listen = "127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpUdpPort());
  r.Cipher = "aes-256-gcm";
  r.Password = "mux-pw";
  r.Udp = true;
  r.MuxOption = mux;
  auto l = sing_shadowsocks::New(r, nullptr, served ? served : s->tunnel, {});
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  s->l = *l;
  s->port = (*l)->AddrList().at(0).port();
  return s;
}

ProxyAdapterPtr SsNode(uint16_t port, bool udp = true) {
  ShadowSocksOption o;
  o.Name = "S";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "mux-pw";
  o.Cipher = "aes-256-gcm";
  o.UDP = udp;
  auto ss = NewShadowSocks(o);
  EXPECT_TRUE(ss);
  return *ss;
}

MetadataPtr Flow(constant::NetWork nw, std::string host, std::string ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = nw;
  m->Type = constant::Type::SOCKS5;
  m->Host = std::move(host);
  if (!ip.empty()) m->DstIP = *netip::ParseAddr(ip);
  m->DstPort = port;
  return m;
}

Task<Result<Bytes>> EchoThrough(ProxyAdapterPtr p, MetadataPtr m, Bytes data) {
  auto c = co_await p->DialContext(kBg, m);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  if (auto w = co_await conn->Write(data); !w) co_return Fail(w.error());
  if (auto cw = co_await conn->CloseWrite(); !cw) co_return Fail(cw.error());
  auto got = co_await net::testutil::ReadAll(conn);
  conn->Close();
  co_return got;
}

Task<Result<Bytes>> DatagramThrough(ProxyAdapterPtr p, MetadataPtr m, Bytes q) {
  auto pc = co_await p->ListenPacketContext(kBg, m);
  if (!pc) co_return Fail(pc.error());
  auto to = netip::Destination(netip::AddrPort(m->DstIP, m->DstPort));
  if (auto w = co_await (*pc)->WriteTo(q, to); !w) co_return Fail(w.error());
  Bytes buf(4096);
  auto d = co_await (*pc)->ReadFrom(buf);
  (*pc)->Close();
  if (!d) co_return Fail(d.error());
  if (d->from.ToString() != to.ToString()) co_return Fail(Error("reply from " + d->from.ToString()));
  buf.resize(d->size);
  co_return buf;
}

struct Row {
  std::string protocol;
  bool padding;
};

class OverShadowsocks : public ::testing::TestWithParam<Row> {};

// TCP flows to a name and an IP, and a UDP flow, all through one carrier:
// the server's tunnel sees the inner destinations, never the sentinel.
TEST_P(OverShadowsocks, FlowsReachTheServersTunnel) {
  const Row row = GetParam();
  auto server = StartServer({.Padding = row.padding});
  ASSERT_TRUE(server);
  SingMuxOption o{.Enabled = true, .Protocol = row.protocol, .Padding = row.padding};
  auto mux = NewSingMux(o, SsNode(server->port));
  ASSERT_TRUE(mux) << mux.error().Text();
  const auto big = RandomBytes(500000, 3);
  auto a = Await(EchoThrough(*mux, Flow(constant::NetWork::TCP, "echo.test", "", 80), big));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(*a == big);
  const Bytes small{'h', 'i'};
  auto b = Await(EchoThrough(*mux, Flow(constant::NetWork::TCP, "", "192.0.2.5", 443), small));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b, small);
  const Bytes q{0xab, 0xcd, 0xef};
  auto u = Await(DatagramThrough(*mux, Flow(constant::NetWork::UDP, "", "192.0.2.53", 53), q));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u, q);
  std::vector<std::string> seen;
  for (const auto& m : server->tunnel->Flows()) seen.push_back(m.RemoteAddress());
  EXPECT_EQ(seen, (std::vector<std::string>{"echo.test:80", "192.0.2.5:443", "192.0.2.53:53"}));
  auto* wrapper = static_cast<SingMux*>(mux->get());
  EXPECT_EQ(wrapper->Client()->NumSessions(), 1u);
  EXPECT_TRUE((*mux)->Close());
  EXPECT_EQ(wrapper->Client()->NumSessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, OverShadowsocks,
                         ::testing::Values(Row{"smux", false}, Row{"yamux", true}, Row{"h2mux", false},
                                           Row{"", true}),
                         [](const auto& info) {
                           return (info.param.protocol.empty() ? std::string("default")
                                                               : info.param.protocol) +
                                  (info.param.padding ? "_padded" : "");
                         });

// Byte i of download k: every offset and stream distinct, so a lost, moved
// or crossed frame shows.
uint8_t DownloadByte(uint32_t k, uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 13) + k * 7); }

// Serves downloads: a flow's first 12 bytes ask for a stream number and a
// size; it gets that many bytes, its end, and is closed once the client
// has closed its side.
class DownloadTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    Bytes ask(12);
    if (!co_await net::ReadFull(c, ask)) {
      c->Close();
      co_return;
    }
    uint32_t k = 0;
    uint64_t size = 0;
    std::memcpy(&k, ask.data(), 4);
    std::memcpy(&size, ask.data() + 4, 8);
    Bytes buf(48 * 1024);
    for (uint64_t off = 0; off < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      for (size_t j = 0; j < n; ++j) buf[j] = DownloadByte(k, off + j);
      if (!co_await c->Write(net::ConstBytes(buf).first(n))) break;
      off += n;
    }
    (void)co_await c->CloseWrite();
    while (co_await c->Read(buf)) {
    }
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// One download through the wrapper: how many bytes came in order before
// the end (or the first wrong one), and how it ended.
struct Got {
  uint64_t bytes = 0;
  bool wrong = false;
  std::string end;
};

Task<Got> Download(ProxyAdapterPtr p, uint32_t k, uint64_t size) {
  Got got;
  auto m = Flow(constant::NetWork::TCP, "dl.test", "", 80);
  auto c = co_await p->DialContext(kBg, m);
  if (!c) {
    got.end = c.error().Text();
    co_return got;
  }
  net::ConnPtr conn = *c;
  Bytes ask(12);
  std::memcpy(ask.data(), &k, 4);
  std::memcpy(ask.data() + 4, &size, 8);
  if (auto w = co_await conn->Write(ask); !w) {
    got.end = w.error().Text();
    conn->Close();
    co_return got;
  }
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      got.end = n.error().Text();
      break;
    }
    for (size_t j = 0; j < *n && !got.wrong; ++j) got.wrong = buf[j] != DownloadByte(k, got.bytes + j);
    if (got.wrong) break;
    got.bytes += *n;
  }
  conn->Close();
  co_return got;
}

// 64 downloads of 8 MiB at once on the default session spread (8 streams
// a carrier, the shared receive buffer full most of the time): every one
// arrives whole and in order, then ends cleanly.
TEST(SingMux, ConcurrentDownloadsArriveWhole) {
  constexpr int kStreams = 64;
  constexpr uint64_t kSize = uint64_t{8} << 20;
  auto server = StartServer({}, std::make_shared<DownloadTunnel>());
  ASSERT_TRUE(server);
  auto mux = NewSingMux({.Enabled = true, .Protocol = "smux"}, SsNode(server->port));
  ASSERT_TRUE(mux);
  std::vector<std::shared_ptr<std::optional<Got>>> outs;
  std::atomic<int> left{kStreams};
  async::Notifier done;
  for (int k = 0; k < kStreams; ++k) {
    auto out = std::make_shared<std::optional<Got>>();
    outs.push_back(out);
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(k % 2),
                 [](ProxyAdapterPtr p, uint32_t k, uint64_t size, std::shared_ptr<std::optional<Got>> out,
                    std::atomic<int>* left, async::Notifier done) -> Task<void> {
                   out->emplace(co_await Download(p, k, size));
                   left->fetch_sub(1);
                   done.Notify();
                 }(*mux, static_cast<uint32_t>(k), kSize, out, &left, done));
  }
  Await([](std::atomic<int>* left, async::Notifier done) -> Task<void> {
    for (;;) {
      auto gen = done.Generation();
      if (left->load() == 0) co_return;
      co_await done.Wait(gen);
    }
  }(&left, done), std::chrono::seconds(600));
  int whole = 0;
  for (int k = 0; k < kStreams; ++k) {
    const Got& g = **outs[k];
    EXPECT_TRUE(g.bytes == kSize && !g.wrong && g.end == "EOF")
        << "download " << k << ": " << g.bytes << " bytes" << (g.wrong ? ", then a wrong byte" : "") << ", "
        << g.end;
    whole += g.bytes == kSize && !g.wrong;
  }
  EXPECT_EQ(whole, kStreams);
  (void)(*mux)->Close();
}

// Brutal on this kernel: the server cannot set the congestion control and
// says so; the client's flow fails naming the exchange. A server without
// Brutal refuses it too.
TEST(SingMux, BrutalExchangeFailsWithoutTheKernelModule) {
  for (bool serverBrutal : {true, false}) {
    SCOPED_TRACE(serverBrutal);
    auto server = StartServer({.Brutal = {.Enabled = serverBrutal, .Up = "100", .Down = "100"}});
    ASSERT_TRUE(server);
    SingMuxOption o{.Enabled = true, .Protocol = "smux", .BrutalOpts = {true, "100", "10 MBps"}};
    auto mux = NewSingMux(o, SsNode(server->port));
    ASSERT_TRUE(mux);
    const Bytes small{'h', 'i'};
    auto r = Await(EchoThrough(*mux, Flow(constant::NetWork::TCP, "echo.test", "", 80), small));
    if (r) GTEST_SKIP() << "this kernel has the brutal congestion control";
    EXPECT_NE(r.error().Text().find("brutal exchange"), std::string::npos) << r.error().Text();
    if (!serverBrutal) {
      EXPECT_EQ(r.error().Text(), "brutal exchange: remote error: brutal is not enabled by the server");
    } else {
      EXPECT_NE(r.error().Text().find("enable TCP Brutal"), std::string::npos) << r.error().Text();
    }
    EXPECT_TRUE(server->tunnel->Flows().empty());
    (void)(*mux)->Close();
  }
}

// only-tcp: UDP goes through the wrapped outbound (which refuses it when it
// has none); otherwise the wrapper answers UDP support itself.
TEST(SingMux, OnlyTcpAndSupportAnswers) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  auto noUdp = SsNode(server->port, false);
  auto only = NewSingMux({.Enabled = true, .Protocol = "smux", .OnlyTcp = true}, noUdp);
  ASSERT_TRUE(only);
  EXPECT_FALSE((*only)->SupportUDP());
  EXPECT_EQ((*only)->SupportUOT(), noUdp->SupportUOT());
  auto all = NewSingMux({.Enabled = true, .Protocol = "smux"}, SsNode(server->port, false));
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->SupportUDP());
  EXPECT_TRUE((*all)->SupportUOT());
  EXPECT_TRUE((*all)->ProxyInfo().SMUX);
  EXPECT_FALSE(noUdp->ProxyInfo().SMUX);
  // The wrapped outbound's datagrams go straight to the server (no
  // multiplexed stream): the tunnel sees them, no carrier was opened.
  auto withUdp =
      NewSingMux({.Enabled = true, .Protocol = "smux", .OnlyTcp = true}, SsNode(server->port, true));
  ASSERT_TRUE(withUdp);
  const Bytes q{1, 2};
  auto u = Await(DatagramThrough(*withUdp, Flow(constant::NetWork::UDP, "", "192.0.2.53", 53), q));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(static_cast<SingMux*>(withUdp->get())->Client()->NumSessions(), 0u);
  (void)(*only)->Close();
  (void)(*all)->Close();
  (void)(*withUdp)->Close();
}

// statistic: each carrier is tracked as an INNER flow to the sentinel.
TEST(SingMux, StatisticTracksCarriers) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  auto stats = std::make_shared<CountingStatistic>();
  constant::SetDefaultStatistic(stats);
  auto mux = NewSingMux({.Enabled = true, .Protocol = "yamux", .Statistic = true}, SsNode(server->port));
  ASSERT_TRUE(mux);
  const Bytes small{'h', 'i'};
  auto r = Await(EchoThrough(*mux, Flow(constant::NetWork::TCP, "echo.test", "", 80), small));
  constant::SetDefaultStatistic(nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  std::lock_guard lk(stats->mu);
  ASSERT_EQ(stats->tracked.size(), 1u);
  EXPECT_EQ(stats->tracked[0].Type, constant::Type::INNER);
  EXPECT_EQ(stats->tracked[0].RemoteAddress(), "sp.mux.sing-box.arpa:444");
  (void)(*mux)->Close();
}

TEST(SingMux, OptionRules) {
  auto direct = SsNode(1);
  auto bad = NewSingMux({.Enabled = true, .Protocol = "Yamux"}, direct);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown protocol: Yamux");
  auto m = NewSingMux({.Enabled = true, .MinStreams = 2}, direct);
  ASSERT_TRUE(m);
  auto* w = static_cast<SingMux*>(m->get());
  EXPECT_EQ(w->Client()->Options().MinStreams, 8);
  EXPECT_EQ(w->Client()->Options().Protocol, "");
  EXPECT_EQ(w->Client()->Options().TCPTimeout, std::chrono::seconds(5));
  auto m2 = NewSingMux({.Enabled = true, .MinStreams = 2, .MaxStreams = 4}, direct);
  ASSERT_TRUE(m2);
  EXPECT_EQ(static_cast<SingMux*>(m2->get())->Client()->Options().MinStreams, 2);
  // Rates are bandwidth texts: a bare number is megabits, units are case
  // sensitive.
  auto b = NewSingMux({.Enabled = true, .BrutalOpts = {true, "100", "10 MBps"}}, direct);
  ASSERT_TRUE(b);
  auto& br = static_cast<SingMux*>(b->get())->Client()->Options().Brutal;
  EXPECT_EQ(br.SendBPS, 12'500'000u);
  EXPECT_EQ(br.ReceiveBPS, 10'000'000u);
  auto lower = NewSingMux({.Enabled = true, .BrutalOpts = {true, "10 mbps", ""}}, direct);
  ASSERT_TRUE(lower);
  EXPECT_EQ(static_cast<SingMux*>(lower->get())->Client()->Options().Brutal.SendBPS, 0u);
  // The wrapper answers for the wrapped outbound otherwise.
  EXPECT_EQ((*m)->Name(), "S");
  EXPECT_EQ((*m)->Addr(), direct->Addr());
  EXPECT_EQ((*m)->Type(), direct->Type());
}

}  // namespace
}  // namespace zarvo::outbound
