// "vmess" proxies end to end against v2ray's vmess inbound: the core
// started with a profile that names the node, curl through the mixed port
// to nginx over each transport v2ray offers (tcp, tcp with the HTTP header,
// ws with and without TLS, h2, kcp), every security with alter id 0 and 4,
// global padding (v2ray 4.34 has no WebSocket early data: that case runs
// against our own server); nodes from vmess:// links through the share-link
// converter; and dig through a UDP tunnel listener whose flows take the
// node's VMess UDP.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/convert/convert.h"
#include "engine/common/value/json.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;
using sstest::Quote;

constexpr const char* kAeadUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kLegacyUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// The v2ray inbounds, one per transport, each serving both users.
struct Ports {
  uint16_t tcp = 0, http = 0, ws = 0, wss = 0, h2 = 0, kcp = 0;
};

std::string Inbound(uint16_t port, const std::string& stream) {
  return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kAeadUser +
         R"(", "alterId": 0}, {"id": ")" + kLegacyUser + R"(", "alterId": 4}]}, "streamSettings": )" +
         stream + "}";
}

std::string V2rayConfig(const Ports& p, const std::string& certs) {
  const std::string tls = R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                          certs + R"(/cert.pem", "keyFile": ")" + certs + R"(/key.pem"}]})";
  std::vector<std::string> in = {
      Inbound(p.tcp, R"({"network": "tcp"})"),
      Inbound(
          p.http,
          R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/up"]}}}})"),
      Inbound(p.ws, R"({"network": "ws", "wsSettings": {"path": "/ws"}})"),
      Inbound(p.wss, R"({"network": "ws", "wsSettings": {"path": "/ws"}, )" + tls + "}"),
      Inbound(p.h2,
              R"({"network": "http", "httpSettings": {"path": "/h2", "host": ["h2.test"]}, )" + tls + "}"),
      Inbound(p.kcp,
              R"({"network": "kcp", "kcpSettings": {"header": {"type": "wechat-video"}, "seed": "s33d"}})"),
  };
  std::string s = R"({"log": {"loglevel": "warning"}, "inbounds": [)";
  for (size_t i = 0; i < in.size(); ++i) s += (i ? ", " : "") + in[i];
  return s + R"(], "outbounds": [{"protocol": "freedom", "settings": {}}]})";
}

class VmessOutbound : public sstest::CoreWithNode {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("v2ray") || !zarvo::testing::FindProgram("openssl")) return;
    CoreWithNode::SetUpTestSuite();
    if (!nginx_) return;
    dir_v2_ = new zarvo::testing::TempDir();
    zarvo::testing::ShellOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=vmess.test "
        "-addext subjectAltName=DNS:vmess.test,DNS:h2.test -keyout " +
        dir_v2_->File("key.pem") + " -out " + dir_v2_->File("cert.pem") + " 2>/dev/null");
    ports_.http = zarvo::testing::FreeTcpPort();
    ports_.ws = zarvo::testing::FreeTcpPort();
    ports_.wss = zarvo::testing::FreeTcpPort();
    ports_.h2 = zarvo::testing::FreeTcpPort();
    ports_.kcp = zarvo::testing::FreeUdpPort();
    auto v = zarvo::testing::StartV2ray(
        dir_v2_->path(), false,
        [](uint16_t port) {
          ports_.tcp = port;
          return V2rayConfig(ports_, dir_v2_->path());
        },
        &ports_.tcp);
    if (v) v2ray_ = new zarvo::testing::Peer(std::move(*v));
  }
  static void TearDownTestSuite() {
    delete v2ray_;
    v2ray_ = nullptr;
    CoreWithNode::TearDownTestSuite();
    delete dir_v2_;
    dir_v2_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("v2ray");
    ZARVO_REQUIRE_PROGRAM("openssl");
    CoreWithNode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(v2ray_) << "v2ray did not start";
  }

  static inline zarvo::testing::Peer* v2ray_ = nullptr;
  static inline zarvo::testing::TempDir* dir_v2_ = nullptr;
  static inline Ports ports_;
};

// The node line: the transport part is appended to the common keys.
std::string Node(uint16_t port, const std::string& cipher, int alter, const std::string& transport) {
  return "{name: S, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
         ", uuid: " + (alter ? kLegacyUser : kAeadUser) + ", alterId: " + std::to_string(alter) +
         ", cipher: " + cipher + transport + "}";
}

