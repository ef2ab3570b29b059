// ShadowTLS through the core: "ss" and "snell" nodes with the shadow-tls
// plugin and "trojan", "vless" and "anytls" nodes with shadow-tls-opts (the
// client TLS layer's slot) against our own shadowsocks, snell, trojan, vless
// and anytls listeners with their shadow-tls mode. nginx serves the cover
// site ("cover.test", TLS 1.3 and TLS 1.2 servers) and the page behind:
// curl through a tunnel listener taking the node reaches the page, and curl
// probing the listener itself sees only the cover site; "vmess" nodes and
// the HTTP transports (WebSocket, gRPC, XHTTP) of a shadow-tls listener
// too. A rule lets only the flows of the expected user through: the
// protocol's named user, else the ShadowTLS version 3 user.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/transport/shadowtls/tests/fixture.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  int version;
  bool tls13;
};
void PrintTo(const Case& c, std::ostream* os) { *os << "v" << c.version << (c.tls13 ? "_tls13" : "_tls12"); }

class SsShadowTLS : public PeersSuite<Case> {
 protected:
  static void SetUpTestSuite() {
    PeersSuite<Case>::SetUpTestSuite();
    if (zarvo::testing::FindProgram("openssl")) cover_ = shadowtls::testutil::Cover::Start().release();
  }
  static void TearDownTestSuite() {
    PeersSuite<Case>::TearDownTestSuite();
    delete cover_;
    cover_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_NE(cover_, nullptr) << "the cover site did not start";
  }
  // The node, our listener `in` and a tunnel listener on tcp taking the
  // node to nginx; what our listener decodes goes direct, or, with a user
  // named, only that user's flows do (its others are rejected; the
  // ShadowTLS server's own dials to the cover site go direct).
  static std::string Doc(const std::string& node, const std::string& in, int tcp,
                         const std::string& user = "") {
    const size_t name = in.find("name: ") + 6;
    const std::string listener = in.substr(name, in.find(',', name) - name);
    return "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n  - " + in + "\n  - " +
           TunnelLine("tt", "tcp", tcp, nginx_->port) + "\nrules:\n" +
           (user.empty() ? "" : "  - IN-USER," + user + ",DIRECT\n  - IN-NAME," + listener + ",REJECT\n") +
           "  - MATCH,DIRECT\n";
  }
  // The flows' user on a listener whose own user is `own` (empty: the
  // protocol's user has no name): that user, else the ShadowTLS version 3
  // user, else none.
  static std::string FlowUser(const Case& c, const std::string& own) {
    if (!own.empty()) return own;
    return c.version == 3 ? "alice" : "";
  }
  // The shadow-tls options of our listener for the case.
  static std::string ServerShadowTLS(const Case& c) {
    return "shadow-tls: {enable: true, version: " + std::to_string(c.version) +
           ", password: st-pw, users: [{name: alice, password: st-pw}], handshake: {dest: " +
           cover_->Addr(c.tls13) + "}}";
  }
  static inline shadowtls::testutil::Cover* cover_ = nullptr;
};

TEST_P(SsShadowTLS, CurlThroughTheNodeAndProbes) {
  const Case& c = GetParam();
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const std::string v = std::to_string(c.version);
  const std::string node =
      "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(server) +
      ", password: ss-pw, cipher: aes-128-gcm, plugin: shadow-tls, plugin-opts: {host: " +
      shadowtls::testutil::kCoverHost + ", password: st-pw, version: " + v + ", skip-cert-verify: true}}";
  const std::string in =
      "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(server) +
      ", cipher: aes-128-gcm, password: ss-pw, " + ServerShadowTLS(c) + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp, FlowUser(c, ""))));
  this->ExpectTunnelPages(tcp);
  // A prober of the listener meets the cover site (version 1 relays only
  // the handshake, so a prober's request goes to the Shadowsocks server).
  if (c.version > 1) {
    const std::string host = shadowtls::testutil::kCoverHost;
    auto probe = pipeline::Shell("curl -sS -k -m 20 --resolve " + host + ":" + std::to_string(server) +
                                 ":127.0.0.1 https://" + host + ":" + std::to_string(server) + "/ 2>&1");
    EXPECT_EQ(probe.out, shadowtls::testutil::kCoverBody) << "curl exit " << probe.exit;
  }
}

