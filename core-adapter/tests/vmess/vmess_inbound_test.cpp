// Our `vmess` and `trojan` inbounds against real clients, and our VMess
// outbound against our own inbound. The engine applies a configuration
// whose `listeners:` hold our servers and whose rule sends what they decode
// DIRECT. v2ray's client (one process: a socks inbound per case, each
// routed to its own outbound) fetches nginx through them: every security
// with alter id 0 and 4, tcp, ws, ws with TLS, mKCP, its multiplexing on, a
// wrong id (drained, never answered), and its trojan outbound with
// multiplexing through our Trojan server. v2ray's dokodemo-door takes dig
// to dnsmasq through our server (VMess UDP, and UDP inside Mux.Cool).
// Ours against ours: tcp, ws with early data, gRPC; UDP plain, XUDP and
// packet-addr, through tunnel listeners.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;
using sstest::Quote;

constexpr const char* kUser0 = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUser4 = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr const char* kWrongUser = "0a8a4cf2-3d5b-4c1e-9f2a-5b6c7d8e9f01";

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Our servers, one per transport, each serving both users.
struct OurPorts {
  uint16_t tcp = 0, ws = 0, wss = 0, grpc = 0, trojan = 0, kcp = 0;
};

std::string VmessListener(const std::string& name, uint16_t port, const std::string& extra) {
  return "{name: " + name + ", type: vmess, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", users: [{username: zero, uuid: " + kUser0 + ", alterId: 0}, {username: four, uuid: " + kUser4 +
         ", alterId: 4}]" + extra + "}";
}

std::vector<std::string> OurListeners(const OurPorts& p, const std::string& certDir) {
  const std::string tls = ", certificate: " + Quote(ReadText(certDir + "/localhost.crt")) +
                          ", private-key: " + Quote(ReadText(certDir + "/localhost.key"));
  return {VmessListener("vm-tcp", p.tcp, ""),
          VmessListener("vm-ws", p.ws, ", ws-path: /ws"),
          VmessListener("vm-wss", p.wss, ", ws-path: /ws" + tls),
          VmessListener("vm-grpc", p.grpc, ", grpc-service-name: svc"),
          VmessListener("vm-kcp", p.kcp, ", mkcp-config: {enable: true, seed: s33d, header: wechat-video}"),
          "{name: tj-in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(p.trojan) +
              ", users: [{username: tj, password: tj-pw}], allow-insecure: true}"};
}

// One v2ray client outbound and the socks inbound that leads to it.
struct ClientCase {
  std::string name;
  std::string outbound;  // JSON of the outbound without its tag
  uint16_t socks = 0;
};

std::string VmessOut(uint16_t port, const char* id, int alter, const std::string& security,
                     const std::string& extra = "") {
  return R"({"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "users": [{"id": ")" + id + R"(", "alterId": )" + std::to_string(alter) +
         R"(, "security": ")" + security + R"("}]}]})" + extra + "}";
}

constexpr const char* kWs = R"(, "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}})";
constexpr const char* kWss =
    R"(, "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}, "security": "tls", )"
    R"("tlsSettings": {"serverName": "localhost", "allowInsecure": true}})";
constexpr const char* kKcp =
    R"(, "streamSettings": {"network": "kcp", "kcpSettings": {"header": {"type": "wechat-video"}, )"
    R"("seed": "s33d"}})";
constexpr const char* kMux = R"(, "mux": {"enabled": true, "concurrency": 8})";

// Socks inbounds (and dokodemo-door ones for UDP, from `udp`), each routed
// to its own outbound.
std::string ClientConfig(const std::vector<ClientCase>& cases, const std::vector<ClientCase>& udp,
                         uint16_t dns) {
  std::string in, out, rules;
  auto add = [&](const std::string& inbound, const ClientCase& c, size_t i) {
    const std::string tag = "c" + std::to_string(i);
    in += (in.empty() ? "" : ", ") + inbound.substr(0, inbound.size() - 1) + R"(, "tag": ")" + tag + R"("})";
    out += (out.empty() ? "" : ", ") + c.outbound.substr(0, c.outbound.size() - 1) + R"(, "tag": ")" + tag +
           R"("})";
    rules += std::string(rules.empty() ? "" : ", ") + R"({"type": "field", "inboundTag": [")" + tag +
             R"("], "outboundTag": ")" + tag + R"("})";
  };
  size_t i = 0;
  for (const auto& c : cases)
    add(R"({"listen": "127.0.0.1", "port": )" + std::to_string(c.socks) +
            R"(, "protocol": "socks", "settings": {"udp": false}})",
        c, i++);
  for (const auto& c : udp)
    add(R"({"listen": "127.0.0.1", "port": )" + std::to_string(c.socks) +
            R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
            std::to_string(dns) + R"(, "network": "udp"}})",
        c, i++);
  return R"({"log": {"loglevel": "warning"}, "inbounds": [)" + in + R"(], "outbounds": [)" + out +
         R"(], "routing": {"rules": [)" + rules + "]}}";
}

class VmessInbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    executor::Home();
    listener::ResetForTesting();
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("dnsmasq") ||
        !zarvo::testing::FindProgram("openssl"))
      return;
    nginx_ = new Nginx();
    std::ofstream(nginx_->dir.File("big")) << sstest::BigPage();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
      return;
    }
    dir_ = new zarvo::testing::TempDir();
    if (!zarvo::testing::MakeTestCertificate(dir_->path(), "localhost")) return;
    dnsmasq_ = new std::optional<zarvo::testing::Peer>(zarvo::testing::StartDnsmasq(
        {"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"}, &dns_, dir_->File("dnsmasq.log")));
  }
  static void TearDownTestSuite() {
    sstest::Reset();
    delete dnsmasq_;
    dnsmasq_ = nullptr;
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    for (const char* p : {"v2ray", "nginx", "dnsmasq", "dig", "curl", "openssl"}) ZARVO_REQUIRE_PROGRAM(p);
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
    ours_ = {zarvo::testing::FreeTcpPort(), zarvo::testing::FreeTcpPort(), zarvo::testing::FreeTcpPort(),
             zarvo::testing::FreeTcpPort(), zarvo::testing::FreeTcpPort(), zarvo::testing::FreeUdpPort()};
  }
  // Our servers as `listeners:` entries of an applied configuration, with
  // MATCH,DIRECT. (A profile given to core.start may not name listeners:
  // the core owns that key; the apply is the same listener path.)
  void StartOurs() {
    std::string doc = "mode: rule\nlisteners:\n";
    for (const auto& l : OurListeners(ours_, dir_->path())) doc += "  - " + l + "\n";
    ASSERT_TRUE(sstest::Apply(doc + "rules:\n  - MATCH,DIRECT\n"));
  }

  static inline Nginx* nginx_ = nullptr;
  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline std::optional<zarvo::testing::Peer>* dnsmasq_ = nullptr;
  static inline uint16_t dns_ = 0;
  OurPorts ours_;
};

std::string Curl(uint16_t socks, const std::string& url, int seconds = 20) {
  auto r = pipeline::Curl(
      {"-sS", "-m", std::to_string(seconds), "-x", "socks5h://127.0.0.1:" + std::to_string(socks), url});
  return r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit);
}

