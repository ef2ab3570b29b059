// Our "hysteria2" outbound against our own "hysteria2" listener over
// loopback: plain, under Salamander, with `up` set (Brutal) and without
// (BBR), and a wrong password answered by the masquerade site; TCP flows to
// nginx through a tunnel listener and UDP flows to dnsmasq (one answer
// larger than the UDP MTU, so it travels in fragments), our server sending
// what it decodes DIRECT. The same rows go through core.start and curl on
// the mixed port, the listener running beside the core.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  std::string name;
  std::string obfs;     // salamander password, or empty
  std::string up;       // the node's `up`, or empty (BBR)
  bool wrongPassword = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {{"plain"}, {"salamander", "obfs pw"}, {"brutal_up", "", "100"}, {"wrong_password", "", "", true}};
}

std::string Node(const Case& c, uint16_t port) {
  std::string s = "{name: S, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", skip-cert-verify: true, sni: hy2.test, down: 200, password: " +
                  (c.wrongPassword ? "wrong" : "secret");
  if (!c.obfs.empty()) s += ", obfs: salamander, obfs-password: " + Quote(c.obfs);
  if (!c.up.empty()) s += ", up: " + c.up;
  return s + "}";
}

std::string Server(const Case& c, uint16_t port, const std::string& site) {
  std::string s = "{name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", certificate: \"\", private-key: \"\", users: {alice: secret}";
  if (!c.obfs.empty()) s += ", obfs: salamander, obfs-password: " + Quote(c.obfs);
  if (!site.empty()) s += ", masquerade: " + Quote("file://" + site);
  return s + "}";
}

// The big TXT answer is more than a 1,197-byte UDP message holds with its
// header: it travels in fragments.
class Hysteria2Ours : public PeersSuite<Case> {
 protected:
  void SetUp() override { RequireDnsPeers(); }
};

TEST_P(Hysteria2Ours, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  zarvo::testing::TempDir logs;
  uint16_t txtPort = 0;
  auto txt = zarvo::testing::StartDnsmasq(BigTxtRecord(), &txtPort, logs.File("txt.log"));
  ASSERT_TRUE(txt) << "dnsmasq did not start";
  const std::string direct = DigBigTxt(txtPort);
  ASSERT_NE(direct.find(std::string(226, 'e')), std::string::npos) << direct;

  const uint16_t server = zarvo::testing::FreeUdpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort(),
            udpTxt = zarvo::testing::FreeTcpUdpPort();
  std::string doc = "mode: rule\nproxies:\n  - " + Node(c, server) + "\nlisteners:\n";
  for (const auto& l : {Server(c, server, ""), TunnelLine("tt", "tcp", tcp, nginx_->port),
                        TunnelLine("tu", "udp", udp, dns_), TunnelLine("tx", "udp", udpTxt, txtPort)})
    doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));

  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  if (c.wrongPassword) {
    auto r = pipeline::Shell("curl -sS -m 2 " + url + "/ 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
    Reset();
    return;
  }
  ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  EXPECT_EQ(DigBigTxt(udpTxt), direct);
  Reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, Hysteria2Ours, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// curl through the core's mixed port, the core's only route the hysteria2
// node, to our listener running beside the core.
class Hysteria2Core : public NginxPeers, public ::testing::WithParamInterface<Case> {};

TEST_P(Hysteria2Core, CurlThroughMixedPort) {
  const Case& c = GetParam();
  RequirePeers({});
  const uint16_t server = zarvo::testing::FreeUdpPort();
  zarvo::testing::TempDir site;
  std::ofstream(site.File("index.html")) << "the masquerade site";
  auto l = linbound::ParseListener(value::ParseYAML(Server(c, server, site.path()))->AsMapping());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Node(c, server)));
  if (c.wrongPassword) {
    auto r = pipeline::Shell("curl -sS -m 2 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " +
                             nginx_->Url() + " 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
  } else {
    ExpectPages(static_cast<int>(mixed));
  }
  CoreOk(engine, "core.stop", "{}");
  EXPECT_TRUE((*l)->Close());
}

INSTANTIATE_TEST_SUITE_P(Rows, Hysteria2Core, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::coreadapter
