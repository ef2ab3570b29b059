// Real Trojan clients against our `trojan` inbound, through the engine's
// own tunnel (every flow DIRECT): Debian's trojan in client mode and
// v2ray's trojan outbound, driven by curl to nginx, and v2ray's
// dokodemo-door and trojan in forward mode carrying UDP to dnsmasq, asked
// with dig.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/listener.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::sing_trojan {
namespace {

using value::QuoteJSON;
using zarvo::testing::ShellOutput;

constexpr const char* kPw = "interop-trojan";

statistic::Manager* InteropManager() {
  static auto* m = new statistic::Manager;
  return m;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct TrojanInterop : ::testing::Test {
  std::shared_ptr<tunnel::Tunnel> t = std::make_shared<tunnel::Tunnel>(InteropManager());
  zarvo::testing::TempDir certs;

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(certs.path(), "localhost"));
    t->SetStatus(tunnel::TunnelStatus::Running);
    t->UpdateRulesBlocking({tunnel::testing::MatchAll("DIRECT")}, {});
    t->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect()}));
  }
  void TearDown() override { listener::PatchInboundListeners({}, t, true); }

  // Our server as a `listeners:` entry with TLS on a fresh port.
  uint16_t Serve(const std::string& extra = "") {
    const uint16_t port = zarvo::testing::FreeTcpUdpPort();
    auto v =
        value::ParseYAML("name: trojan-in\ntype: trojan\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
                         "\nusers: [{username: alice, password: " + kPw +
                         "}]\ncertificate: " + QuoteJSON(Slurp(certs.File("localhost.crt"))) +
                         "\nprivate-key: " + QuoteJSON(Slurp(certs.File("localhost.key"))) + "\n" + extra);
    EXPECT_TRUE(v);
    if (!v) return 0;
    auto l = linbound::ParseListener(v->AsMapping());
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    if (!l) return 0;
    listener::PatchInboundListeners({{"trojan-in", *l}}, t, true);
    EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(port));
    return port;
  }
};

// v2ray with `inbound` in front of a trojan outbound to our server on
// `port` over TLS; `network` is the stream's transport settings.
std::string V2rayTrojanConfig(const std::string& inbound, uint16_t port, const std::string& network) {
  return "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[" + inbound +
         "],\"outbounds\":[{\"protocol\":\"trojan\",\"settings\":{\"servers\":[{\"address\":\"127.0.0.1\","
         "\"port\":" +
         std::to_string(port) + ",\"password\":" + QuoteJSON(kPw) + "}]},\"streamSettings\":{" + network +
         ",\"security\":\"tls\",\"tlsSettings\":{\"allowInsecure\":true,\"serverName\":\"localhost\"}}}]}";
}

std::string SocksInbound(uint16_t p) {
  return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(p) +
         ",\"protocol\":\"socks\",\"settings\":{\"auth\":\"noauth\"}}";
}

std::optional<zarvo::testing::Peer> WebServer(const zarvo::testing::TempDir& dir, const std::string& body,
                                              uint16_t* port) {
  std::ofstream(dir.File("index.html")) << body;
  return zarvo::testing::StartNginx(dir.path(), dir.path(), port);
}

