// "anytls" proxies end to end against our own anytls listener over
// certificate TLS: one profile with a TCP tunnel listener to nginx and a
// UDP one to dnsmasq, both taking the node, and our server sending what it
// decodes DIRECT. Pages of many records ride the session, and dig's
// queries go as UDP over TCP version 2.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/listener/sing_anytls/sing_anytls.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  std::string name;
  std::string node;    // extra keys of the node
  std::string server;  // extra keys of the listener
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class AnyTLSOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(certs_.path(), "localhost"));
  }
  zarvo::testing::TempDir certs_;
};

TEST_P(AnyTLSOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  const std::string node = "{name: S, type: anytls, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", password: anytls-pw, sni: localhost, skip-cert-verify: true, udp: true" +
                           c.node + "}";
  // PEM text: certificate paths must lie under the engine's home.
  const std::string listener =
      "{name: anytls-in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(server) +
      ", users: {alice: anytls-pw}, certificate: " + Quote(ReadText(certs_.File("localhost.crt"))) +
      ", private-key: " + Quote(ReadText(certs_.File("localhost.key"))) + c.server + "}";
  std::string doc = "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n";
  for (const auto& l :
       {listener, TunnelLine("tt", "tcp", tcp, nginx_->port), TunnelLine("tu", "udp", udp, dns_)})
    doc += "  - " + l + "\n";
  doc += "rules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(Apply(doc));
  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  for (int round = 0; round < 2; round++) {  // the second round reuses idle sessions
    auto small = pipeline::Shell("curl -sS -m 20 " + url + "/ 2>&1");
    EXPECT_EQ(small.out, listenertest::kBody) << "curl exit " << small.exit;
    auto big = pipeline::Shell("curl -sS -m 20 " + url + "/big 2>&1");
    EXPECT_TRUE(big.out == *big_) << "curl exit " << big.exit << ", " << big.out.size()
                                  << " bytes: " << big.out.substr(0, 200);
  }
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
}

// curl through the core's mixed port: the core started with a profile whose
// route is the node; our AnyTLS server runs in front of the core's tunnel,
// and its decoded flows go DIRECT by their in-name.
class AnyTLSCore : public NginxPeers {
 protected:
  void TearDown() override {
    engine_.Invoke("core.stop", "{}");
    if (server_) (void)server_->Close();
  }
  zarvo::testing::TempDir dir_, certs_;
  sing::MultiAddrListenerPtr server_;
  Engine engine_;
};

TEST_F(AnyTLSCore, CurlThroughTheMixedPort) {
  RequirePeers({"openssl"});
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(certs_.path(), "localhost"));
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  const int dns = zarvo::testing::FreeTcpUdpPort();
  CoreOk(engine_, "settings.set",
         "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  sing_anytls::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "pw"}};
  cfg.Certificate = ReadText(certs_.File("localhost.crt"));
  cfg.PrivateKey = ReadText(certs_.File("localhost.key"));
  auto l = sing_anytls::New(cfg, nullptr, tunnel::Default(), {});
  ASSERT_TRUE(l) << l.error().Text();
  server_ = *l;
  const std::string profile =
      "proxies:\n  - {name: S, type: anytls, server: 127.0.0.1, port: " +
      std::to_string((*l)->AddrList().at(0).port()) +
      ", password: pw, sni: localhost, skip-cert-verify: true}\nproxy-groups:\n  - {name: G, type: select, "
      "proxies: [S]}\nrules:\n  - IN-NAME,DEFAULT-ANYTLS,DIRECT\n  - MATCH,G\n";
  value::Value s = CoreOk(engine_, "core.start",
                          "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed) + "}");
  ASSERT_TRUE(s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running");
  ExpectPages(static_cast<int>(mixed));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AnyTLSOurs,
    ::testing::Values(Case{"tls", "", ""}, Case{"no_reuse", ", disable-reuse: true", ""},
                      Case{"own_scheme", ", client-metadata: m",
                           ", padding-scheme: \"stop=5\\n0=10-20\\n1=200-300\\n2=c,600-700\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::coreadapter