// The client TLS layer's ShadowTLS slot and the server shell's mode: a
// "trojan" and a "vless" node with shadow-tls-opts against our trojan and
// vless listeners with shadow-tls. The flows carry the protocol's user, or
// the ShadowTLS user when the protocol's has no name; a rule lets only that
// user through.
TEST_P(SsShadowTLS, TrojanAndVlessThroughTheTLSLayerSlot) {
  const Case& c = GetParam();
  const std::string v = std::to_string(c.version);
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  for (std::string own : {"tj", ""}) {
    for (bool vless : {false, true}) {
      SCOPED_TRACE(std::string(vless ? "vless" : "trojan") + ", user '" + own + "'");
      const uint16_t server = zarvo::testing::FreeTcpPort();
      const int tcp = zarvo::testing::FreeTcpPort();
      const std::string at = ", server: 127.0.0.1, port: " + std::to_string(server);
      const std::string slot =
          ", skip-cert-verify: true, shadow-tls-opts: {password: st-pw, version: " + v + "}";
      const std::string name = own.empty() ? "" : "username: " + own + ", ";
      const std::string node =
          vless ? "{name: S, type: vless" + at + ", uuid: " + uuid +
                      ", tls: true, servername: " + shadowtls::testutil::kCoverHost + slot + "}"
                : "{name: S, type: trojan" + at +
                      ", password: tj-pw, sni: " + shadowtls::testutil::kCoverHost + slot + "}";
      const std::string users =
          vless ? "users: [{" + name + "uuid: " + uuid + "}]" : "users: [{" + name + "password: tj-pw}]";
      const std::string in = std::string("{name: in, type: ") + (vless ? "vless" : "trojan") +
                             ", listen: 127.0.0.1, port: " + std::to_string(server) + ", " + users + ", " +
                             ServerShadowTLS(c) + "}";
      ASSERT_TRUE(Apply(Doc(node, in, tcp, FlowUser(c, own))));
      this->ExpectTunnelPages(tcp);
    }
  }
}

// AnyTLS over ShadowTLS: an "anytls" node with shadow-tls-opts (sessions
// on a ShadowTLS carrier) against our anytls listener with shadow-tls; the
// password's user labels the flows.
TEST_P(SsShadowTLS, AnyTLSOverTheTLSLayerSlot) {
  const Case& c = GetParam();
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort();
  const std::string v = std::to_string(c.version);
  const std::string node = "{name: S, type: anytls, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", password: at-pw, sni: " + shadowtls::testutil::kCoverHost +
                           ", skip-cert-verify: true, shadow-tls-opts: {password: st-pw, version: " + v +
                           "}}";
  const std::string in = "{name: at-in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(server) +
                         ", users: {at: at-pw}, " + ServerShadowTLS(c) + "}";
  ASSERT_TRUE(Apply(Doc(node, in, tcp, "at")));
  this->ExpectTunnelPages(tcp);
}

// Snell's shadow-tls layer (obfs-opts mode "shadow-tls") against our snell
// listener with shadow-tls, with and without session reuse.
TEST_P(SsShadowTLS, SnellWithTheShadowTLSLayer) {
  const Case& c = GetParam();
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    const uint16_t server = zarvo::testing::FreeTcpPort();
    const int tcp = zarvo::testing::FreeTcpPort();
    const std::string node = "{name: S, type: snell, server: 127.0.0.1, port: " + std::to_string(server) +
                             ", psk: snell-psk, version: 4" + (reuse ? ", reuse: true" : "") +
                             ", obfs-opts: {mode: shadow-tls, host: " + shadowtls::testutil::kCoverHost +
                             ", password: st-pw, version: " + std::to_string(c.version) +
                             ", skip-cert-verify: true}}";
    const std::string in =
        "{name: snell-in, type: snell, listen: 127.0.0.1, port: " + std::to_string(server) +
        ", psk: snell-psk, version: 4, " + ServerShadowTLS(c) + "}";
    ASSERT_TRUE(Apply(Doc(node, in, tcp, FlowUser(c, ""))));
    this->ExpectTunnelPages(tcp);
  }
}

