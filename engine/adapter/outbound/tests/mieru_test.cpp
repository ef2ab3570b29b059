#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/adapter/outbound/mieru.h"
#include "engine/common/convert/convert.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

using zarvo::testing::Await;
using zarvo::testing::TestRuntime;

MieruOption MieruBase() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  return o;
}

TEST(MieruOutbound, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::function<void(MieruOption&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {[](MieruOption& o) { o.Name.clear(); }, "name is empty"},
      {[](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {[](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {[](MieruOption& o) { o.PortRange = "2000-2100"; },
       "port and port-range cannot be set at the same time"},
      {[](MieruOption& o) { o.Port = -1; }, "port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 65536; }, "port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "2000"; }, "invalid port-range format"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "a-b"; }, "invalid port-range format"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "0-10"; }, "begin port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "10-70000"; }, "end port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "2100-2000"; },
       "begin port must be less than or equal to end port"},
      {[](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {[](MieruOption& o) { o.UserName.clear(); }, "username is empty"},
      {[](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {[](MieruOption& o) { o.Multiplexing = "low"; }, "invalid multiplexing level: low"},
      {[](MieruOption& o) { o.HandshakeMode = "NO_WAIT"; }, "invalid handshake mode: NO_WAIT"},
      {[](MieruOption& o) { o.TrafficPattern = "!!"; },
       "failed to decode traffic pattern \"!!\": illegal base64 data at input byte 0"},
      {[](MieruOption& o) { o.TrafficPattern = "GgIQZQ=="; },
       "invalid traffic pattern \"GgIQZQ==\": TCP fragment max sleep 101 is out of range [0, 100]"},
      // Earlier checks win over later ones.
      {[](MieruOption& o) { o.Name.clear(), o.Transport = "x"; }, "name is empty"},
  };
  for (const auto& c : cases) {
    MieruOption o = MieruBase();
    c.edit(o);
    auto r = NewMieru(o);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(),
              "failed to build mieru client config: failed to validate mieru option: " + c.err);
  }
}

TEST(MieruOutbound, PortRangeScanIgnoresTrailingText) {
  auto [b, e, ok] = beginAndEndPortFromPortRange("1000-2000x");
  EXPECT_TRUE(ok);
  EXPECT_EQ(b, 1000);
  EXPECT_EQ(e, 2000);
  auto [b2, e2, ok2] = beginAndEndPortFromPortRange("-5--6");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(b2, -5);
  EXPECT_EQ(e2, -6);
  EXPECT_FALSE(std::get<2>(beginAndEndPortFromPortRange("1000-")));
  EXPECT_FALSE(std::get<2>(beginAndEndPortFromPortRange("99999999999999999999-1")));
}

TEST(MieruOutbound, ConfigurationHandedToTheClient) {
  MieruOption o = MieruBase();
  o.Port = 0;
  o.PortRange = "2000-2100";
  o.Server = "2001:db8::1";
  o.Multiplexing = "MULTIPLEXING_LOW";
  o.HandshakeMode = "HANDSHAKE_NO_WAIT";
  auto m = NewMieru(o);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Addr(), "[2001:db8::1]:2000");
  EXPECT_FALSE((*m)->ClientRunning());
  auto cfg = (*m)->client().Load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->servers.size(), 1u);
  EXPECT_EQ(cfg->servers[0].ipAddress, "2001:db8::1");
  EXPECT_EQ(cfg->servers[0].domainName, "");
  EXPECT_EQ(cfg->servers[0].bindings[0].portRange, "2000-2100");
  EXPECT_EQ(cfg->servers[0].bindings[0].protocol, mieru::TransportProtocol::kTCP);
  EXPECT_EQ(static_cast<int>(*cfg->multiplexing), 2);
  EXPECT_EQ(static_cast<int>(*cfg->handshakeMode), 2);
  EXPECT_TRUE(cfg->dialerResolvesNames);
  EXPECT_EQ(cfg->profileName, "m");

  MieruOption d = MieruBase();
  d.Server = "mieru.example";
  auto dm = NewMieru(d);
  ASSERT_TRUE(dm);
  auto dcfg = (*dm)->client().Load();
  EXPECT_EQ(dcfg->servers[0].domainName, "mieru.example");
  EXPECT_EQ(dcfg->servers[0].bindings[0].port, 443);
  EXPECT_EQ((*dm)->Addr(), "mieru.example:443");
  EXPECT_TRUE((*dm)->SupportUOT());
}

TEST(MieruOutbound, UdpTransportIsHandedToTheClient) {
  MieruOption o = MieruBase();
  o.Transport = "UDP";
  auto cfg = buildMieruClientConfig(o);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->servers[0].bindings[0].protocol, mieru::TransportProtocol::kUDP);
  auto m = NewMieru(o);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->client().Load()->servers[0].bindings[0].protocol, mieru::TransportProtocol::kUDP);
}

TEST(MieruOutbound, SharedLinksDecodeIntoTheRecord) {
  auto all = convert::ConvertsV2Ray(
      "mierus://"
      "u:p@m.example?port=2000&port=3000-3100&protocol=TCP&protocol=UDP&multiplexing=MULTIPLEXING_LOW#M");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  std::vector<std::string> built;
  for (const auto& p : *all) {
    MieruOption o;
    auto r = structure::Decoder(opt).Decode(p, &o);
    ASSERT_TRUE(r) << r.error().Text();
    auto cfg = buildMieruClientConfig(o);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto m = NewMieru(o);
    built.push_back(m ? (*m)->Addr() : m.error().Text());
  }
  // The second proxy is the range over the datagram transport.
  EXPECT_EQ(built, (std::vector<std::string>{"m.example:2000", "m.example:3000"}));
}

