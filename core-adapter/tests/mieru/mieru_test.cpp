// Our "mieru" outbound against our own mieru listener over loopback: each
// multiplexing level and handshake mode, a traffic pattern, a one-port
// range, a wrong password; TCP flows to nginx through a tunnel listener
// and UDP flows to dnsmasq (an association inside a session), our server
// sending what it decodes DIRECT. One row goes through core.start and curl
// on the mixed port.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/transport/mkcp/tests/lossy_relay.h"
#include "tests/support/coro.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  std::string name;
  std::string multiplexing, handshake;
  std::string pattern;
  bool range = false;
  bool wrongPassword = false;
  std::string transport = "TCP";
  // Percent of the datagrams a relay between client and server drops each
  // way (the kernel here has no netem).
  unsigned loss = 0;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Paddings 10/20, a printable nonce of 2 to 6 bytes.
constexpr const char* kPattern = "CAcaBAgBEDIiBggCGAIgBioECAoQFA==";

std::vector<Case> Cases() {
  return {
      {"off_standard", "MULTIPLEXING_OFF", "HANDSHAKE_STANDARD"},
      {"low_no_wait", "MULTIPLEXING_LOW", "HANDSHAKE_NO_WAIT"},
      {"middle_defaults", "MULTIPLEXING_MIDDLE", ""},
      {"high_pattern", "MULTIPLEXING_HIGH", "HANDSHAKE_STANDARD", kPattern},
      {"defaults_range", "", "", "", true},
      {"wrong_password", "", "", "", false, true},
      {"udp_low_standard", "MULTIPLEXING_LOW", "HANDSHAKE_STANDARD", "", false, false, "UDP"},
      {"udp_off_no_wait_pattern", "MULTIPLEXING_OFF", "HANDSHAKE_NO_WAIT", kPattern, false, false, "UDP"},
      {"udp_high_range", "MULTIPLEXING_HIGH", "", "", true, false, "UDP"},
      {"udp_wrong_password", "", "", "", false, true, "UDP"},
      {"udp_loss_5_percent", "MULTIPLEXING_LOW", "", "", false, false, "UDP", 5},
  };
}

std::string MieruNode(const Case& c, uint16_t port) {
  std::string s =
      "{name: S, type: mieru, server: 127.0.0.1, transport: " + c.transport + ", udp: true, username: alice";
  s += c.wrongPassword ? ", password: wrong" : ", password: secret";
  s += c.range ? ", port-range: \"" + std::to_string(port) + "-" + std::to_string(port) + "\""
               : ", port: " + std::to_string(port);
  if (!c.multiplexing.empty()) s += ", multiplexing: " + c.multiplexing;
  if (!c.handshake.empty()) s += ", handshake-mode: " + c.handshake;
  if (!c.pattern.empty()) s += ", traffic-pattern: " + Quote(c.pattern);
  return s + "}";
}

std::string MieruServer(const Case& c, uint16_t port) {
  std::string s = "{name: mieru-in, type: mieru, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", transport: " + c.transport + ", users: {alice: secret, bob: other}";
  if (!c.pattern.empty()) s += ", traffic-pattern: " + Quote(c.pattern);
  return s + "}";
}

class MieruOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
  }
};

TEST_P(MieruOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  const uint16_t server =
      c.transport == "UDP" ? zarvo::testing::FreeTcpUdpPort() : zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  uint16_t dial = server;
  std::shared_ptr<net::UdpConn> relay;
  if (c.loss > 0) {
    auto sock = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1),
                                     netip::AddrPort(netip::Addr::V4Loopback(), 0));
    ASSERT_TRUE(sock) << sock.error().Text();
    relay = *sock;
    dial = relay->LocalAddr().port();
    async::Spawn(
        relay->GetExecutor(),
        mkcp::testutil::LossyRelay(relay, netip::AddrPort(netip::Addr::V4Loopback(), server), c.loss, 7));
  }
  std::string doc = "mode: rule\nproxies:\n  - " + MieruNode(c, dial) + "\nlisteners:\n";
  for (const auto& l : {MieruServer(c, server), TunnelLine("tt", "tcp", tcp, nginx_->port),
                        TunnelLine("tu", "udp", udp, dns_)})
    doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));

  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  if (c.wrongPassword) {
    // The server never answers: the flow fails on the client's side.
    auto r = pipeline::Shell("curl -sS -m 5 " + url + "/ 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
    Reset();
    return;
  }
  auto small = pipeline::Shell("curl -sS -m 20 " + url + "/ 2>&1");
  EXPECT_EQ(small.out, listenertest::kBody) << "curl exit " << small.exit;
  auto big = pipeline::Shell("curl -sS -m 20 " + url + "/big 2>&1");
  EXPECT_TRUE(big.out == *big_) << "curl exit " << big.exit << ", " << big.out.size()
                                << " bytes: " << big.out.substr(0, 200);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  Reset();
  if (relay) relay->Close();
}

INSTANTIATE_TEST_SUITE_P(Rows, MieruOurs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// curl through the core's mixed port, the core's only route the mieru
// node, to our listener running beside the core.
class MieruCore : public NginxPeers {
 protected:
  void CurlThroughMixedPortOver(const std::string& transport);
};

TEST_F(MieruCore, CurlThroughMixedPort) {
  for (const std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    CurlThroughMixedPortOver(transport);
  }
}

void MieruCore::CurlThroughMixedPortOver(const std::string& transport) {
  RequirePeers({});
  const uint16_t server = zarvo::testing::FreeTcpUdpPort();
  Case c{"core", "MULTIPLEXING_LOW", ""};
  c.transport = transport;
  auto l = linbound::ParseListener(value::ParseYAML(MieruServer(c, server))->AsMapping());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, MieruNode(c, server)));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace zarvo::coreadapter