// VMess over the TLS layer's ShadowTLS slot against our vmess listener
// with shadow-tls: the flows carry the VMess user's name, or the ShadowTLS
// user when the VMess user has none.
TEST_P(SsShadowTLS, VmessThroughTheTLSLayerSlot) {
  const Case& c = GetParam();
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  for (std::string own : {"vm", ""}) {
    SCOPED_TRACE("user '" + own + "'");
    const uint16_t server = zarvo::testing::FreeTcpPort();
    const int tcp = zarvo::testing::FreeTcpPort();
    const std::string node =
        "{name: S, type: vmess, server: 127.0.0.1, port: " + std::to_string(server) + ", uuid: " + uuid +
        ", alterId: 0, cipher: aes-128-gcm, tls: true, servername: " + shadowtls::testutil::kCoverHost +
        ", skip-cert-verify: true, shadow-tls-opts: {password: st-pw, version: " + std::to_string(c.version) +
        "}}";
    const std::string name = own.empty() ? "" : "username: " + own + ", ";
    const std::string in = "{name: in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(server) +
                           ", users: [{" + name + "uuid: " + uuid + ", alterId: 0}], " + ServerShadowTLS(c) +
                           "}";
    ASSERT_TRUE(Apply(Doc(node, in, tcp, FlowUser(c, own))));
    this->ExpectTunnelPages(tcp);
  }
}

// The HTTP transports of the server shell on a shadow-tls listener: a
// "vless" node over WebSocket, gRPC and XHTTP on the ShadowTLS slot
// against our vless listener with the matching transport. A WebSocket
// stream is the upgraded connection itself, so its flows carry the
// ShadowTLS user; a gRPC or XHTTP stream is one of many requests on the
// HTTP connection and carries no layer of it, so its flows have the
// protocol's user only (none here).
TEST_P(SsShadowTLS, VlessHTTPTransportsOverTheShadowTLSLayer) {
  const Case& c = GetParam();
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const struct {
    const char* name;
    std::string client, server;
    bool carriesUser;
  } transports[] = {
      {"ws", ", network: ws, ws-opts: {path: /ws}", ", ws-path: /ws", true},
      {"grpc", ", network: grpc, grpc-opts: {grpc-service-name: g}", ", grpc-service-name: g", false},
      {"xhttp", ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /x, mode: stream-one}",
       ", xhttp-config: {path: /x}", false},
  };
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    // The gRPC client offers "h2" alone; only the TLS 1.3 cover site
    // speaks it.
    if (std::string_view(t.name) == "grpc" && !c.tls13) continue;
    const uint16_t server = zarvo::testing::FreeTcpPort();
    const int tcp = zarvo::testing::FreeTcpPort();
    const std::string node =
        "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(server) + ", uuid: " + uuid +
        ", tls: true, servername: " + shadowtls::testutil::kCoverHost +
        ", skip-cert-verify: true, shadow-tls-opts: {password: st-pw, version: " + std::to_string(c.version) +
        "}" + t.client + "}";
    const std::string in = "{name: in, type: vless, listen: 127.0.0.1, port: " + std::to_string(server) +
                           ", users: [{uuid: " + uuid + "}], " + ServerShadowTLS(c) + t.server + "}";
    const std::string user = FlowUser(c, "");
    ASSERT_TRUE(Apply(Doc(node, in, tcp, t.carriesUser ? user : "")));
    this->ExpectTunnelPages(tcp);
    if (!t.carriesUser && !user.empty()) {
      // The same flows under a rule for the ShadowTLS user are refused.
      ASSERT_TRUE(Apply(Doc(node, in, tcp, user)));
      auto r = pipeline::Shell("curl -sS -m 20 http://127.0.0.1:" + std::to_string(tcp) + "/ 2>&1");
      EXPECT_NE(r.out, listenertest::kBody);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SsShadowTLS,
                         ::testing::Values(Case{1, false}, Case{2, false}, Case{3, true}, Case{3, false}),
                         [](const auto& info) {
                           return "v" + std::to_string(info.param.version) +
                                  (info.param.tls13 ? "_tls13" : "_tls12");
                         });

}  // namespace
}  // namespace zarvo::coreadapter