TEST_F(VmessOutbound, EverySecurityWithAlterIdZeroAndFour) {
  for (const char* cipher : {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero", "AES-128-GCM"})
    for (int alter : {0, 4}) {
      SCOPED_TRACE(std::string(cipher) + " alterId " + std::to_string(alter));
      ASSERT_TRUE(Start(Node(ports_.tcp, cipher, alter, "")));
      EXPECT_EQ(Fetch(), kBody);
      Ok("core.stop", "{}");
    }
}

TEST_F(VmessOutbound, EveryTransport) {
  struct Case {
    const char* name;
    uint16_t port;
    std::string transport;
  };
  const std::vector<Case> cases = {
      {"tcp, global padding", ports_.tcp, ", global-padding: true"},
      {"tcp http header", ports_.http, ", network: http, http-opts: {method: GET, path: [/up]}"},
      {"ws", ports_.ws, ", network: ws, ws-opts: {path: /ws}"},
      {"ws tls, fingerprinted", ports_.wss,
       ", network: ws, tls: true, servername: vmess.test, skip-cert-verify: true, client-fingerprint: "
       "chrome, "
       "ws-opts: {path: /ws}"},
      {"ws tls, Host header names the server", ports_.wss,
       ", network: ws, tls: true, skip-cert-verify: true, ws-opts: {path: /ws, headers: {host: vmess.test}}"},
      {"h2", ports_.h2,
       ", network: h2, tls: true, skip-cert-verify: true, h2-opts: {host: [h2.test], path: /h2}"},
      {"kcp", ports_.kcp, ", network: kcp, mkcp-opts: {header: wechat-video, seed: s33d}"},
  };
  for (const Case& c : cases)
    for (int alter : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + " alterId " + std::to_string(alter));
      ASSERT_TRUE(Start(Node(c.port, alter ? "chacha20-poly1305" : "aes-128-gcm", alter, c.transport)));
      EXPECT_EQ(Fetch(), kBody);
      Ok("core.stop", "{}");
    }
}

// Nodes from vmess:// links, the JSON form and the URL form: the
// converter's record is what the profile names, and it reaches nginx.
TEST_F(VmessOutbound, NodesFromVmessLinks) {
  const std::string json = R"({"v":"2","ps":"Link","add":"127.0.0.1","port":")" + std::to_string(ports_.ws) +
                           R"(","id":")" + kAeadUser +
                           R"(","aid":"0","scy":"aes-128-gcm","net":"ws","path":"/ws"})";
  const std::string links[] = {
      "vmess://" + zarvo::testing::ShellOutput("printf '%s' '" + json + "' | base64 -w0"),
      "vmess://" + std::string(kAeadUser) + "@127.0.0.1:" + std::to_string(ports_.tcp) +
          "?encryption=chacha20-poly1305#Url",
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    auto proxies = convert::ConvertsV2Ray(link);
    ASSERT_TRUE(proxies) << proxies.error().Text();
    ASSERT_EQ(proxies->size(), 1u);
    value::Mapping node = (*proxies)[0];
    node.Set("name", std::string("S"));
    auto text = value::ToJSON(value::Value(std::move(node)));
    ASSERT_TRUE(text);
    ASSERT_TRUE(Start(*text)) << *text;
    EXPECT_EQ(Fetch(), kBody);
    Ok("core.stop", "{}");
  }
}

// dig against a UDP tunnel listener whose flows take the node: datagrams in
// the VMess UDP form, and as XUDP in a multiplexed request (v2ray's mux
// reads the new-session frame by its metadata length), through v2ray to
// dnsmasq.
TEST(VmessOutboundUdp, DigThroughATunnelOverV2ray) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  zarvo::testing::TempDir logs;
  uint16_t dns = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  uint16_t port = 0;
  auto v = zarvo::testing::StartV2ray(
      logs.path(), false,
      [](uint16_t p) {
        return R"({"log": {"loglevel": "warning"}, "inbounds": [)" + Inbound(p, R"({"network": "tcp"})") +
               R"(], "outbounds": [{"protocol": "freedom", "settings": {}}]})";
      },
      &port);
  ASSERT_TRUE(v);
  const struct {
    int alter;
    const char* udp;
  } cases[] = {{0, ", udp: true"}, {4, ", udp: true"}, {0, ", udp: true, xudp: true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.alter) + c.udp);
    const int tunnel = zarvo::testing::FreeTcpUdpPort();
    const std::string doc = "mode: rule\nproxies:\n  - " + Node(port, "aes-128-gcm", c.alter, c.udp) +
                            "\nlisteners:\n  - " + sstest::TunnelLine("t", "udp", tunnel, dns) +
                            "\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(sstest::Apply(doc));
    auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(tunnel) +
                                           " +time=5 +tries=3 +short zarvo.test A");
    EXPECT_EQ(out, "192.0.2.44\n");
  }
  sstest::Reset();
}

}  // namespace
}  // namespace zarvo::coreadapter
