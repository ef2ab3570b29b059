// JLS through the core: an "ss" node with the jls plugin, "anytls" and
// "trojan" nodes with jls-opts (the client TLS layer's slot) and a "snell"
// node with obfs mode jls, against our own listeners with jls-config. nginx
// is the real site behind the listeners ("cover.test", TLS 1.3, a test CA)
// and serves the page behind: curl through a tunnel listener taking the
// node reaches the page, and curl probing the listener itself sees only
// the real site.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/transport/jls/tests/fixture.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

// The client's hello: the engine's own ("") or a browser preset.
struct Case {
  std::string fingerprint;
};
void PrintTo(const Case& c, std::ostream* os) { *os << (c.fingerprint.empty() ? "own" : c.fingerprint); }

class CoreJLS : public PeersSuite<Case> {
 protected:
  static void SetUpTestSuite() {
    PeersSuite<Case>::SetUpTestSuite();
    if (zarvo::testing::FindProgram("openssl")) site_ = jls::testutil::Site::Start().release();
  }
  static void TearDownTestSuite() {
    PeersSuite<Case>::TearDownTestSuite();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_NE(site_, nullptr) << "the real site did not start";
  }
  static std::string Doc(const std::string& node, const std::string& in, int tcp) {
    return "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n  - " + in + "\n  - " +
           TunnelLine("tt", "tcp", tcp, nginx_->port) + "\nrules:\n  - MATCH,DIRECT\n";
  }
  static std::string ServerJLS() {
    return "jls-config: {enable: true, users: [{username: bob, password: bob-pw}, {username: alice, "
           "password: "
           "jls-pw}], dest: " +
           site_->Addr() + "}";
  }
  std::string Fingerprint() const {
    const auto& fp = GetParam().fingerprint;
    return fp.empty() ? "" : ", client-fingerprint: " + fp;
  }
  // curl at the listener itself: the real site's page, its certificate
  // checked against the test CA.
  static void ExpectProberSeesSite(uint16_t port) {
    const std::string host = jls::testutil::kSite;
    const std::string p = std::to_string(port);
    auto probe = pipeline::Shell("curl -sS -m 20 --cacert " + site_->CAFile() + " --resolve " + host + ":" +
                                 p + ":127.0.0.1 https://" + host + ":" + p + "/ 2>&1");
    EXPECT_EQ(probe.out, jls::testutil::kSiteBody) << "curl exit " << probe.exit;
  }
  static inline jls::testutil::Site* site_ = nullptr;
};

TEST_P(CoreJLS, ShadowsocksPlugin) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const std::string node = "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", password: ss-pw, cipher: aes-128-gcm" + Fingerprint() +
                           ", plugin: jls, plugin-opts: {host: " + jls::testutil::kSite +
                           ", username: alice, password: jls-pw}}";
  const std::string in =
      "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(server) +
      ", cipher: aes-128-gcm, password: ss-pw, " + ServerJLS() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp)));
  this->ExpectTunnelPages(tcp);
  ExpectProberSeesSite(server);
}

TEST_P(CoreJLS, AnyTLSThroughTheTLSLayerSlot) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const std::string node = "{name: S, type: anytls, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", password: at-pw, sni: " + jls::testutil::kSite + Fingerprint() +
                           ", jls-opts: {username: alice, password: jls-pw}}";
  const std::string in = "{name: at-in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(server) +
                         ", users: {alice: at-pw}, " + ServerJLS() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp)));
  this->ExpectTunnelPages(tcp);
  ExpectProberSeesSite(server);
}

TEST_P(CoreJLS, TrojanThroughTheTLSLayerSlot) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const std::string node = "{name: S, type: trojan, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", password: tj-pw, sni: " + jls::testutil::kSite + Fingerprint() +
                           ", jls-opts: {username: alice, password: jls-pw}}";
  const std::string in = "{name: tj-in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(server) +
                         ", users: [{username: tj, password: tj-pw}], " + ServerJLS() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp)));
  this->ExpectTunnelPages(tcp);
}

TEST_P(CoreJLS, SnellWithTheJLSLayer) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const std::string node = "{name: S, type: snell, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", psk: snell-psk, version: 4" + Fingerprint() +
                           ", obfs-opts: {mode: jls, host: " + jls::testutil::kSite +
                           ", username: alice, password: jls-pw}}";
  const std::string in = "{name: snell-in, type: snell, listen: 127.0.0.1, port: " + std::to_string(server) +
                         ", psk: snell-psk, version: 4, " + ServerJLS() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp)));
  this->ExpectTunnelPages(tcp);
}

INSTANTIATE_TEST_SUITE_P(Hellos, CoreJLS, ::testing::Values(Case{""}, Case{"chrome"}), [](const auto& info) {
  return info.param.fingerprint.empty() ? std::string("own") : info.param.fingerprint;
});

}  // namespace
}  // namespace zarvo::coreadapter
