// The "trusttunnel" record as the outbound builds it: the server address,
// the ALPN rule of each transport, the TLS server name; and a TCP flow and a
// UDP session through our service behind TLS on loopback (HTTP/2 with prior
// knowledge inside the engine's TLS layer).
#include <gtest/gtest.h>

#include "engine/adapter/outbound/trusttunnel.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/component/auth/auth.h"
#include "engine/transport/trusttunnel/service.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "engine/adapter/outbound/tests/echo_round_trips.h"
#include "tests/support/echo_flows.h"

namespace zarvo::outbound {
namespace {

TEST(TrustTunnelOutbound, Construction) {
  const struct {
    std::string server;
    bool quic;
    std::vector<std::string> alpn;
    std::string sni;
    std::string error;
    std::string addr;
    std::vector<std::string> alpnAfter;
    std::string host;
  } cases[] = {
      {"2001:db8::1", false, {}, "", "", "[2001:db8::1]:443", {"h2"}, "2001:db8::1"},
      {"example.com", true, {}, "", "", "example.com:443", {"h3"}, "example.com"},
      {"example.com", false, {"http/1.1", "h2"}, "cdn.example.net", "", "example.com:443", {"http/1.1", "h2"},
       "cdn.example.net"},
      {"example.com", true, {"h2"}, "", "require alpn h3"},
      {"example.com", false, {"http/1.1"}, "", "require alpn h2"},
  };
  for (const auto& c : cases) {
    TrustTunnelOption o;
    o.Name = "tt";
    o.Server = c.server;
    o.Port = 443;
    o.UserName = "user";
    o.Password = "pass";
    o.Quic = c.quic;
    o.ALPN = c.alpn;
    o.SNI = c.sni;
    auto t = NewTrustTunnel(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.server;
      EXPECT_EQ(t.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->Addr(), c.addr);
    EXPECT_EQ((*t)->TLSSettings().NextProtos, std::optional<std::vector<std::string>>(c.alpnAfter));
    EXPECT_EQ((*t)->TLSSettings().Host, c.host);
    EXPECT_TRUE((*t)->SupportUOT());
    EXPECT_TRUE((*t)->Close());
  }
}


net::Task<void> AcceptTLS(std::shared_ptr<net::Listener> l, http::Server* srv, ssl::ConfigPtr cfg) {
  for (;;) {
    auto accept = l->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    auto t = ssl::Server(*c, cfg);
    if (!t) continue;
    async::Spawn((*c)->GetExecutor(), srv->ServeConn(*t));
  }
}

net::Task<void> FlowsThrough(std::shared_ptr<TrustTunnel> t, std::shared_ptr<testing::EchoFlows> echo) {
  auto tcp = testutil::ExpectTcpEcho(t);
  co_await std::move(tcp);
  const netip::AddrPort to(netip::Addr::V4({192, 0, 2, 7}), 53);
  auto udp = testutil::ExpectUdpEcho(t, to);
  auto pc = co_await std::move(udp);
  CO_ASSERT_TRUE(pc != nullptr);
  const std::vector<uint8_t> q = {1, 2, 3};
  auto named = pc->WriteTo(q, netip::Destination::Name("example.com", 53));
  auto nr = co_await std::move(named);
  CO_ASSERT_FALSE(nr.has_value());
  EXPECT_EQ(nr.error().Text(), "only support IP");
  pc->Close();
  EXPECT_EQ(echo->Seen(), (std::vector<std::string>{"trusttunnel user example.com:443", "trusttunnel user 192.0.2.7:53"}));
}

TEST(TrustTunnelOutbound, FlowsThroughTheServiceOverTLS) {
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("tt", "IP:127.0.0.1");
  auto cfg = std::make_shared<ssl::Config>();
  cfg->Certificates.push_back(*ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem));
  cfg->NextProtos = {"h2"};

  const net::Executor ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener = std::move(*l);
  auto echo = std::make_shared<testing::EchoFlows>();
  trusttunnel::ServiceOptions so;
  so.users = auth::NewAuthenticator({{"user", "pass"}});
  so.handler = echo;
  auto service = std::make_shared<trusttunnel::Service>(std::move(so));
  http::Server server(trusttunnel::Service::Handler(service));
  async::Spawn(ex, AcceptTLS(listener, &server, cfg));

  TrustTunnelOption o;
  o.Name = "tt";
  o.Server = "127.0.0.1";
  o.Port = listener->Addr().port();
  o.UserName = "user";
  o.Password = "pass";
  o.SkipCertVerify = true;
  o.UDP = true;
  auto t = NewTrustTunnel(o);
  ASSERT_TRUE(t) << t.error().Text();
  zarvo::testing::Await(FlowsThrough(*t, echo));
  EXPECT_TRUE((*t)->Close());
  listener->Close();
  server.Close();
}

}  // namespace
}  // namespace zarvo::outbound