TEST_F(VmessInbound, V2rayClientsReachNginx) {
  StartOurs();
  std::vector<ClientCase> cases;
  for (const char* sec : {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"})
    for (int alter : {0, 4})
      cases.push_back({std::string("tcp ") + sec + " alterId " + std::to_string(alter),
                       VmessOut(ours_.tcp, alter ? kUser4 : kUser0, alter, sec)});
  cases.push_back({"ws", VmessOut(ours_.ws, kUser0, 0, "aes-128-gcm", kWs)});
  cases.push_back({"ws alterId 4", VmessOut(ours_.ws, kUser4, 4, "chacha20-poly1305", kWs)});
  cases.push_back({"ws tls", VmessOut(ours_.wss, kUser0, 0, "auto", kWss)});
  cases.push_back({"kcp", VmessOut(ours_.kcp, kUser0, 0, "aes-128-gcm", kKcp)});
  cases.push_back({"kcp alterId 4", VmessOut(ours_.kcp, kUser4, 4, "chacha20-poly1305", kKcp)});
  cases.push_back({"tcp mux", VmessOut(ours_.tcp, kUser0, 0, "aes-128-gcm", kMux)});
  cases.push_back({"ws tls mux alterId 4", VmessOut(ours_.wss, kUser4, 4, "auto", std::string(kWss) + kMux)});
  cases.push_back(
      {"trojan mux", R"({"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                         std::to_string(ours_.trojan) + R"(, "password": "tj-pw"}]})" + kMux + "}"});
  const size_t wrong = cases.size();
  cases.push_back({"wrong id", VmessOut(ours_.tcp, kWrongUser, 0, "aes-128-gcm")});
  for (auto& c : cases) c.socks = zarvo::testing::FreeTcpPort();

  zarvo::testing::TempDir logs;
  uint16_t first = 0;
  auto v2 = zarvo::testing::StartV2ray(
      logs.path(), false,
      [&](uint16_t port) {
        cases[0].socks = port;
        return ClientConfig(cases, {}, dns_);
      },
      &first);
  ASSERT_TRUE(v2) << ReadText(logs.File("v2ray.log"));
  for (size_t i = 0; i < wrong; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Curl(cases[i].socks, nginx_->Url()), kBody);
  }
  // A page of many chunks, through the legacy header and the multiplexer.
  const std::string big = sstest::BigPage();
  for (size_t i : {size_t(3), wrong - 2}) {
    SCOPED_TRACE(cases[i].name + ", big page");
    EXPECT_TRUE(Curl(cases[i].socks, nginx_->Url() + "big") == big);
  }
  // A wrong id is drained: nothing comes back and the server does not
  // close, so curl runs out of time (exit 28) rather than seeing the end.
  EXPECT_EQ(Curl(cases[wrong].socks, nginx_->Url(), 5), "curl exit 28");
}

TEST_F(VmessInbound, V2rayDokodemoDoorDigThroughOurServer) {
  StartOurs();
  std::vector<ClientCase> udp = {
      {"vmess udp", VmessOut(ours_.tcp, kUser0, 0, "aes-128-gcm")},
      {"vmess udp alterId 4", VmessOut(ours_.tcp, kUser4, 4, "chacha20-poly1305")},
      {"vmess udp in mux", VmessOut(ours_.ws, kUser0, 0, "aes-128-gcm", std::string(kWs) + kMux)},
  };
  for (auto& c : udp) c.socks = zarvo::testing::FreeUdpPort();
  // v2ray waits for the one socks port; the udp ones come with it.
  std::vector<ClientCase> tcp = {{"socks", VmessOut(ours_.tcp, kUser0, 0, "auto")}};
  zarvo::testing::TempDir logs;
  uint16_t first = 0;
  auto v2 = zarvo::testing::StartV2ray(
      logs.path(), false,
      [&](uint16_t port) {
        tcp[0].socks = port;
        return ClientConfig(tcp, udp, dns_);
      },
      &first);
  ASSERT_TRUE(v2) << ReadText(logs.File("v2ray.log"));
  for (const auto& c : udp) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sstest::Dig(c.socks, "zarvo.test"), "192.0.2.44\n");
  }
}

// Our outbound against our inbound: tunnel listeners take the node "S" to
// nginx and to dnsmasq; our servers send what they decode DIRECT.
TEST_F(VmessInbound, OursAgainstOurs) {
  const OurPorts& p = ours_;
  struct Case {
    const char* name;
    uint16_t port;
    std::string node;
  } cases[] = {
      {"tcp, udp", p.tcp, ", cipher: aes-128-gcm"},
      {"tcp alterId 4, global padding", p.tcp, ", cipher: chacha20-poly1305, global-padding: true"},
      {"ws early data, xudp", p.ws,
       ", cipher: auto, xudp: true, network: ws, ws-opts: {path: /ws, max-early-data: 2048, "
       "early-data-header-name: Sec-WebSocket-Protocol}"},
      {"ws tls, authenticated length", p.wss,
       ", cipher: aes-128-gcm, authenticated-length: true, network: ws, tls: true, servername: localhost, "
       "skip-cert-verify: true, ws-opts: {path: /ws}"},
      {"grpc, packet-addr", p.grpc,
       ", cipher: zero, packet-encoding: packetaddr, network: grpc, grpc-opts: {grpc-service-name: svc}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool legacy = std::string(c.name).find("alterId 4") != std::string::npos;
    const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
    std::string doc = "mode: rule\nproxies:\n  - {name: S, type: vmess, server: 127.0.0.1, port: " +
                      std::to_string(c.port) + ", uuid: " + (legacy ? kUser4 : kUser0) +
                      ", alterId: " + (legacy ? "4" : "0") + ", udp: true" + c.node + "}\nlisteners:\n";
    for (const auto& l : OurListeners(p, dir_->path())) doc += "  - " + l + "\n";
    doc += "  - " + sstest::TunnelLine("tt", "tcp", tcp, nginx_->port) + "\n";
    doc += "  - " + sstest::TunnelLine("tu", "udp", udp, dns_) + "\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(sstest::Apply(doc));
    auto page = pipeline::Shell("curl -sS -m 20 http://127.0.0.1:" + std::to_string(tcp) + "/ 2>&1");
    EXPECT_EQ(page.out, kBody) << "curl exit " << page.exit;
    EXPECT_EQ(sstest::Dig(udp, "zarvo.test"), "192.0.2.44\n");
  }
}

}  // namespace
}  // namespace zarvo::coreadapter
