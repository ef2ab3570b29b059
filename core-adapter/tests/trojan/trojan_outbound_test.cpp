// "trojan" proxies end to end: the core started with a profile that names
// the node, curl through the mixed port to nginx over Debian's trojan server
// (its fallback pointed at nginx too) with the standard and a fingerprinted
// TLS client, over v2ray's trojan inbound on WebSocket + TLS, a node from a
// trojan:// link, and dig through a UDP tunnel listener over the trojan
// server's UDP associations.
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
#include "tests/support/loopback_peer.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;

constexpr const char* kPassword = "zarvo-trojan-test";

std::string Quote(std::string_view s) { return value::QuoteJSON(s); }

// trojan in server mode on a port of its own, with its certificate and its
// fallback (remote_addr) at port `fallback`.
std::optional<zarvo::testing::Peer> StartTrojanServer(const zarvo::testing::TempDir& dir, uint16_t fallback,
                                                      uint16_t* port) {
  if (!zarvo::testing::MakeTestCertificate(dir.path(), "localhost")) return std::nullopt;
  return zarvo::testing::StartTrojan(
      dir.path(),
      [&](uint16_t p) {
        return "{\"run_type\":\"server\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(p) +
               ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(fallback) +
               ",\"password\":[" + Quote(kPassword) +
               "],\"log_level\":1,\"ssl\":{\"cert\":" + Quote(dir.File("localhost.crt")) +
               ",\"key\":" + Quote(dir.File("localhost.key")) + ",\"alpn\":[\"http/1.1\"]}}";
      },
      port);
}

class TrojanOutbound : public sstest::CoreWithNode {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("trojan");
    ZARVO_REQUIRE_PROGRAM("openssl");
    CoreWithNode::SetUp();
  }
};

TEST_F(TrojanOutbound, CurlThroughTrojanServer) {
  zarvo::testing::TempDir logs;
  uint16_t port = 0;
  auto server = StartTrojanServer(logs, nginx_->port, &port);
  ASSERT_TRUE(server);
  // The server name defaults to `server`; the certificate is checked by
  // its pin or for "localhost" with the check skipped.
  const std::string base = "{name: S, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                           ", password: " + kPassword + ", skip-cert-verify: true";
  for (std::string extra : {"", ", sni: localhost", ", client-fingerprint: chrome", ", alpn: [http/1.1]"}) {
    SCOPED_TRACE(extra);
    ASSERT_TRUE(Start(base + extra + "}"));
    EXPECT_EQ(Fetch(), kBody);
    Ok("core.stop", "{}");
  }
}

TEST_F(TrojanOutbound, CurlThroughV2rayTrojanOverWebsocketTls) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  zarvo::testing::TempDir logs;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(logs.path(), "localhost"));
  uint16_t port = 0;
  auto v2 = zarvo::testing::StartV2ray(
      logs.path(), false,
      [&](uint16_t p) {
        return "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":" +
               std::to_string(p) +
               ",\"protocol\":\"trojan\",\"settings\":{\"clients\":[{\"password\":" + Quote(kPassword) +
               "}]},\"streamSettings\":{\"network\":\"ws\",\"security\":\"tls\",\"wsSettings\":{\"path\":\"/"
               "tj\"},"
               "\"tlsSettings\":{\"certificates\":[{\"certificateFile\":" +
               Quote(logs.File("localhost.crt")) + ",\"keyFile\":" + Quote(logs.File("localhost.key")) +
               "}]}}}],\"outbounds\":[{\"protocol\":\"freedom\"}]}";
      },
      &port);
  ASSERT_TRUE(v2);
  ASSERT_TRUE(Start("{name: S, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                    ", password: " + kPassword +
                    ", sni: localhost, skip-cert-verify: true, network: ws, ws-opts: {path: /tj, headers: "
                    "{x-test: yes}}}"));
  EXPECT_EQ(Fetch(), kBody);
}