TEST(MieruOutbound, PacketDialerAndResolverRefusals) {
  auto m = NewMieru(MieruBase());
  ASSERT_TRUE(m);
  auto pc = Await((*m)->ListenPacket(async::Context::Background(), "udp", "", "not-an-ip:53"));
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().Text().starts_with("invalid address not-an-ip:53: ")) << pc.error().Text();
  auto ip = Await((*m)->LookupIP(async::Context::Background(), "ip", "127.0.0.1"));
  ASSERT_TRUE(ip) << ip.error().Text();
  ASSERT_EQ(ip->size(), 1u);
  EXPECT_TRUE((*ip)[0].Is4());
}

// A mieru server on loopback that echoes TCP sessions and UDP datagrams.
async::Task<void> MieruEcho(net::ConnPtr s, mieru::Request req) {
  const auto ok = mieru::EncodeReply(0);
  if (!co_await s->Write(ok)) co_return;
  std::vector<uint8_t> buf(70000);
  if (req.command == 3) {
    auto pc = mieru::NewAssociation(s);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      const net::ConstBytes back(buf.data(), d->size);
      if (!co_await pc->WriteTo(back, d->from)) break;
    }
  } else {
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      const net::ConstBytes back(buf.data(), *n);
      if (!co_await s->Write(back)) break;
    }
  }
  s->Close();
}

async::Task<void> MieruEchoServer(mieru::Server* srv) {
  for (;;) {
    auto a = co_await srv->Accept();
    if (!a) co_return;
    const auto ex = a->conn->GetExecutor();
    async::Spawn(ex, MieruEcho(a->conn, a->request));
  }
}

TEST(MieruOutbound, FlowsStartTheClientAgainAfterClose) {
  mieru::Server srv;
  mieru::ServerConfig sc;
  sc.bindings = {mieru::PortBinding{1, "", mieru::TransportProtocol::kTCP}};
  sc.users = {{"alice", "secret"}};
  sc.listen = [](std::string) -> Result<std::shared_ptr<net::Listener>> {
    auto l =
        net::TcpListener::Listen(TestRuntime().ExecutorAt(1), netip::AddrPort(netip::Addr::V4Loopback(), 0));
    if (!l) return Fail(l.error());
    return std::shared_ptr<net::Listener>(std::move(*l));
  };
  ASSERT_TRUE(srv.Store(sc));
  ASSERT_TRUE(srv.Start());
  async::Spawn(TestRuntime().ExecutorAt(1), MieruEchoServer(&srv));
  MieruOption o = MieruBase();
  o.Port = srv.Addrs().at(0).port();
  o.UDP = true;
  auto m = NewMieru(o);
  ASSERT_TRUE(m);
  for (int round = 0; round < 2; ++round) {
    Await([](std::shared_ptr<Mieru> m) -> async::Task<void> {
      auto md = std::make_shared<constant::Metadata>();
      md->NetWork = constant::NetWork::TCP;
      md->Host = "example.com";
      md->DstPort = 80;
      auto dial = m->DialContext(async::Context::Background(), md);
      auto c = co_await std::move(dial);
      CO_ASSERT_OK(c);
      const std::vector<uint8_t> hello = {'h', 'i'};
      CO_ASSERT_OK(co_await (*c)->Write(hello));
      std::vector<uint8_t> back(2);
      CO_ASSERT_OK(co_await net::ReadFull(*c, back));
      EXPECT_EQ(back, hello);
      (*c)->Close();

      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = netip::Addr::V4({192, 0, 2, 7});
      um->DstPort = 53;
      auto listen = m->ListenPacketContext(async::Context::Background(), um);
      auto pc = co_await std::move(listen);
      CO_ASSERT_OK(pc);
      const std::vector<uint8_t> q = {1, 2, 3};
      const netip::Destination to(netip::AddrPort(netip::Addr::V4({192, 0, 2, 7}), 53));
      CO_ASSERT_OK(co_await (*pc)->WriteTo(q, to));
      std::vector<uint8_t> got(100);
      auto d = co_await (*pc)->ReadFrom(got);
      CO_ASSERT_OK(d);
      EXPECT_EQ(d->size, 3u);
      EXPECT_EQ(d->from.ToAddrPort().ToString(), "192.0.2.7:53");
      (*pc)->Close();
    }(*m));
    EXPECT_TRUE((*m)->ClientRunning());
    ASSERT_TRUE((*m)->Close());
    EXPECT_FALSE((*m)->ClientRunning());
  }
  // Two first flows from two threads at once start the client once and
  // share it.
  std::vector<std::thread> flows;
  std::atomic<int> ok{0};
  for (size_t i = 0; i < 2; ++i) {
    flows.emplace_back([&, i] {
      auto r = zarvo::testing::RunOn(TestRuntime().ExecutorAt(i),
                                     [](std::shared_ptr<Mieru> m) -> async::Task<bool> {
                                       auto md = std::make_shared<constant::Metadata>();
                                       md->NetWork = constant::NetWork::TCP;
                                       md->Host = "example.com";
                                       md->DstPort = 80;
                                       auto dial = m->DialContext(async::Context::Background(), md);
                                       auto c = co_await std::move(dial);
                                       if (!c) co_return false;
                                       (*c)->Close();
                                       co_return true;
                                     }(*m));
      if (r) ++ok;
    });
  }
  for (auto& t : flows) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_TRUE((*m)->ClientRunning());
  ASSERT_TRUE((*m)->Close());
  ASSERT_TRUE(srv.Stop());
}

}  // namespace
}  // namespace zarvo::outbound
