// The "vless" inbound end to end: v2ray's vless client (a socks inbound in
// front) through our server to nginx over tcp and ws, with and without TLS,
// and with v2ray's mux (command 3); v2ray's dokodemo-door (UDP) through our
// server to dnsmasq as plain VLESS UDP and in the mux; and our own "vless"
// outbound against our server behind tunnel listeners (TLS, ws, gRPC,
// XUDP, packet-addr).
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/text/encoding.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/listener/shell/tests/fixture.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/x25519.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;

constexpr const char* kServerUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// Our listeners, one per way in.
struct ServerPorts {
  int plain = 0, tls = 0, ws = 0, wss = 0, grpc = 0;
};

std::string ServerListeners(const ServerPorts& p, const std::string& certs) {
  const std::string users = ", users: [{username: u, uuid: " + std::string(kServerUser) + "}]";
  const std::string tls =
      ", certificate: " + certs + "/localhost.crt, private-key: " + certs + "/localhost.key";
  auto line = [&](const char* name, int port, const std::string& rest) {
    return "  - {name: " + std::string(name) +
           ", type: vless, listen: 127.0.0.1, port: " + std::to_string(port) + users + rest + "}\n";
  };
  return line("in-plain", p.plain, ", allow-insecure: true") + line("in-tls", p.tls, tls) +
         line("in-ws", p.ws, ", allow-insecure: true, ws-path: /ws") +
         line("in-wss", p.wss, tls + ", ws-path: /ws") +
         line("in-grpc", p.grpc, tls + ", grpc-service-name: g");
}

class VlessServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    nginx_ = new Nginx();
    if (!nginx_->Start()) {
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
    // Certificate paths must lie under the home folder.
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(executor::Home().path(), "localhost"));
    listener::ResetForTesting();
    for (int* p : {&ports_.plain, &ports_.tls, &ports_.ws, &ports_.wss, &ports_.grpc})
      *p = zarvo::testing::FreeTcpPort();
  }
  void TearDown() override { sstest::Reset(); }

  // The profile: our listeners, the node S against one of them and
  // whatever tunnel listeners take S; everything else goes direct.
  ::testing::AssertionResult Apply(const std::string& node, const std::string& tunnels,
                                   const std::string& extraListeners = "") {
    std::string doc = "mode: rule\nlog-level: debug\n";
    if (!node.empty()) doc += "proxies:\n  - " + node + "\n";
    doc += "listeners:\n" + ServerListeners(ports_, executor::Home().path()) + extraListeners + tunnels +
           "rules:\n  - MATCH,DIRECT\n";
    return sstest::Apply(doc);
  }

  static inline Nginx* nginx_ = nullptr;
  ServerPorts ports_;
};

std::string V2rayVlessClient(uint16_t in, const std::string& inbound, int server, const std::string& stream,
                             bool mux) {
  return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(in) + ", " + inbound +
         R"(}], "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(server) + R"(, "users": [{"id": ")" + kServerUser +
         R"(", "encryption": "none"}]}]}, "streamSettings": )" + stream + R"(, "mux": {"enabled": )" +
         (mux ? "true" : "false") + "}}]}";
}

const std::string kV2rayTLS =
    R"("security": "tls", "tlsSettings": {"serverName": "localhost", "allowInsecure": true})";

TEST_F(VlessServer, V2rayClientsToNginx) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ASSERT_TRUE(Apply("", ""));
  const struct {
    const char* name;
    int port;
    std::string stream;
    bool mux;
  } cases[] = {
      {"tcp", ports_.plain, R"({"network": "tcp"})", false},
      {"tcp, mux (command 3)", ports_.plain, R"({"network": "tcp"})", true},
      {"tcp tls", ports_.tls, R"({"network": "tcp", )" + kV2rayTLS + "}", false},
      {"ws", ports_.ws, R"({"network": "ws", "wsSettings": {"path": "/ws"}})", false},
      {"ws tls, mux", ports_.wss, R"({"network": "ws", "wsSettings": {"path": "/ws"}, )" + kV2rayTLS + "}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo::testing::TempDir dir;
    uint16_t socks = 0;
    auto v = zarvo::testing::StartV2ray(
        dir.path(), false,
        [&](uint16_t p) {
          return V2rayVlessClient(p, R"("protocol": "socks", "settings": {})", c.port, c.stream, c.mux);
        },
        &socks);
    ASSERT_TRUE(v);
    auto r = pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(socks), nginx_->Url()});
    EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
  }
}

