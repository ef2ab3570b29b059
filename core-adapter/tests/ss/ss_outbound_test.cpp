// "ss" proxies end to end against shadowsocks-libev: the core started with
// a profile that names the node, curl through the mixed port to nginx over
// ss-server for each method libev shares with us, a node from an ss:// link
// through the share-link converter, and dig through a UDP tunnel listener
// whose flows take the node's native Shadowsocks datagrams.
#include <gtest/gtest.h>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/convert/convert.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/listener.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;

constexpr const char* kPassword = "zarvo-ss-test";

// The methods we share with libev's ss-server: its AEADs and its stream
// ciphers (it has no stream xchacha20).
constexpr const char* kMethods[] = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "chacha20",
};

class SsOutbound : public sstest::CoreWithNode {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("ss-server");
    CoreWithNode::SetUp();
  }
};

TEST_F(SsOutbound, CurlThroughSsServerForEveryMethod) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    zarvo::testing::TempDir logs;
    uint16_t port = 0;
    auto server = zarvo::testing::StartSsServer({method, kPassword, false, {}, logs.File("ss.log")}, &port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(Start("{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                      ", password: " + kPassword + ", cipher: " + method + "}"));
    EXPECT_EQ(Fetch(), kBody);
    Ok("core.stop", "{}");
  }
}

// A node from a share link: the converter's record is what the profile
// names, and it reaches nginx.
TEST_F(SsOutbound, NodeFromAnSsLink) {
  zarvo::testing::TempDir logs;
  uint16_t port = 0;
  auto server = zarvo::testing::StartSsServer(
      {"chacha20-ietf-poly1305", kPassword, false, {}, logs.File("ss.log")}, &port);
  ASSERT_TRUE(server);
  auto proxies = convert::ConvertsV2Ray("ss://chacha20-ietf-poly1305:" + std::string(kPassword) +
                                        "@127.0.0.1:" + std::to_string(port) + "#Link");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  value::Mapping node = (*proxies)[0];
  node.Set("name", std::string("S"));
  auto json = value::ToJSON(value::Value(std::move(node)));
  ASSERT_TRUE(json);
  ASSERT_TRUE(Start(*json));
  EXPECT_EQ(Fetch(), kBody);
}

// dig against a UDP tunnel listener whose flows take the node: datagrams
// through ss-server's UDP relay to dnsmasq.
TEST(SsOutboundUdp, DigThroughATunnelOverSsServerUdp) {
  ZARVO_REQUIRE_PROGRAM("ss-server");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    auto server = zarvo::testing::StartSsServer({method, kPassword, true, {}, logs.File(method)}, &port);
    ASSERT_TRUE(server);
    const int tunnel = zarvo::testing::FreeTcpUdpPort();
    const std::string doc =
        "mode: rule\nproxies:\n  - {name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
        ", password: " + kPassword + ", cipher: " + method +
        ", udp: true}\nlisteners:\n  - {name: t, type: tunnel, listen: 127.0.0.1, port: " +
        std::to_string(tunnel) + ", network: [udp], target: 127.0.0.1:" + std::to_string(dns) +
        ", proxy: S}\nrules:\n  - MATCH,DIRECT\n";
    auto cfg = config::Parse(doc);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    ASSERT_TRUE(executor::ZarvoApplyConfig(*cfg, true, nullptr));
    auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(tunnel) +
                                           " +time=5 +tries=3 +short zarvo.test A");
    EXPECT_EQ(out, "192.0.2.44\n");
  }
  auto reset = config::Parse("mode: rule\n");
  if (reset) (void)executor::ZarvoApplyConfig(*reset, true, nullptr);
  listener::ResetForTesting();
}

}  // namespace
}  // namespace zarvo::coreadapter
