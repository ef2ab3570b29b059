// shadowsocks-libev's clients against our server, through the engine's own
// tunnel (every flow DIRECT): ss-local driven by curl through a
// `listeners:` entry of type shadowsocks to nginx, over AEAD and stream
// methods (the stream methods reach the classic server), the same over
// kcptun-client to our kcp-tun record, and ss-tunnel -u through our server
// to dnsmasq, asked with dig.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/listener.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/kcptun_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::sing_shadowsocks {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::ShellOutput;

const std::vector<std::string> kMethods = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "aes-128-cfb",
    "aes-256-cfb",
    "aes-128-ctr",
    "aes-256-ctr",
    "chacha20-ietf",
    "rc4-md5",
};

statistic::Manager* Manager() {
  static auto* m = new statistic::Manager;
  return m;
}

struct Interop : ::testing::Test {
  std::shared_ptr<tunnel::Tunnel> t = std::make_shared<tunnel::Tunnel>(Manager());

  void SetUp() override {
    t->SetStatus(tunnel::TunnelStatus::Running);
    t->UpdateRulesBlocking({tunnel::testing::MatchAll("DIRECT")}, {});
    t->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect()}));
  }
  void TearDown() override { listener::PatchInboundListeners({}, t, true); }

  // Our server as a `listeners:` entry on a fresh port; `kcp` is the
  // entry's kcp-tun record (UDP only then).
  uint16_t Serve(const std::string& method, const std::string& kcp = "") {
    const uint16_t port = zarvo::testing::FreeTcpUdpPort();
    auto v = value::ParseYAML(
        "name: ss-in\ntype: shadowsocks\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
        "\ncipher: " + method + "\npassword: interop-pw\n" + (kcp.empty() ? "" : "kcp-tun: " + kcp + "\n"));
    EXPECT_TRUE(v);
    auto l = linbound::ParseListener(v->AsMapping());
    EXPECT_TRUE(l) << method;
    if (!l) return 0;
    listener::PatchInboundListeners({{"ss-in", *l}}, t, true);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ((*l)->Address(), kcp.empty() ? addr + "," + addr : addr) << method;
    return port;
  }

  // nginx on a fresh port serving `body` as /index.html; its URL.
  std::string ServeBody(const std::string& body) {
    std::ofstream(www_.File("index.html")) << body;
    uint16_t web = 0;
    if (auto p = zarvo::testing::StartNginx(conf_.path(), www_.path(), &web)) nginx_.emplace(std::move(*p));
    return nginx_ ? "http://127.0.0.1:" + std::to_string(web) + "/index.html" : "";
  }

  zarvo::testing::TempDir conf_, www_;
  std::optional<zarvo::testing::Peer> nginx_;
};

TEST_F(Interop, SsLocalThroughOurInboundToNginx) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("ss-local");
  ZARVO_REQUIRE_PROGRAM("curl");
  const std::string body = std::string(200000, 'q') + "end";
  const std::string url = ServeBody(body);
  ASSERT_FALSE(url.empty()) << "nginx did not start";
  for (const auto& method : kMethods) {
    const uint16_t port = Serve(method);
    ASSERT_NE(port, 0);
    uint16_t local = 0;
    auto ss = zarvo::testing::StartSsLocal({.method = method, .password = "interop-pw"}, port, &local);
    ASSERT_TRUE(ss) << method;
    EXPECT_TRUE(ShellOutput("curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(local) + " " + url) ==
                body)
        << method;
  }
}

// kcp-tun in front of either form of the server (a stream cipher is the
// classic one's): ss-local speaks Shadowsocks to kcptun-client, which
// carries it over KCP to our UDP port, and curl through ss-local reaches
// nginx.
TEST_F(Interop, SsLocalOverKcptunClientThroughOurKcpServer) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("ss-local");
  ZARVO_REQUIRE_PROGRAM("kcptun-client");
  ZARVO_REQUIRE_PROGRAM("curl");
  const std::string body = std::string(100000, 'k') + "end";
  const std::string url = ServeBody(body);
  ASSERT_FALSE(url.empty()) << "nginx did not start";
  for (const char* method : {"aes-128-cfb", "chacha20-ietf", "rc4-md5", "aes-128-gcm"}) {
    SCOPED_TRACE(method);
    const uint16_t port =
        Serve(method, "{enable: true, key: interop-kcp, crypt: aes, mode: fast, smuxver: 1}");
    ASSERT_NE(port, 0);
    uint16_t kcp = 0, local = 0;
    auto tunnel = zarvo::testing::StartKcptunClient(
        port, {"--key", "interop-kcp", "--crypt", "aes", "--mode", "fast", "--smuxver", "1", "--quiet"},
        &kcp);
    ASSERT_TRUE(tunnel);
    auto ss = zarvo::testing::StartSsLocal({.method = method, .password = "interop-pw"}, kcp, &local);
    ASSERT_TRUE(ss);
    EXPECT_TRUE(ShellOutput("curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(local) + " " +
                            url) == body);
  }
}

TEST_F(Interop, SsTunnelUdpThroughOurServerToDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("ss-tunnel");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  uint16_t dns = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/a.test/192.0.2.44", "--no-resolv", "--no-hosts"}, &dns);
  ASSERT_TRUE(d);
  for (const std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    const uint16_t port = Serve(method);
    ASSERT_NE(port, 0);
    uint16_t local = 0;
    auto tun = zarvo::testing::StartSsTunnel({.method = method, .password = "interop-pw", .udp = true}, port,
                                             "127.0.0.1:" + std::to_string(dns), &local);
    ASSERT_TRUE(tun) << method;
    EXPECT_EQ(ShellOutput("dig +short +tries=3 +time=3 -p " + std::to_string(local) + " @127.0.0.1 a.test A"),
              "192.0.2.44\n")
        << method;
  }
}

}  // namespace
}  // namespace zarvo::sing_shadowsocks
