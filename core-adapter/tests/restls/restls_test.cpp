// Restls through the core: an "ss" node with the restls plugin, a "snell"
// node with obfs mode restls and a "trojan" node with restls-opts (the
// client TLS layer's slot), against our own listeners with res-tls. nginx is
// the real site behind the listeners ("cover.test", TLS 1.3 or a TLS
// 1.2-only site, a test CA) and serves the page behind: curl through a
// tunnel listener and through a mixed port taking the node reaches the
// page, and curl probing the listener itself sees only the real site.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "lib/tls/restls/tests/fixture.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;
namespace rt = tlsengine::restls::testutil;

constexpr const char* kScript =
    "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200";

struct Case {
  std::string name;
  bool tls12;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CoreRestls : public PeersSuite<Case> {
 protected:
  static void SetUpTestSuite() {
    PeersSuite<Case>::SetUpTestSuite();
    if (!zarvo::testing::FindProgram("openssl")) return;
    site13_ = rt::Site::Start(false).release();
    site12_ = rt::Site::Start(true).release();
  }
  static void TearDownTestSuite() {
    PeersSuite<Case>::TearDownTestSuite();
    delete site13_;
    delete site12_;
    site13_ = site12_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(site13_ && site12_) << "the real sites did not start";
  }
  static const rt::Site& Site() { return GetParam().tls12 ? *site12_ : *site13_; }
  static std::string Hint() { return GetParam().tls12 ? "tls12" : "tls13"; }
  static std::string Doc(const std::string& node, const std::string& in, int tcp, int mixed) {
    return "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n  - " + in + "\n  - " +
           TunnelLine("tt", "tcp", tcp, nginx_->port) +
           "\n  - {name: mx, type: mixed, listen: 127.0.0.1, port: " + std::to_string(mixed) +
           ", proxy: S}\nrules:\n  - MATCH,DIRECT\n";
  }
  static std::string ServerRestls() {
    return std::string("res-tls: {enable: true, dest: ") + Site().Addr() +
           ", password: restls-pw, restls-script: '" + kScript + "'}";
  }
  // The real site's certificate, pinned (SHA-256 of the leaf): the engine's
  // pool does not know the test CA.
  static std::string Pin() {
    std::string ca = Site().CAFile();
    std::string leaf = ca.substr(0, ca.size() - std::string("ca.pem").size()) + "site.pem";
    auto cert = ssl::X509Cert::ParseDER(tlsengine::fixtures::ReadPemAsDer(leaf));
    if (!cert) return "";
    std::string hex;
    for (uint8_t b : ssl::Sha256((*cert)->Raw())) hex += fmt::format("{:02x}", b);
    return hex;
  }
  static std::string ClientOpts() {
    return std::string("host: ") + rt::kSite + ", password: restls-pw, version-hint: " + Hint() +
           ", restls-script: '" + kScript + "', fingerprint: " + Pin();
  }
  // curl at the listener itself: the real site's page, its certificate
  // checked against the test CA.
  static void ExpectProberSeesSite(uint16_t port) {
    const std::string p = std::to_string(port);
    auto probe = pipeline::Shell("curl -sS -m 20 --cacert " + Site().CAFile() + " --resolve " + rt::kSite +
                                 ":" + p + ":127.0.0.1 https://" + rt::kSite + ":" + p + "/ 2>&1");
    EXPECT_EQ(probe.out, rt::kSiteBody) << "curl exit " << probe.exit;
  }
  // curl through the mixed port: the small page.
  static void ExpectMixedPage(int mixed) {
    auto r = pipeline::Shell("curl -sS -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " " +
                             nginx_->Url() + " 2>&1");
    EXPECT_EQ(r.out, listenertest::kBody) << "curl exit " << r.exit;
  }
  static inline rt::Site* site13_ = nullptr;
  static inline rt::Site* site12_ = nullptr;
};

TEST_P(CoreRestls, ShadowsocksPlugin) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const int mixed = zarvo::testing::FreeTcpPort();
  const std::string node =
      "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(server) +
      ", password: ss-pw, cipher: aes-128-gcm, client-fingerprint: chrome, plugin: restls, "
      "plugin-opts: {" +
      ClientOpts() + "}}";
  const std::string in =
      "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(server) +
      ", cipher: aes-128-gcm, password: ss-pw, " + ServerRestls() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp, mixed)));
  this->ExpectTunnelPages(tcp);
  ExpectMixedPage(mixed);
  ExpectProberSeesSite(server);
}

TEST_P(CoreRestls, SnellWithTheRestlsLayer) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const int mixed = zarvo::testing::FreeTcpPort();
  const std::string node = "{name: S, type: snell, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", psk: snell-psk, version: 4, obfs-opts: {mode: restls, " + ClientOpts() + "}}";
  const std::string in = "{name: snell-in, type: snell, listen: 127.0.0.1, port: " + std::to_string(server) +
                         ", psk: snell-psk, version: 4, " + ServerRestls() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp, mixed)));
  this->ExpectTunnelPages(tcp);
}

TEST_P(CoreRestls, TrojanThroughTheTLSLayerSlot) {
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const int mixed = zarvo::testing::FreeTcpPort();
  const std::string node = "{name: S, type: trojan, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", password: tj-pw, sni: " + rt::kSite + ", fingerprint: " + Pin() +
                           ", restls-opts: {password: restls-pw, "
                           "version-hint: " +
                           Hint() + "}}";
  const std::string in = "{name: tj-in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(server) +
                         ", users: [{username: tj, password: tj-pw}], " + ServerRestls() + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp, mixed)));
  this->ExpectTunnelPages(tcp);
  ExpectProberSeesSite(server);
}

INSTANTIATE_TEST_SUITE_P(Sites, CoreRestls, ::testing::Values(Case{"tls13", false}, Case{"tls12", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::coreadapter
