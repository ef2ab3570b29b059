// "gost-relay" proxies end to end against the test-only relay server: the
// core started with a profile naming the node, curl through the mixed port
// to nginx (plain, users, forward mode, TLS with a server name, a reply
// carrying features, a refusal; with `mux` through a test-only smux bridge
// in front of it), and dig through a UDP tunnel listener whose flows take
// the relay's UDP association to dnsmasq.
#include <gtest/gtest.h>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/json.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/listener.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/transport/gost/relay.h"
#include "engine/transport/smux/session.h"
#include "tests/support/coro.h"
#include "tests/support/dirs.h"
#include "tests/support/gost_relay_peer.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using async::Task;
using listenertest::kBody;
using zarvo::testing::GostRelayServerOptions;

std::string SourceRoot() { return std::string(zarvo::testing::TestDataDir()) + "/../.."; }

std::string RelayNode(uint16_t port, const std::string& extra) {
  return "{name: S, type: gost-relay, server: 127.0.0.1, port: " + std::to_string(port) + extra + "}";
}

// The smux bridge in front of the relay server for `mux: true`: each
// accepted connection is an smux server session whose streams are relayed
// to the relay server, one TCP connection each. Counts the streams.
struct SmuxBridge {
  uint16_t target = 0;
  std::atomic<int> streams{0};
};

Task<void> BridgeStream(std::shared_ptr<SmuxBridge> b, std::shared_ptr<smux::Stream> stream) {
  ++b->streams;
  auto dst = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), b->target));
  if (dst) co_await net::Relay(stream, *dst);
  stream->Close();
}

Task<void> BridgeSession(std::shared_ptr<SmuxBridge> b, net::ConnPtr conn) {
  auto s = smux::Session::Server(conn, gost::MuxConfig());
  if (!s) co_return;
  std::shared_ptr<smux::Session> session = *s;
  for (;;) {
    auto st = co_await session->AcceptStream();
    if (!st) break;
    async::Spawn(conn->GetExecutor(), BridgeStream(b, *st));
  }
  session->Close();
}

Task<void> BridgeAccept(std::shared_ptr<SmuxBridge> b, std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), BridgeSession(b, *c));
  }
}

class GostRelayOutbound : public sstest::NginxPeers {
 protected:
  void SetUp() override {
    RequirePeers({"python3", "openssl"});
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  std::string Fetch() {
    auto r = pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(mixed_), nginx_->Url()});
    return r.exit == 0 ? r.out : "curl failed";
  }

  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(GostRelayOutbound, CurlThroughTheRelay) {
  zarvo::testing::TempDir certs;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(certs.path(), "relay.test"));
  GostRelayServerOptions tls;
  tls.cert = certs.File("relay.test.crt");
  tls.key = certs.File("relay.test.key");
  GostRelayServerOptions users;
  users.users = {"alice:secret", "bob:"};
  GostRelayServerOptions forward;
  forward.forward = "127.0.0.1:" + std::to_string(nginx_->port);
  GostRelayServerOptions features;
  features.reply_features = true;
  GostRelayServerOptions refuse;
  refuse.status = 3;
  const struct {
    const char* what;
    GostRelayServerOptions server;
    std::string node;
    std::string want;
    std::vector<std::string> logged;  // lines the server's log holds
  } cases[] = {
      {"plain", {}, "", kBody, {"request ver=1 cmd=0x01 user=None addr=('127.0.0.1'"}},
      {"user and password",
       users,
       ", username: alice, password: secret",
       kBody,
       {"user=('alice', 'secret')"}},
      {"user without password", users, ", username: bob", kBody, {"user=('bob', '')"}},
      {"wrong password", users, ", username: alice, password: nope", "curl failed", {}},
      {"forward mode", forward, ", forward: true", kBody, {"addr=None network=0"}},
      {"tls with a server name, no ALPN",
       tls,
       ", tls: true, sni: relay.test, skip-cert-verify: true",
       kBody,
       {"sni relay.test", "alpn None"}},
      {"tls checked for the name", tls, ", tls: true, sni: other.test", "curl failed", {}},
      {"features in the reply", features, "", kBody, {}},
      {"refused", refuse, "", "curl failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zarvo::testing::TempDir logs;
    uint16_t port = 0;
    auto server = zarvo::testing::StartGostRelayServer(SourceRoot(), logs.path(), c.server, &port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, RelayNode(port, c.node)));
    if (c.want == kBody) {
      ExpectPages(static_cast<int>(mixed_));
    } else {
      EXPECT_EQ(Fetch(), c.want);
    }
    sstest::CoreOk(engine_, "core.stop", "{}");
    const std::string log = zarvo::testing::ShellOutput("cat " + logs.File("gost.log"));
    for (const auto& l : c.logged) EXPECT_NE(log.find(l), std::string::npos) << l << " not in:\n" << log;
  }
}

// `mux: true`: the request rides in one smux stream of a session on the
// relay connection; the bridge unpacks the streams for the relay server.
TEST_F(GostRelayOutbound, CurlThroughAnSmuxBridge) {
  zarvo::testing::TempDir logs;
  uint16_t port = 0;
  auto server = zarvo::testing::StartGostRelayServer(SourceRoot(), logs.path(), {}, &port);
  ASSERT_TRUE(server);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener(std::move(*l));
  auto bridge = std::make_shared<SmuxBridge>();
  bridge->target = port;
  async::Spawn(ex, BridgeAccept(bridge, listener));
  ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, RelayNode(listener->Addr().port(), ", mux: true")));
  ExpectPages(static_cast<int>(mixed_));
  sstest::CoreOk(engine_, "core.stop", "{}");
  listener->Close();
  EXPECT_GE(bridge->streams.load(), 2);
  const std::string log = zarvo::testing::ShellOutput("cat " + logs.File("gost.log"));
  EXPECT_NE(log.find("request ver=1 cmd=0x01 user=None addr=('127.0.0.1'"), std::string::npos) << log;
}

// dig against a UDP tunnel listener whose flows take the node: datagrams
// through the relay's UDP association to dnsmasq.
TEST(GostRelayOutboundUdp, DigThroughATunnelOverTheAssociation) {
  ZARVO_REQUIRE_PROGRAM("python3");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  uint16_t port = 0;
  auto server = zarvo::testing::StartGostRelayServer(SourceRoot(), logs.path(), {}, &port);
  ASSERT_TRUE(server);
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  const std::string doc = "mode: rule\nproxies:\n  - " + RelayNode(port, ", udp: true") +
                          "\nlisteners:\n  - " + sstest::TunnelLine("t", "udp", tunnel, dns) +
                          "\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(sstest::Apply(doc));
  EXPECT_EQ(sstest::Dig(tunnel, "zarvo.test"), "192.0.2.44\n");
  sstest::Reset();
  const std::string log = zarvo::testing::ShellOutput("cat " + logs.File("gost.log"));
  EXPECT_NE(log.find("cmd=0x81"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarvo::coreadapter
