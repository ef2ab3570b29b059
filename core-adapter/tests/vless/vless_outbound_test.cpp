// "vless" proxies end to end against v2ray's vless inbound (no decryption):
// the core started with a profile that names the node, curl through the
// mixed port to nginx over each transport v2ray offers (tcp with and without
// TLS, with the standard and a fingerprinted client, the HTTP header, ws
// with and without TLS, h2), a node from a vless:// link through the
// share-link converter, and dig through a UDP tunnel listener whose flows
// go as XUDP in a multiplexed request.
#include <gtest/gtest.h>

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

// One nginx, one v2ray and one certificate are started for the whole suite and shared through
// static members, while each fixture test gets its own Engine, home folder and mixed port.
// VlessInbound and VlessV2rayConfig write the server side and VlessNode the client side, so ports,
// paths, host names and the user id must agree between them. Fixture tests start the core with a
// node and compare the page from Fetch with kBody. The UDP test stands outside the fixture: it
// runs its own v2ray and applies a whole profile.
constexpr const char* kUser = "5783a3e7-e373-51cd-8642-c83782b807c5";

struct VlessPorts {
  uint16_t tcp = 0, tls = 0, http = 0, ws = 0, wss = 0, h2 = 0;
};

// `stream` is pasted in unquoted as the value of streamSettings, so it must be a complete JSON
// object, braces included.
std::string VlessInbound(uint16_t port, const std::string& stream) {
  return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" + kUser +
         R"("}]}, "streamSettings": )" + stream + "}";
}

std::string VlessV2rayConfig(const VlessPorts& p, const std::string& certs) {
  // A bare run of members without enclosing braces, so that it can follow "network" in a stream
  // object; whoever uses it supplies the comma before it and the closing brace after it.
  const std::string tls = R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                          certs + R"(/cert.pem", "keyFile": ")" + certs + R"(/key.pem"}]})";
  const std::vector<std::string> in = {
      VlessInbound(p.tcp, R"({"network": "tcp"})"),
      VlessInbound(p.tls, R"({"network": "tcp", )" + tls + "}"),
      VlessInbound(
          p.http,
          R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/up"]}}}})"),
      VlessInbound(p.ws, R"({"network": "ws", "wsSettings": {"path": "/ws"}})"),
      VlessInbound(p.wss, R"({"network": "ws", "wsSettings": {"path": "/ws"}, )" + tls + "}"),
      VlessInbound(
          p.h2, R"({"network": "http", "httpSettings": {"path": "/h2", "host": ["h2.test"]}, )" + tls + "}"),
  };
  std::string s = R"({"log": {"loglevel": "warning"}, "inbounds": [)";
  // The separator goes before every entry but the first, so six inbounds get five commas and the
  // JSON array stays valid.
  for (size_t i = 0; i < in.size(); ++i) s += (i ? ", " : "") + in[i];
  return s + R"(], "outbounds": [{"protocol": "freedom", "settings": {}}]})";
}

class VlessOutbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving early keeps the static pointers null. SetUp checks for the programs before it looks
    // at those pointers, so a missing program is not reported as a server that did not start.
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("v2ray") ||
        !zarvo::testing::FindProgram("openssl"))
      return;
    nginx_ = new Nginx();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
      return;
    }
    dir_ = new zarvo::testing::TempDir();
    // The three TLS inbounds share this one certificate, hence the names for both vless.test and
    // h2.test. It is made before v2ray starts because the configuration refers to both files by
    // path.
    zarvo::testing::ShellOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=vless.test "
        "-addext subjectAltName=DNS:vless.test,DNS:h2.test -keyout " +
        dir_->File("key.pem") + " -out " + dir_->File("cert.pem") + " 2>/dev/null");
    // The tcp port is left out here: StartV2ray hands it to the callback below.
    for (uint16_t* p : {&ports_.tls, &ports_.http, &ports_.ws, &ports_.wss, &ports_.h2})
      *p = zarvo::testing::FreeTcpPort();
    auto v = zarvo::testing::StartV2ray(
        dir_->path(), false,
        [](uint16_t port) {
          // Must be stored before the configuration is built, since VlessV2rayConfig reads it from
          // ports_ along with the five ports picked above.
          ports_.tcp = port;
          return VlessV2rayConfig(ports_, dir_->path());
        },
        &ports_.tcp);
    if (v) v2ray_ = new zarvo::testing::Peer(std::move(*v));
  }
  static void TearDownTestSuite() {
    // v2ray goes before dir_, which holds the certificate files it was configured with. After an
    // early return from SetUpTestSuite these deletes act on null pointers and do nothing.
    delete v2ray_;
    v2ray_ = nullptr;
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("v2ray");
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(v2ray_) << "v2ray did not start";
    ASSERT_TRUE(engine_.Initialize(home_.path()));
    const int dns = zarvo::testing::FreeTcpUdpPort();
    // Patched before any test starts the core, so that its DNS listener uses a port just found
    // free.
    sstest::CoreOk(engine_, "settings.set",
                   "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  }
  // Runs even when a test has already stopped the core or an assertion ended it early; the result
  // is ignored, so a redundant stop does not fail the test.
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  // A failed transfer is returned as text, so a curl exit status of 7 gives "curl exit 7" and the
  // comparison with kBody shows the cause. With socks5h the proxy, not curl, resolves host names.
  std::string Fetch() {
    auto r = pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(mixed_), nginx_->Url()});
    return r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit);
  }

  static inline Nginx* nginx_ = nullptr;
  static inline zarvo::testing::Peer* v2ray_ = nullptr;
  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline VlessPorts ports_;
  zarvo::testing::TempDir home_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