TEST_F(TrojanOutbound, NodeFromATrojanLink) {
  zarvo::testing::TempDir logs;
  uint16_t port = 0;
  auto server = StartTrojanServer(logs, nginx_->port, &port);
  ASSERT_TRUE(server);
  auto proxies =
      convert::ConvertsV2Ray("trojan://" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port) +
                             "?sni=localhost&allowInsecure=1#Link");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  value::Mapping node = (*proxies)[0];
  node.Set("name", std::string("S"));
  auto json = value::ToJSON(value::Value(std::move(node)));
  ASSERT_TRUE(json);
  ASSERT_TRUE(Start(*json));
  EXPECT_EQ(Fetch(), kBody);
}

// A node on a name whose first address takes TCP and fails the handshake
// (a peer that answers one byte and closes): the dial tries the name's
// other address, and curl gets its page through the one dial.
TEST_F(TrojanOutbound, RetriesTheOtherEntryAddress) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  zarvo::testing::TempDir logs;
  uint16_t port = 0;
  std::optional<zarvo::testing::Peer> server;
  std::optional<zarvo::testing::LoopbackPeer> closer;
  for (int attempt = 0; attempt < 5 && !closer; ++attempt) {
    server.reset();
    auto started = StartTrojanServer(logs, nginx_->port, &port);
    ASSERT_TRUE(started);
    server.emplace(std::move(*started));
    closer = zarvo::testing::LoopbackPeer::Bind("127.0.0.2", port, 'N');
  }
  ASSERT_TRUE(closer) << "127.0.0.2 never had the trojan server's port free";
  closer->Start();
  uint16_t dns = 0;
  // dnsmasq answers the configured addresses last first: 127.0.0.2 leads.
  auto d = zarvo::testing::StartDnsmasq(
      {"--address=/trojan.test/127.0.0.1", "--address=/trojan.test/127.0.0.2", "--no-resolv", "--no-hosts"}, &dns,
      logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  const std::string profile =
      "dns: {enable: true, ipv6: false, nameserver: [\"127.0.0.1:" + std::to_string(dns) +
      "\"]}\nproxies:\n  - {name: S, type: trojan, server: trojan.test, port: " + std::to_string(port) +
      ", password: " + kPassword +
      ", sni: localhost, skip-cert-verify: true}\nproxy-groups:\n  - {name: G, type: select, proxies: "
      "[S]}\nrules:\n  - MATCH,G\n";
  ASSERT_TRUE(StartProfile(profile));
  EXPECT_EQ(Fetch(), kBody);
  EXPECT_EQ(closer->accepted(), 1);
  closer->Stop();
}

// dig against a UDP tunnel listener whose flows take the node: datagrams in
// Trojan's UDP framing through the trojan server to dnsmasq.
TEST(TrojanOutboundUdp, DigThroughATunnelOverTrojanServer) {
  ZARVO_REQUIRE_PROGRAM("trojan");
  ZARVO_REQUIRE_PROGRAM("openssl");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.45", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  uint16_t port = 0;
  auto server = StartTrojanServer(logs, dns, &port);
  ASSERT_TRUE(server);
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  const std::string doc =
      "mode: rule\nproxies:\n  - {name: S, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
      ", password: " + kPassword +
      ", skip-cert-verify: true, udp: true}\nlisteners:\n  - {name: t, type: tunnel, listen: "
      "127.0.0.1, port: " +
      std::to_string(tunnel) + ", network: [udp], target: 127.0.0.1:" + std::to_string(dns) +
      ", proxy: S}\nrules:\n  - MATCH,DIRECT\n";
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(executor::ZarvoApplyConfig(*cfg, true, nullptr));
  auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(tunnel) +
                                         " +time=5 +tries=3 +short zarvo.test A");
  EXPECT_EQ(out, "192.0.2.45\n");
  auto reset = config::Parse("mode: rule\n");
  if (reset) (void)executor::ZarvoApplyConfig(*reset, true, nullptr);
  listener::ResetForTesting();
}

}  // namespace
}  // namespace zarvo::coreadapter