TEST_F(VlessServer, V2rayUdpToDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  zarvo::testing::TempDir logs;
  uint16_t dns = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  ASSERT_TRUE(Apply("", ""));
  for (bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "mux" : "plain udp");
    zarvo::testing::TempDir dir;
    uint16_t door = 0;
    auto v = zarvo::testing::StartV2ray(
        dir.path(), true,
        [&](uint16_t p) {
          return V2rayVlessClient(
              p,
              R"("protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
                  std::to_string(dns) + R"(, "network": "udp"})",
              ports_.plain, R"({"network": "tcp"})", mux);
        },
        &door);
    ASSERT_TRUE(v);
    auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(door) +
                                           " +time=5 +tries=3 +short zarvo.test A");
    EXPECT_EQ(out, "192.0.2.44\n");
  }
}

// Our outbound against our server: curl through a TCP tunnel listener that
// takes the node to nginx, dig through a UDP one to dnsmasq.
TEST_F(VlessServer, OursToOurs) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  zarvo::testing::TempDir logs;
  uint16_t dns = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  const std::string tls = ", tls: true, servername: localhost, skip-cert-verify: true";
  const struct {
    const char* name;
    int port;
    std::string transport;
  } cases[] = {
      {"tcp, allow-insecure", ports_.plain, ""},
      {"tcp, packet-addr", ports_.plain, ", packet-addr: true"},
      {"tcp tls, fingerprinted", ports_.tls, tls + ", client-fingerprint: chrome"},
      {"ws", ports_.ws, ", network: ws, ws-opts: {path: /ws}"},
      {"ws tls", ports_.wss, tls + ", network: ws, ws-opts: {path: /ws}"},
      {"grpc", ports_.grpc, tls + ", network: grpc, grpc-opts: {grpc-service-name: g}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
    const std::string node = "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(c.port) +
                             ", uuid: " + kServerUser + ", udp: true" + c.transport + "}";
    ASSERT_TRUE(Apply(node, "  - " + sstest::TunnelLine("t-tcp", "tcp", tcp, nginx_->port) + "\n  - " +
                                sstest::TunnelLine("t-udp", "udp", udp, dns) + "\n"));
    auto r = pipeline::Curl({"http://127.0.0.1:" + std::to_string(tcp) + "/"});
    EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
    auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(udp) +
                                           " +time=5 +tries=3 +short zarvo.test A");
    EXPECT_EQ(out, "192.0.2.44\n");
  }
}

// The big page of an nginx test server: kBigPage bytes, and the location
// that serves it.
constexpr size_t kBigPage = 4 << 20;
std::string BigLocation(const Nginx& n) {
  std::ofstream(n.dir.File("big"), std::ios::binary) << std::string(kBigPage, 'z');
  return "    location /big { alias " + n.dir.File("big") + "; }\n";
}

// The big page through a Vision flow that goes direct, fetched with curl's
// TLS options: a flow lives on one loop, so once a copy that reads Vision
// sees it read direct, it joins the raw socket to the plain one in the
// kernel, the client's copy towards curl at the download's first raw bytes;
// the server's copy from nginx, which writes into Vision, goes past it
// after the write that switched. Only what each read before going past
// Vision (a block at most) is not spliced. (The server's copy towards nginx
// goes past Vision at the next upload bytes, curl's closing alert, which
// may come after curl has gone.) With spliced false a layer beneath Vision
// (the encryption's header masking) sees every byte, so nothing is
// spliced.
// Waits until no flow to the port is open: what a flow logs as it ends
// then belongs to the row that made it.
bool NoFlowTo(int port) {
  return zarvo::testing::WaitUntil([&] {
    bool open = false;
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
      open = t->Info()->Metadata->DstPort == port;
      return !open;
    });
    return !open;
  });
}

void ExpectDirectDownload(std::vector<std::string> tlsOptions, int port, bool spliced) {
  const uint64_t copies = net::detail::SpliceCopyCount(), bytes = net::detail::SpliceMoves().bytes;
  tlsOptions.insert(tlsOptions.end(), {"-o", "/dev/null", "-w", "%{size_download}",
                                       "https://127.0.0.1:" + std::to_string(port) + "/big"});
  auto got = pipeline::Curl(tlsOptions);
  EXPECT_EQ(got.exit == 0 ? got.out : "curl exit " + std::to_string(got.exit), std::to_string(kBigPage));
  if (!spliced) {
    EXPECT_EQ(net::detail::SpliceCopyCount(), copies);
    return;
  }
  EXPECT_GE(net::detail::SpliceCopyCount() - copies, 2u);
  EXPECT_GE(net::detail::SpliceMoves().bytes - bytes, 2 * (kBigPage - (1u << 20)));
}

