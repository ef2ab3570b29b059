// Our "trusttunnel" outbound against our own "trusttunnel" listener over
// loopback, over HTTP/2 inside TLS and over HTTP/3: TCP flows to nginx
// through a tunnel listener and UDP flows ("_udp2" sessions) to dnsmasq
// through a UDP one, our server sending what it decodes DIRECT; curl as an
// HTTPS proxy's client (HTTP/1.1 CONNECT) through the same listener; a
// wrong password. The same nodes go through core.start and curl on the
// mixed port, the listener running beside the core; and the HTTP/2 node
// through nghttpx (a real HTTP/2 proxy taking CONNECT) and tinyproxy
// behind it to nginx.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  std::string name;
  bool quic = false;
  bool wrongPassword = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() { return {{"h2"}, {"h3", true}, {"wrong_password", false, true}}; }

std::string Node(const Case& c, uint16_t port) {
  return "{name: S, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) +
         ", username: alice, password: " + (c.wrongPassword ? "wrong" : "secret") +
         ", skip-cert-verify: true, sni: tt.test, udp: true, health-check: true" + (c.quic ? ", quic: true" : "") +
         "}";
}

// Our server on TCP and UDP at port, with a certificate for tt.test.
std::string Server(uint16_t port, const ssl::testcerts::KeyPair& pair) {
  return "{name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", users: [{username: alice, password: secret}], network: [tcp, udp], certificate: " +
         Quote(pair.cert_pem) + ", private-key: " + Quote(pair.key_pem) + "}";
}

// One certificate for the binary's servers.
const ssl::testcerts::KeyPair& Pair() {
  static ssl::testcerts::TestCA* ca = new ssl::testcerts::TestCA();
  static const ssl::testcerts::KeyPair pair = ca->ok() ? ca->Issue("tt", "DNS:tt.test") : ssl::testcerts::KeyPair{};
  return pair;
}

class TrustTunnelOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override {
    RequireDnsPeers();
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(Pair().cert_pem.empty()) << "no certificate";
  }
};

TEST_P(TrustTunnelOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  const uint16_t server = static_cast<uint16_t>(zarvo::testing::FreeTcpUdpPort());
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  std::string doc = "mode: rule\nproxies:\n  - " + Node(c, server) + "\nlisteners:\n";
  for (const auto& l : {Server(server, Pair()), TunnelLine("tt", "tcp", tcp, nginx_->port),
                        TunnelLine("tu", "udp", udp, dns_)})
    doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));

  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  if (c.wrongPassword) {
    // The flow exists, its first read fails with the server's 407.
    auto r = pipeline::Shell("curl -sS -m 5 " + url + "/ 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
    Reset();
    return;
  }
  ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  if (!c.quic) {
    // An HTTPS proxy's client: HTTP/1.1 CONNECT inside TLS, straight to our
    // listener; a wrong password gets 407.
    auto via = [&](const std::string& password) {
      return pipeline::Shell("curl -sS -m 20 --proxy-insecure -p -x https://alice:" + password + "@127.0.0.1:" +
                             std::to_string(server) + " " + nginx_->Url() + " 2>&1");
    };
    auto ok = via("secret");
    EXPECT_EQ(ok.out, listenertest::kBody) << "curl exit " << ok.exit;
    auto refused = via("wrong");
    EXPECT_NE(refused.out.find("407"), std::string::npos) << refused.out;
  }
  Reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustTunnelOurs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// curl through the core's mixed port, the core's only route the
// trusttunnel node, to our listener running beside the core.
class TrustTunnelCore : public NginxPeers, public ::testing::WithParamInterface<Case> {};

TEST_P(TrustTunnelCore, CurlThroughMixedPort) {
  const Case& c = GetParam();
  RequirePeers({"openssl"});
  ASSERT_FALSE(Pair().cert_pem.empty()) << "no certificate";
  const uint16_t server = static_cast<uint16_t>(zarvo::testing::FreeTcpUdpPort());
  auto l = linbound::ParseListener(value::ParseYAML(Server(server, Pair()))->AsMapping());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Node(c, server)));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
  EXPECT_TRUE((*l)->Close());
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustTunnelCore, ::testing::Values(Case{"h2"}, Case{"h3", true}),
                         [](const auto& info) { return info.param.name; });

// nghttpx's HTTP/2 proxy mode inside TLS hands each CONNECT stream to
// tinyproxy, which opens the tunnel to nginx.
TEST_F(TrustTunnelCore, CurlThroughNghttpxAndTinyproxy) {
  RequirePeers({"openssl", "nghttpx", "tinyproxy"});
  ASSERT_FALSE(Pair().cert_pem.empty()) << "no certificate";
  zarvo::testing::TempDir peers;
  uint16_t tiny = 0;
  auto t = zarvo::testing::StartTinyproxy(peers.path(), &tiny);
  ASSERT_TRUE(t) << "tinyproxy did not start";
  const uint16_t front = static_cast<uint16_t>(zarvo::testing::FreeTcpPort());
  auto h2 = zarvo::testing::Peer::Start(
      {"nghttpx", "--conf=/dev/null", "--http2-proxy", "--workers=1", "--no-ocsp",
       "--frontend=127.0.0.1," + std::to_string(front), "--backend=127.0.0.1," + std::to_string(tiny),
       "--errorlog-file=" + peers.File("nghttpx.log"), Pair().key_path, Pair().cert_path},
      peers.File("nghttpx.out"));
  ASSERT_TRUE(h2 && zarvo::testing::WaitForTcpPort(front, std::chrono::seconds(20)))
      << zarvo::testing::ShellOutput("cat " + peers.File("nghttpx.out") + " " + peers.File("nghttpx.log"));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Node(Case{"h2"}, front)));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
}

}  // namespace
}  // namespace zarvo::coreadapter