TEST_F(TrojanInterop, TrojanClientAndV2rayThroughOurInboundToNginx) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("trojan");
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::TempDir www, tj, v2;
  const std::string body = std::string(300000, 't') + "end";
  uint16_t web = 0;
  auto nginx = WebServer(www, body, &web);
  ASSERT_TRUE(nginx);
  const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/index.html";
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);

  uint16_t local = 0;
  auto client = zarvo::testing::StartTrojan(
      tj.path(),
      [&](uint16_t p) {
        return "{\"run_type\":\"client\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(p) +
               ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(port) + ",\"password\":[" +
               QuoteJSON(kPw) + "],\"log_level\":1,\"ssl\":{\"verify\":false,\"sni\":\"localhost\"}}";
      },
      &local);
  ASSERT_TRUE(client);
  EXPECT_TRUE(ShellOutput("curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(local) + " " + url) ==
              body);

  if (!zarvo::testing::FindProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  uint16_t socks = 0;
  auto v2ray = zarvo::testing::StartV2ray(
      v2.path(), false,
      [&](uint16_t p) { return V2rayTrojanConfig(SocksInbound(p), port, "\"network\":\"tcp\""); }, &socks);
  ASSERT_TRUE(v2ray);
  EXPECT_TRUE(ShellOutput("curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " " + url) ==
              body);
}

// v2ray's trojan outbound over WebSocket + TLS to our inbound's WebSocket
// route.
TEST_F(TrojanInterop, V2rayOverWebsocketThroughOurInboundToNginx) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::TempDir www, v2;
  const std::string body = std::string(100000, 'w') + "end";
  uint16_t web = 0;
  auto nginx = WebServer(www, body, &web);
  ASSERT_TRUE(nginx);
  const uint16_t port = Serve("ws-path: /tj\n");
  ASSERT_NE(port, 0);
  uint16_t socks = 0;
  auto v2ray = zarvo::testing::StartV2ray(
      v2.path(), false,
      [&](uint16_t p) {
        return V2rayTrojanConfig(SocksInbound(p), port,
                                 "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/tj\"}");
      },
      &socks);
  ASSERT_TRUE(v2ray);
  const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/index.html";
  EXPECT_TRUE(ShellOutput("curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " " + url) ==
              body);
}

// UDP through our inbound to dnsmasq, asked with dig, from two clients:
// v2ray's dokodemo-door through its trojan outbound, and trojan in forward
// mode, whose request and datagrams name the target as a host name (even
// the IP 127.0.0.1): our server takes the name as the flow's host and the
// tunnel resolves it.
TEST_F(TrojanInterop, UdpThroughOurInboundToDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  uint16_t dns = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/t.test/192.0.2.46", "--no-resolv", "--no-hosts"}, &dns);
  ASSERT_TRUE(d);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  auto dig = [](uint16_t local) {
    return ShellOutput("dig +short +tries=3 +time=3 -p " + std::to_string(local) + " @127.0.0.1 t.test A");
  };
  bool ran = false;
  if (zarvo::testing::FindProgram("v2ray")) {
    SCOPED_TRACE("v2ray dokodemo-door");
    ran = true;
    zarvo::testing::TempDir v2;
    uint16_t local = 0;
    auto v2ray = zarvo::testing::StartV2ray(
        v2.path(), true,
        [&](uint16_t p) {
          return V2rayTrojanConfig(
              "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(p) +
                  ",\"protocol\":\"dokodemo-door\",\"settings\":{\"address\":\"127.0.0.1\","
                  "\"port\":" +
                  std::to_string(dns) + ",\"network\":\"udp\"}}",
              port, "\"network\":\"tcp\"");
        },
        &local);
    ASSERT_TRUE(v2ray);
    EXPECT_EQ(dig(local), "192.0.2.46\n");
  }
  if (zarvo::testing::FindProgram("trojan")) {
    SCOPED_TRACE("trojan forward mode");
    ran = true;
    zarvo::testing::TempDir tj;
    uint16_t local = 0;
    auto forward = zarvo::testing::StartTrojan(
        tj.path(),
        [&](uint16_t p) {
          return "{\"run_type\":\"forward\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
                 std::to_string(p) + ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(port) +
                 ",\"target_addr\":\"127.0.0.1\",\"target_port\":" + std::to_string(dns) +
                 ",\"udp_timeout\":60,\"password\":[" + QuoteJSON(kPw) +
                 "],\"log_level\":1,\"ssl\":{\"verify\":false,\"sni\":\"localhost\"}}";
        },
        &local);
    ASSERT_TRUE(forward);
    EXPECT_EQ(dig(local), "192.0.2.46\n");
  }
  if (!ran) GTEST_SKIP() << "neither v2ray nor trojan is installed";
}

}  // namespace
}  // namespace zarvo::sing_trojan
