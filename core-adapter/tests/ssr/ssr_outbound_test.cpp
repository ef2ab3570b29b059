// "ssr" proxies end to end against the test-only ShadowsocksR server: the
// core started with a profile naming the node, curl through the mixed port
// to nginx (a short page and a 1 MiB download) for a table of (obfs,
// protocol, cipher) triples that covers every plugin, a node from an ssr://
// link through the share-link converter, and dig through a UDP tunnel
// listener whose flows take the node's datagrams to dnsmasq.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/convert/convert.h"
#include "engine/common/text/encoding.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/listener.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/dirs.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/ssr_peer.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;

constexpr const char* kPassword = "zarvo-ssr-test";

std::string SourceRoot() { return std::string(zarvo::testing::TestDataDir()) + "/../.."; }

struct Triple {
  const char* obfs;
  const char* protocol;
  const char* cipher;
  const char* obfs_param = "";
  const char* protocol_param = "";
};

// Every obfs and protocol plugin at least once; "none", rc4-md5, an
// AES-CTR, an AES-CFB and chacha20-ietf; users named by protocol-param and
// the default identity; a custom HTTP head.
constexpr Triple kTcp[] = {
    {"plain", "origin", "none"},
    {"http_simple", "auth_sha1_v4", "rc4-md5"},
    {"http_post", "auth_aes128_md5", "aes-128-ctr"},
    {"random_head", "auth_aes128_sha1", "aes-256-cfb"},
    {"tls1.2_ticket_auth", "auth_chain_a", "chacha20-ietf"},
    {"tls1.2_ticket_fastauth", "auth_chain_b", "rc4-md5"},
    {"tls1.2_ticket_auth", "auth_chain_b", "aes-128-cfb", "cdn.example,www.example", "77:chain-user"},
    {"http_simple", "auth_aes128_sha1", "none", "a.example,b.example#Accept: */*\\nX-Test: 1",
     "1234:aes-user"},
    {"plain", "auth_chain_a", "none", "", "5:raw-user"},
    {"random_head", "auth_sha1_v4", "chacha20-ietf"},
};

std::string Node(const Triple& t, uint16_t port, bool udp) {
  std::string s = "{name: S, type: ssr, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", password: " + kPassword + ", cipher: " + t.cipher + ", obfs: " + t.obfs +
                  ", protocol: " + t.protocol;
  if (*t.obfs_param) s += ", obfs-param: " + value::QuoteJSON(t.obfs_param);
  if (*t.protocol_param) s += ", protocol-param: " + value::QuoteJSON(t.protocol_param);
  if (udp) s += ", udp: true";
  return s + "}";
}

zarvo::testing::SsrServerOptions ServerOptions(const Triple& t, bool udp) {
  return {kPassword, t.cipher, t.obfs, t.obfs_param, t.protocol, t.protocol_param, udp};
}

class SsrOutbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx")) return;
    nginx_ = new Nginx();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
      return;
    }
    // Fixed-seed bytes: many full 8,100-byte packets of the framed protocols.
    big_ = new std::string(1 << 20, '\0');
    uint32_t x = 6900;
    for (auto& c : *big_) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(nginx_->dir.File("big"), std::ios::binary) << *big_;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete big_;
    big_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("python3");
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    const int dns = zarvo::testing::FreeTcpUdpPort();
    Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  value::Value Ok(std::string_view method, std::string_view payload) {
    auto v = value::ParseJSON(engine_.Invoke(method, payload));
    if (!v || !v->IsMapping() || !(*v)["ok"].IsBool() || !(*v)["ok"].AsBool()) {
      ADD_FAILURE() << method << ": " << (v ? value::ToJSON(*v).value_or("?") : "no JSON");
      return {};
    }
    const value::Value* d = v->Find("data");
    return d ? *d : value::Value();
  }

  bool Start(const std::string& node) {
    const std::string profile =
        "proxies:\n  - " + node +
        "\nproxy-groups:\n  - {name: G, type: select, proxies: [S]}\nrules:\n  - MATCH,G\n";
    value::Value s = Ok("core.start", "{\"config\":" + value::QuoteJSON(profile) +
                                          ",\"port\":" + std::to_string(mixed_) + "}");
    return s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running";
  }
  std::string Fetch(const std::string& path = "/") {
    auto r = pipeline::Curl(
        {"-x", "socks5h://127.0.0.1:" + std::to_string(mixed_), nginx_->Url("127.0.0.1", path)});
    return r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit);
  }

  static inline Nginx* nginx_ = nullptr;
  static inline std::string* big_ = nullptr;
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(SsrOutbound, CurlThroughTheServerForEveryPlugin) {
  for (const Triple& t : kTcp) {
    SCOPED_TRACE(std::string(t.obfs) + " " + t.protocol + " " + t.cipher);
    zarvo::testing::TempDir logs;
    uint16_t port = 0;
    auto server = zarvo::testing::StartSsrServer(SourceRoot(), logs.path(), ServerOptions(t, false), &port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(Start(Node(t, port, false)));
    const bool failed_before = HasFailure();
    // Twice: the second flow takes the next connection id of the instance.
    EXPECT_EQ(Fetch(), kBody);
    EXPECT_EQ(Fetch(), kBody);
    const std::string got = Fetch("/big");
    EXPECT_TRUE(got == *big_) << "1 MiB download: " << got.size() << " bytes, " << got.substr(0, 40);
    Ok("core.stop", "{}");
    if (HasFailure() && !failed_before)
      ADD_FAILURE() << "server log:\n" << zarvo::testing::ShellOutput("cat " + logs.File("ssr.log"));
  }
}

// A node from an ssr:// link: the converter's record (its port as text)
// decodes into the option record and reaches nginx.
TEST_F(SsrOutbound, NodeFromAnSsrLink) {
  const Triple t{"tls1.2_ticket_auth", "auth_aes128_md5", "aes-128-cfb", "", "9:link-user"};
  zarvo::testing::TempDir logs;
  uint16_t port = 0;
  auto server = zarvo::testing::StartSsrServer(SourceRoot(), logs.path(), ServerOptions(t, false), &port);
  ASSERT_TRUE(server);
  auto b64 = [](std::string_view s) { return text::RawURLEncoding.EncodeToString(s); };
  const std::string body = "127.0.0.1:" + std::to_string(port) + ":" + t.protocol + ":" + t.cipher + ":" +
                           t.obfs + ":" + b64(kPassword) + "/?remarks=" + b64("Link") +
                           "&protoparam=" + b64(t.protocol_param);
  auto proxies = convert::ConvertsV2Ray("ssr://" + b64(body));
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
// through the server's UDP relay to dnsmasq, for every protocol's datagram
// form.
TEST(SsrOutboundUdp, DigThroughATunnelOverTheServerUdp) {
  ZARVO_REQUIRE_PROGRAM("python3");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  constexpr Triple kUdp[] = {
      {"plain", "origin", "none"},
      {"http_simple", "auth_sha1_v4", "rc4-md5"},
      {"tls1.2_ticket_auth", "auth_aes128_md5", "aes-128-ctr"},
      {"plain", "auth_aes128_sha1", "aes-128-cfb", "", "1234:aes-user"},
      {"random_head", "auth_chain_a", "chacha20-ietf"},
      {"plain", "auth_chain_b", "none", "", "77:chain-user"},
  };
  for (const Triple& t : kUdp) {
    SCOPED_TRACE(std::string(t.protocol) + " " + t.cipher);
    zarvo::testing::TempDir slogs;
    uint16_t port = 0;
    auto server = zarvo::testing::StartSsrServer(SourceRoot(), slogs.path(), ServerOptions(t, true), &port);
    ASSERT_TRUE(server);
    const int tunnel = zarvo::testing::FreeTcpUdpPort();
    const std::string doc = "mode: rule\nproxies:\n  - " + Node(t, port, true) + "\nlisteners:\n  - " +
                            sstest::TunnelLine("t", "udp", tunnel, dns) + "\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(sstest::Apply(doc));
    EXPECT_EQ(sstest::Dig(tunnel, "zarvo.test"), "192.0.2.44\n");
  }
  sstest::Reset();
}

}  // namespace
}  // namespace zarvo::coreadapter
