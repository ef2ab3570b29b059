// REALITY servers end to end through the executor: our trojan, vmess and
// vless outbounds with "reality-opts" against our servers with
// "reality-config" (curl through a tunnel listener to nginx), our REALITY
// client against a mixed inbound with "reality-config", and probers of
// those ports who see only the cover site (nginx over TLS 1.3), reached
// through the tunnel.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/component/tls/reality.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "lib/crypto/x25519.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr const char* kShortId = "0123456789abcdef";
constexpr const char* kCoverBody = "cover site\n";

class RealityCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    const std::string home = executor::Home().path();
    if (!zarvo::testing::MakeTestCertificate(home, "localhost")) return;
    nginx_ = new Nginx();
    cover_ = zarvo::testing::FreeTcpPort();
    if (!nginx_->Start("  server {\n    listen 127.0.0.1:" + std::to_string(cover_) +
                       " ssl http2;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + home +
                       "/localhost.crt;\n    ssl_certificate_key " + home +
                       "/localhost.key;\n    location / { return 200 \"cover site\\n\"; }\n  }\n")) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    listener::ResetForTesting();
    priv_.fill(0x37);
  }
  void TearDown() override { sstest::Reset(); }

  std::string RealityConfig() const {
    return "reality-config: {dest: 127.0.0.1:" + std::to_string(cover_) +
           ", private-key: " + text::RawURLEncoding.EncodeToString(priv_) + ", short-id: [" + kShortId +
           "], server-names: [localhost], max-time-difference: 60000000}";
  }
  std::string RealityOpts() const {
    return "reality-opts: {public-key: " +
           text::RawURLEncoding.EncodeToString(crypto::X25519PublicKey(priv_)) + ", short-id: " + kShortId +
           "}";
  }
  // A prober of port: curl over HTTPS to the name the server accepts.
  static std::string Probe(int port) {
    auto r = pipeline::Shell("curl -sS -m 20 -k --resolve localhost:" + std::to_string(port) +
                             ":127.0.0.1 https://localhost:" + std::to_string(port) + "/ 2>&1");
    return r.out;
  }

  static inline Nginx* nginx_ = nullptr;
  static inline int cover_ = 0;
  crypto::X25519Key priv_{};
};

TEST_F(RealityCore, OurOutboundsToOurServers) {
  const struct {
    const char* type;
    std::string serverUsers, nodeAuth;
  } cases[] = {
      {"trojan", "users: [{username: u, password: pw}]", "password: pw, sni: localhost"},
      {"vmess", std::string("users: [{username: u, uuid: ") + kUser + "}]",
       std::string("uuid: ") + kUser + ", alterId: 0, cipher: auto, tls: true, servername: localhost"},
      {"vless", std::string("users: [{username: u, uuid: ") + kUser + "}]",
       std::string("uuid: ") + kUser + ", tls: true, servername: localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const int port = zarvo::testing::FreeTcpPort(), tcp = zarvo::testing::FreeTcpPort();
    const std::string listener = "  - {name: in-r, type: " + std::string(c.type) +
                                 ", listen: 127.0.0.1, port: " + std::to_string(port) + ", " + c.serverUsers +
                                 ", " + RealityConfig() + "}\n";
    const std::string node = "{name: S, type: " + std::string(c.type) +
                             ", server: 127.0.0.1, port: " + std::to_string(port) + ", " + c.nodeAuth +
                             ", client-fingerprint: chrome, " + RealityOpts() + "}";
    const std::string doc = "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n" + listener + "  - " +
                            sstest::TunnelLine("t-tcp", "tcp", tcp, nginx_->port) +
                            "\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(sstest::Apply(doc));
    auto r = pipeline::Curl({"http://127.0.0.1:" + std::to_string(tcp) + "/"});
    EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
    EXPECT_EQ(Probe(port), kCoverBody);
  }
}

// Our REALITY client, then an HTTP proxy request on the connection it gives.
net::Task<Result<std::string>> ThroughMixed(uint16_t port, tls::RealityConfig cfg, std::string request) {
  auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!tcp) co_return Fail(tcp.error());
  tls::ClientHelloID id{"Chrome", "133"};
  std::string name = "localhost";
  auto op = tls::GetRealityConn(async::Context::Background(), *tcp, name, cfg, id);
  auto c = co_await std::move(op);
  if (!c) co_return Fail(c.error());
  auto w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  if (!w) co_return Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  (*c)->Close();
  co_return got;
}

// Vision over REALITY: inner HTTPS (TLS 1.3, AES-128-GCM) to the cover
// nginx goes direct on both ends once the inner handshake is through.
TEST_F(RealityCore, VisionOverReality) {
  const int port = zarvo::testing::FreeTcpPort(), tcp = zarvo::testing::FreeTcpPort();
  const std::string user = std::string("{username: v, uuid: ") + kUser + ", flow: xtls-rprx-vision}";
  const std::string doc =
      "mode: rule\nlog-level: debug\nproxies:\n  - {name: S, type: vless, server: 127.0.0.1, port: " +
      std::to_string(port) + ", uuid: " + kUser +
      ", flow: xtls-rprx-vision, tls: true, servername: localhost, client-fingerprint: chrome, " +
      RealityOpts() +
      "}\nlisteners:\n  - {name: in-r, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
      ", users: [" + user + "], " + RealityConfig() + "}\n  - " +
      sstest::TunnelLine("t-tcp", "tcp", tcp, cover_) + "\nrules:\n  - MATCH,DIRECT\n";
  zarvo::testing::LogCapture log;
  ASSERT_TRUE(sstest::Apply(doc));
  auto r = pipeline::Curl(
      {"-k", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256", "https://127.0.0.1:" + std::to_string(tcp) + "/"});
  EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kCoverBody);
  EXPECT_TRUE(log.WaitForCount("XTLS Vision direct write start", 2));
  EXPECT_TRUE(log.WaitForCount("XTLS Vision direct read start", 2));
  EXPECT_EQ(log.Count("XTLS Vision direct write start"), 2u);
  EXPECT_EQ(log.Count("XTLS Vision direct read start"), 2u);
}

TEST_F(RealityCore, OurClientToMixedInbound) {
  const int port = zarvo::testing::FreeTcpPort();
  ASSERT_TRUE(
      sstest::Apply("mode: rule\nlisteners:\n  - {name: in-mixed, type: mixed, listen: 127.0.0.1, port: " +
                    std::to_string(port) + ", " + RealityConfig() + "}\nrules:\n  - MATCH,DIRECT\n"));
  tls::RealityConfig cfg;
  cfg.PublicKey = crypto::X25519PublicKey(priv_);
  cfg.ShortID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::string target = "127.0.0.1:" + std::to_string(nginx_->port);
  auto r = zarvo::testing::RunOn(zarvo::testing::TestRuntime().NextExecutor(),
                                 ThroughMixed(static_cast<uint16_t>(port), cfg,
                                              "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target +
                                                  "\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->starts_with("HTTP/1.1 200")) << *r;
  EXPECT_TRUE(r->ends_with(kBody)) << *r;
  EXPECT_EQ(Probe(port), kCoverBody);
}

}  // namespace
}  // namespace zarvo::coreadapter