// Vision between our outbound and our server, over both outer TLS stacks,
// with inner HTTPS to nginx: TLS 1.3 with AES-128-GCM goes direct (command
// 2) in both directions, TLS_AES_128_CCM_8_SHA256 ends the padding with
// command 1, inner TLS 1.2 and plain HTTP stay inside the outer TLS. Once
// direct, a 4 MiB download leaves the Vision and outer TLS layers and is
// spliced socket to socket.
TEST_F(VlessServer, VisionOursToOurs) {
  const std::string home = executor::Home().path();
  const int https = zarvo::testing::FreeTcpPort(), ccm8 = zarvo::testing::FreeTcpPort();
  Nginx tlsNginx;
  const std::string cert = "    ssl_certificate " + home + "/localhost.crt;\n    ssl_certificate_key " +
                           home + "/localhost.key;\n    location / { return 200 \"zarvo inbound\\n\"; }\n" +
                           BigLocation(tlsNginx);
  ASSERT_TRUE(tlsNginx.Start("  server {\n    listen 127.0.0.1:" + std::to_string(https) +
                             " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n" + cert +
                             "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(ccm8) +
                             " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_conf_command Ciphersuites "
                             "TLS_AES_128_CCM_8_SHA256;\n" +
                             cert + "  }\n"));
  const int vision = zarvo::testing::FreeTcpPort();
  const std::string visionListener =
      "  - {name: in-vision, type: vless, listen: 127.0.0.1, port: " + std::to_string(vision) +
      ", users: [{username: v, uuid: " + kServerUser + ", flow: xtls-rprx-vision}], certificate: " + home +
      "/localhost.crt, private-key: " + home + "/localhost.key}\n";
  const struct {
    const char* name;
    int target;
    std::vector<std::string> curl;
    bool direct;
  } inner[] = {
      {"tls 1.3, aes-128-gcm: direct",
       https,
       {"-k", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256", "https://127.0.0.1:%d/"},
       true},
      {"tls 1.3, ccm_8: padding ends",
       ccm8,
       {"-k", "--tls13-ciphers", "TLS_AES_128_CCM_8_SHA256", "https://127.0.0.1:%d/"},
       false},
      {"tls 1.2", https, {"-k", "--tls-max", "1.2", "https://127.0.0.1:%d/"}, false},
      {"plain http", tlsNginx.port, {"http://127.0.0.1:%d/"}, false},
  };
  for (const char* fingerprint : {"", ", client-fingerprint: chrome"}) {
    for (const auto& c : inner) {
      SCOPED_TRACE(std::string(c.name) + fingerprint);
      const int tcp = zarvo::testing::FreeTcpPort();
      const std::string node =
          "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(vision) +
          ", uuid: " + kServerUser +
          ", flow: xtls-rprx-vision, tls: true, servername: localhost, skip-cert-verify: true" + fingerprint +
          "}";
      zarvo::testing::LogCapture log;
      ASSERT_TRUE(
          Apply(node, "  - " + sstest::TunnelLine("t-tcp", "tcp", tcp, c.target) + "\n", visionListener));
      const uint64_t splicedBefore = net::detail::SpliceCopyCount();
      std::vector<std::string> args = c.curl;
      args.back() = "https://127.0.0.1:" + std::to_string(tcp) + "/";
      if (c.target == tlsNginx.port) args.back() = "http://127.0.0.1:" + std::to_string(tcp) + "/";
      auto r = pipeline::Curl(args);
      EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
      // Both ends write and read direct, or neither does.
      if (c.direct) {
        EXPECT_TRUE(log.WaitForCount("XTLS Vision direct write start", 2));
        EXPECT_TRUE(log.WaitForCount("XTLS Vision direct read start", 2));
      }
      EXPECT_EQ(log.Count("XTLS Vision direct write start"), c.direct ? 2u : 0u);
      EXPECT_EQ(log.Count("XTLS Vision direct read start"), c.direct ? 2u : 0u);
      if (c.direct) {
        EXPECT_TRUE(log.Has("XTLS Vision found TLS 1.3, packetLength="));
      }
      // Without direct copying the raw sockets stay hidden, so nothing is
      // spliced.
      if (!c.direct) {
        EXPECT_EQ(net::detail::SpliceCopyCount(), splicedBefore);
        continue;
      }
      ExpectDirectDownload(std::vector<std::string>(c.curl.begin(), c.curl.end() - 1), tcp, true);
      EXPECT_TRUE(log.WaitForCount("XTLS Vision direct read start", 4));
      // The next row counts once this row's flows (both going to nginx's
      // HTTPS port) have ended.
      EXPECT_TRUE(NoFlowTo(https));
    }
  }
}

// The encryption layer between our outbound and our server, without TLS:
// every mode, 1-RTT and 0-RTT (the second flow of a node reuses the
// ticket), one relay and two (X25519 then ML-KEM-768), and Vision over it
// with inner HTTPS going direct (and spliced, but under "random", whose
// masking sees every record).
TEST_F(VlessServer, EncryptionOursToOurs) {
  const std::string home = executor::Home().path();
  std::array<uint8_t, 32> priv{};
  priv.fill(0x42);
  const std::vector<uint8_t> seed(64, 0x24);
  auto dk = crypto::MlKem768DecapsulationKey::FromSeed(seed);
  ASSERT_TRUE(dk);
  const std::string xs = text::RawURLEncoding.EncodeToString(priv),
                    xc = text::RawURLEncoding.EncodeToString(crypto::X25519PublicKey(priv)),
                    ms = text::RawURLEncoding.EncodeToString(seed),
                    mc = text::RawURLEncoding.EncodeToString(dk->EncapsulationKey().Bytes());
  const int https = zarvo::testing::FreeTcpPort();
  Nginx tlsNginx;
  ASSERT_TRUE(tlsNginx.Start("  server {\n    listen 127.0.0.1:" + std::to_string(https) +
                             " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + home +
                             "/localhost.crt;\n    ssl_certificate_key " + home +
                             "/localhost.key;\n    location / { return 200 \"zarvo inbound\\n\"; }\n" +
                             BigLocation(tlsNginx) + "  }\n"));
  const struct {
    const char* name;
    std::string mode, rtt, serverKeys, clientKeys;
    bool vision;
  } cases[] = {
      {"native 1rtt", "native", "1rtt", xs, xc, false},
      {"xorpub 0rtt, two relays", "xorpub", "0rtt", xs + "." + ms, xc + "." + mc, false},
      {"random 0rtt", "random", "0rtt", ms, mc, false},
      {"random 0rtt, vision", "random", "0rtt", xs, xc, true},
      {"native 1rtt, vision", "native", "1rtt", xs + "." + ms, xc + "." + mc, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = zarvo::testing::FreeTcpPort(), tcp = zarvo::testing::FreeTcpPort();
    const std::string flow = c.vision ? ", flow: xtls-rprx-vision" : "";
    const std::string listener =
        "  - {name: in-enc, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
        ", users: [{uuid: " + kServerUser + flow + "}], decryption: mlkem768x25519plus." + c.mode + ".600s." +
        c.serverKeys + "}\n";
    const std::string node = "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(port) +
                             ", uuid: " + kServerUser + flow + ", encryption: mlkem768x25519plus." + c.mode +
                             "." + c.rtt + "." + c.clientKeys + "}";
    zarvo::testing::LogCapture log;
    ASSERT_TRUE(
        Apply(node, "  - " + sstest::TunnelLine("t-tcp", "tcp", tcp, c.vision ? https : tlsNginx.port) + "\n",
              listener));
    const std::string url =
        (c.vision ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(tcp) + "/";
    for (int round = 0; round < 2; ++round) {
      auto r = pipeline::Curl({"-k", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256", url});
      EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody) << "round " << round;
    }
    if (c.vision) {
      EXPECT_TRUE(log.WaitForCount("XTLS Vision direct write start", 4));
      EXPECT_EQ(log.Count("XTLS Vision direct write start"), 4u) << log.All();
      // "random" masks the header of every record beneath Vision too.
      ExpectDirectDownload({"-k", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256"}, tcp, c.mode != "random");
      // A late line of this row's download would count in the next row.
      EXPECT_TRUE(NoFlowTo(https));
    }
  }
}

}  // namespace
}  // namespace zarvo::coreadapter
