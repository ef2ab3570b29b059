// The mieru entry through the listener parser: the checks and their
// wrapping, the port bindings handed to the server, Close before Listen,
// and Listen serving our own client.
#include "engine/listener/inbound/mieru.h"

#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/tests/any_port.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"

namespace zarvo::linbound {
namespace {

value::Mapping MieruYaml(const std::string& text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v) << text;
  return v->AsMapping();
}

Result<std::shared_ptr<Mieru>> ParseMieru(const std::string& extra) {
  auto l = ParseListener(MieruYaml("name: m\ntype: mieru\n" + extra));
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<Mieru>(*l);
}

TEST(MieruEntry, Refusals) {
  const std::string users = "users: {alice: secret}\n";
  struct Case {
    std::string yaml, error;
  };
  const std::string wrap = "failed to build mieru server config: ";
  const std::string check = wrap + "failed to validate mieru option: ";
  const Case cases[] = {
      {"port: 2000\ntransport: tcp\n" + users, check + "transport must be TCP or UDP"},
      {"port: 2000\ntransport: TCP\nusers: {}\n", check + "users is empty"},
      {"port: 2000\ntransport: TCP\nusers: {alice: \"\"}\n", check + "password is empty"},
      {"port: 2000\ntransport: TCP\nusers: {\"\": x}\n", check + "username is empty"},
      {"port: 2000\ntransport: TCP\ntraffic-pattern: \"GgIQZQ==\"\n" + users,
       check + "invalid traffic pattern \"GgIQZQ==\": TCP fragment max sleep 101 is out of range [0, 100]"},
      {"port: 2000\ntransport: TCP\ntraffic-pattern: \"x\"\n" + users,
       check + "failed to decode traffic pattern \"x\": illegal base64 data at input byte 0"},
      {"port: 2000\ntransport: TCP\ntcp-idle-timeout: 30\n" + users,
       check + "invalid TCP idle timeout: mininum supported value is 60"},
      {"port: 2000\ntransport: TCP\ntcp-idle-timeout: -1\n" + users,
       check + "invalid TCP idle timeout: mininum supported value is 60"},
      {"transport: TCP\n" + users, wrap + "port is not set"},
      {"port: 2000\n" + users, "'' has unset fields: transport"},
  };
  for (const auto& c : cases) {
    auto m = ParseMieru(c.yaml);
    ASSERT_FALSE(m) << c.yaml;
    EXPECT_EQ(m.error().Text(), c.error) << c.yaml;
  }
  for (const char* idle : {"0", "60"}) {
    EXPECT_TRUE(
        ParseMieru(std::string("port: 2000\ntransport: TCP\ntcp-idle-timeout: ") + idle + "\n" + users));
  }
}

TEST(MieruEntry, BindingsFollowThePortRanges) {
  auto m = ParseMieru("port: 2000-2010,3000\ntransport: TCP\nusers: {alice: secret}\n");
  auto udp = ParseMieru("port: 2000\ntransport: UDP\nusers: {alice: secret}\n");
  ASSERT_TRUE(udp) << udp.error().Text();
  ASSERT_TRUE(m) << m.error().Text();
  auto opt = std::make_shared<MieruOption>();
  opt->Transport = "UDP";
  opt->Users = {{"alice", "secret"}, {"bob", "pw"}};
  opt->TCPIdleTimeoutSecond = 90;
  opt->UserHintIsMandatory = true;
  auto ranges = utils::NewUnsignedRanges<uint16_t>("2000-2010,3000");
  ASSERT_TRUE(ranges);
  auto cfg = buildMieruServerConfig(*opt, *ranges);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->bindings.size(), 2u);
  EXPECT_EQ(cfg->bindings[0].portRange, "2000-2010");
  EXPECT_EQ(cfg->bindings[1].port, 3000);
  EXPECT_EQ(cfg->bindings[1].protocol, mieru::TransportProtocol::kUDP);
  ASSERT_EQ(cfg->users.size(), 2u);
  EXPECT_EQ(cfg->tcpIdleTimeout, "90s");
  EXPECT_TRUE(cfg->userHintIsMandatory);
  EXPECT_EQ(cfg->listenIP, "0.0.0.0");
  // Closing before Listen succeeds.
  EXPECT_TRUE((*m)->Close());
  EXPECT_EQ((*m)->Address(),
            "0.0.0.0:2000,0.0.0.0:2001,0.0.0.0:2002,0.0.0.0:2003,0.0.0.0:2004,0.0.0.0:2005,"
            "0.0.0.0:2006,0.0.0.0:2007,0.0.0.0:2008,0.0.0.0:2009,0.0.0.0:2010,0.0.0.0:3000");
}

class EchoTunnel final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    const std::vector<uint8_t> body(m->Host.begin(), m->Host.end());
    (void)co_await c->Write(body);
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

TEST(MieruEntry, ListenServesSessionsUntilClose) {
  zarvo::testing::LogCapture logs;
  auto opt = std::make_shared<MieruOption>();
  opt->base.NameStr = "m";
  opt->base.Listen = "127.0.0.1";
  opt->base.Port = "7";
  opt->base.ListenConfigForAPI = std::make_shared<inboundtest::AnyPortListenConfig>();
  opt->Transport = "TCP";
  opt->Users = {{"alice", "secret"}};
  auto m = Mieru::New(opt);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE((*m)->Listen(std::make_shared<EchoTunnel>()));
  EXPECT_TRUE(logs.Has("Mieru[m] proxy listening at: 127.0.0.1:7"));
  const uint16_t port = (*m)->Server().Addrs().at(0).port();

  mieru::Client client;
  mieru::ClientConfig cc;
  cc.user = "alice";
  cc.password = "secret";
  cc.servers = {
      mieru::ServerEndpoint{"127.0.0.1", "", {mieru::PortBinding{port, "", mieru::TransportProtocol::kTCP}}}};
  cc.dialer = [](async::Context, std::string, std::string address) -> async::Task<Result<net::ConnPtr>> {
    return [](std::string a) -> async::Task<Result<net::ConnPtr>> {
      const auto ap = *netip::ParseAddrPort(a);
      auto c = co_await net::DialTcp(ap);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    }(std::move(address));
  };
  ASSERT_TRUE(client.Store(cc));
  ASSERT_TRUE(client.Start());
  auto body = zarvo::testing::Await([](mieru::Client* c) -> async::Task<Result<std::string>> {
    auto dial =
        c->DialContext(async::Context::Background(), mieru::NetAddrSpec{"tcp", "served.example", {}, 80});
    auto s = co_await std::move(dial);
    if (!s) co_return Fail(s.error());
    auto all = co_await net::testutil::ReadAll(*s);
    if (!all) co_return Fail(all.error());
    co_return std::string(all->begin(), all->end());
  }(&client));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "served.example");
  (void)client.Stop();
  ASSERT_TRUE((*m)->Close());
  EXPECT_FALSE((*m)->Server().IsRunning());
  EXPECT_TRUE((*m)->Close());
}

}  // namespace
}  // namespace zarvo::linbound