// `transport` is either empty or starts with ", ", because it is appended directly after the uuid:
// ", udp: true" yields "uuid: <id>, udp: true}".
std::string VlessNode(uint16_t port, const std::string& transport) {
  return "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUser +
         transport + "}";
}

TEST_F(VlessOutbound, EveryTransport) {
  // Paths and hosts here repeat those in VlessV2rayConfig (/up, /ws, /h2, h2.test); change both
  // sides together.
  const struct {
    const char* name;
    uint16_t port;
    std::string transport;
  } cases[] = {
      {"tcp", ports_.tcp, ""},
      {"tcp tls", ports_.tls, ", tls: true, servername: vless.test, skip-cert-verify: true"},
      {"tcp tls, fingerprinted", ports_.tls,
       ", tls: true, servername: vless.test, skip-cert-verify: true, client-fingerprint: chrome"},
      {"tcp http header", ports_.http, ", network: http, http-opts: {method: GET, path: [/up]}"},
      {"ws, random Host", ports_.ws, ", network: ws, ws-opts: {path: /ws}"},
      {"ws tls", ports_.wss,
       ", network: ws, tls: true, skip-cert-verify: true, ws-opts: {path: /ws, headers: {host: vless.test}}"},
      {"h2", ports_.h2,
       ", network: h2, tls: true, skip-cert-verify: true, h2-opts: {host: [h2.test], path: /h2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A core that does not start ends the whole loop, whereas a wrong page only marks its row and
    // lets the later transports run.
    ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, VlessNode(c.port, c.transport)));
    EXPECT_EQ(Fetch(), kBody);
    // Each row reuses the same engine and mixed port, so the core is stopped before the next node
    // is started.
    sstest::CoreOk(engine_, "core.stop", "{}");
  }
}

TEST_F(VlessOutbound, NodeFromVlessLink) {
  // The link points at the ws inbound with TLS; %2Fws is the percent-encoded form of that
  // inbound's path, /ws.
  const std::string link =
      "vless://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(ports_.wss) +
      "?encryption=none&security=tls&sni=vless.test&allowInsecure=1&type=ws&path=%2Fws#Link";
  auto proxies = convert::ConvertsV2Ray(link);
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  value::Mapping node = (*proxies)[0];
  // Checked first because the next two lines dereference what Find returns.
  ASSERT_TRUE(node.Find("type") && node.Find("uuid"));
  EXPECT_EQ(node.Find("type")->AsString(), "vless");
  EXPECT_EQ(node.Find("uuid")->AsString(), kUser);
  // Takes the name VlessNode gives its nodes, in place of one drawn from the link.
  node.Set("name", std::string("S"));
  // The suite's certificate is self-signed, so verification has to be off for the handshake to
  // succeed.
  node.Set("skip-cert-verify", true);
  auto text = value::ToJSON(value::Value(std::move(node)));
  ASSERT_TRUE(text);
  ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, *text)) << *text;
  EXPECT_EQ(Fetch(), kBody);
}

// dig against a UDP tunnel listener whose flows take the node: XUDP in a
// multiplexed request (the default), through v2ray to dnsmasq.
TEST(VlessOutboundUdp, DigThroughATunnelOverV2ray) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  zarvo::testing::TempDir logs;
  uint16_t dns = 0;
  // The name is answered from a fixed address, with no upstream resolver or hosts file, so the
  // expected reply does not depend on the machine's own DNS setup.
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  uint16_t port = 0;
  auto v = zarvo::testing::StartV2ray(
      logs.path(), false,
      [](uint16_t p) {
        return R"({"log": {"loglevel": "warning"}, "inbounds": [)" +
               VlessInbound(p, R"({"network": "tcp"})") +
               R"(], "outbounds": [{"protocol": "freedom", "settings": {}}]})";
      },
      &port);
  ASSERT_TRUE(v);
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  // The tunnel's target is the dnsmasq port, and `udp: true` lets the node carry its datagrams.
  // The MATCH,DIRECT rule is not what sends the tunnel's flows to the node; the listener entry
  // does that.
  const std::string doc = "mode: rule\nproxies:\n  - " + VlessNode(port, ", udp: true") +
                          "\nlisteners:\n  - " + sstest::TunnelLine("t", "udp", tunnel, dns) +
                          "\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(sstest::Apply(doc));
  // dig waits up to 5 seconds for each of 3 tries, about 15 seconds at worst. With +short it
  // prints just the address and a newline, which is why the expected text ends in one.
  auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(tunnel) +
                                         " +time=5 +tries=3 +short zarvo.test A");
  EXPECT_EQ(out, "192.0.2.44\n");
  sstest::Reset();
}

}  // namespace
}  // namespace zarvo::coreadapter
