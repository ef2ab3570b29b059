// "ss" behind kcptun, end to end with Debian's kcptun programs:
// - Path 1: the core started with a node that uses `plugin: kcptun`, curl
//   through the mixed port, kcptun-server in front of ss-server, nginx
//   behind, over the peers' crypts, with and without compression, smux 1
//   and 2, three sessions;
// - Path 2: ss-local through kcptun-client to our shadowsocks listener with
//   `kcp-tun`, which sends what it decodes DIRECT to nginx;
// - Path 4: dig through a UDP tunnel listener whose flows take the kcptun
//   node (UDP over TCP) to our listener, then to dnsmasq.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/coro.h"
#include "tests/support/kcptun_peer.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

// Both ends of each tunnel are built from these three constants, as program arguments for the
// peers and as YAML for our side. The key contains spaces and goes into the YAML through Quote,
// while the password and method are inserted bare, so they must stay plain YAML scalars.
constexpr const char* kPassword = "zarvo-kcptun-test";
constexpr const char* kMethod = "aes-256-gcm";
constexpr const char* kKey = "kcptun test key";

using KcptunPeers = sstest::NginxPeers;

// The two ends of a tunnel must agree on these settings, so each test hands one Variant to both
// the client's and the server's builder.
struct Variant {
  std::string crypt;
  bool nocomp;
  int smuxver;
};

// Compression off is a bare flag here, added only when nocomp is set, whereas the YAML builders
// always spell out true or false.
std::vector<std::string> PeerArgs(const Variant& v) {
  std::vector<std::string> a{"--crypt", v.crypt, "--key", kKey, "--smuxver", std::to_string(v.smuxver),
                             "--quiet"};
  if (v.nocomp) a.push_back("--nocomp");
  return a;
}

// The connection count appears only on the node's side; neither PeerArgs nor KcpListener carries
// it.
std::string KcpOpts(const Variant& v, int conn) {
  return "{key: " + sstest::Quote(kKey) + ", crypt: " + v.crypt + ", smuxver: " + std::to_string(v.smuxver) +
         ", nocomp: " + (v.nocomp ? "true" : "false") + ", conn: " + std::to_string(conn) + "}";
}

// The port is where the KCP server end listens: kcptun-server's port in the outbound test, our own
// listener's in the UDP test.
std::string KcpNode(uint16_t port, const Variant& v, int conn) {
  return "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", password: " + kPassword +
         ", cipher: " + kMethod + ", udp: true, plugin: kcptun, plugin-opts: " + KcpOpts(v, conn) + "}";
}

// These options are written out separately from KcpOpts, so a setting both ends must share has to
// be added in both places.
std::string KcpListener(uint16_t port, const Variant& v) {
  return "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: " + kMethod + ", password: " + kPassword +
         ", kcp-tun: {enable: true, key: " + sstest::Quote(kKey) + ", crypt: " + v.crypt +
         ", smuxver: " + std::to_string(v.smuxver) + ", nocomp: " + (v.nocomp ? "true" : "false") + "}}";
}

class KcptunOutbound : public KcptunPeers {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    // The core's DNS listener is moved to a free loopback port before any test starts the core.
    const int dns = zarvo::testing::FreeTcpUdpPort();
    sstest::CoreOk(engine_, "settings.set",
                   "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  }
  // The result is ignored because a finished round has already stopped the core; this call matters
  // when an ASSERT leaves a round early.
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(KcptunOutbound, ThroughKcptunServer) {
  RequirePeers({"ss-server", "kcptun-server"});
  // Each crypt runs once with alternating compression and smux version, so all four combinations
  // occur in 11 rounds instead of the 44 of a full cross.
  const Variant variants[] = {
      {"aes", false, 1},      {"aes-128", true, 2}, {"aes-192", false, 2}, {"salsa20", true, 1},
      {"blowfish", false, 2}, {"twofish", true, 1}, {"cast5", false, 1},   {"3des", true, 2},
      {"tea", false, 1},      {"xtea", true, 2},    {"none", false, 2},
  };
  zarvo::testing::TempDir logs;
  uint16_t ss = 0;
  auto server = zarvo::testing::StartSsServer({kMethod, kPassword, false, {}, logs.File("ss.log")}, &ss);
  ASSERT_TRUE(server);
  for (const auto& v : variants) {
    SCOPED_TRACE(v.crypt);
    uint16_t kcp = 0;
    // Only the kcptun front changes per round, while one ss-server serves them all. The start
    // fills kcp, so the node line can be built only afterwards.
    auto front = zarvo::testing::StartKcptunServer(ss, PeerArgs(v), &kcp, logs.File("kcptun.log"));
    ASSERT_TRUE(front);
    ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, KcpNode(kcp, v, 3)));
    ExpectPages(static_cast<int>(mixed_));
    sstest::CoreOk(engine_, "core.stop", "{}");
  }
}

class KcptunInbound : public KcptunPeers {
 protected:
  // Static suite hooks are hidden, not overridden, so the base's must be called explicitly or its
  // peers would not be set up.
  static void SetUpTestSuite() {
    KcptunPeers::SetUpTestSuite();
    executor::Home();
    listener::ResetForTesting();
  }
  static void TearDownTestSuite() {
    sstest::Reset();
    KcptunPeers::TearDownTestSuite();
  }
};

TEST_F(KcptunInbound, SsLocalThroughKcptunClientToOurListener) {
  RequirePeers({"ss-local", "kcptun-client"});
  for (const Variant& v :
       {Variant{"aes", false, 1}, Variant{"salsa20", true, 2}, Variant{"none", false, 2}}) {
    SCOPED_TRACE(v.crypt);
    const uint16_t port = zarvo::testing::FreeTcpUdpPort();
    ASSERT_TRUE(sstest::Apply("mode: rule\nlisteners:\n  - " + KcpListener(port, v) +
                              "\nrules:\n  - MATCH,DIRECT\n"));
    zarvo::testing::TempDir logs;
    uint16_t kcp = 0, local = 0;
    // The chain starts from the far end, since each program needs the next one's port: curl enters
    // at local, ss-local sends to kcp, and kcptun-client sends to port.
    auto client = zarvo::testing::StartKcptunClient(port, PeerArgs(v), &kcp, logs.File("kcptun.log"));
    ASSERT_TRUE(client);
    auto ss = zarvo::testing::StartSsLocal({kMethod, kPassword, false, {}, logs.File("ss.log")}, kcp, &local);
    ASSERT_TRUE(ss);
    ExpectPages(local);
  }
}

// UDP over TCP inside a kcptun stream, ours to ours.
TEST(KcptunUdp, DigThroughATunnelOverKcptunToOurListener) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.45", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  const Variant v{"aes-128", false, 2};
  const uint16_t port = zarvo::testing::FreeTcpUdpPort();
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  // One profile holds both ends: dig enters listener t, node S carries the query to ss-in on port,
  // and the DIRECT rule takes it to dnsmasq.
  const std::string doc = "mode: rule\nproxies:\n  - " + KcpNode(port, v, 1) + "\nlisteners:\n  - " +
                          KcpListener(port, v) + "\n  - " + sstest::TunnelLine("t", "udp", tunnel, dns) +
                          "\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(sstest::Apply(doc));
  // EXPECT rather than ASSERT, so the reset below still runs when the answer is wrong.
  EXPECT_EQ(sstest::Dig(tunnel, "zarvo.test"), "192.0.2.45\n");
  sstest::Reset();
}

}  // namespace
}  // namespace zarvo::coreadapter
