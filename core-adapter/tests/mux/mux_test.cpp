// Nodes with an enabled `smux` map end to end: the core started by
// core.start carries its flows as multiplexed streams to our protocol server
// with `mux-option` (shadowsocks, and a row each through VMess, VLESS and
// Trojan), the `listeners:` entry of a second core process, which sends
// what it decodes DIRECT. curl fetches a 4 MiB file from nginx
// through the first core's mixed port (sha256 compared), dig asks dnsmasq
// through a `tunnels:` UDP forward naming the node, per protocol and
// padding; with `statistic` the carrier is listed among the connections;
// parallel flows share few carriers; Brutal fails on this kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;
using namespace std::chrono_literals;

constexpr const char* kMethod = "aes-256-gcm";
constexpr const char* kPassword = "mux-e2e-pw";
constexpr const char* kUuid = "6f1d2c3b-4a59-4e87-9c6d-5b4a39281706";

struct Row {
  std::string name;
  std::string smux;         // the node's `smux` map
  std::string muxOption;    // the server's `mux-option` map
  std::string type = "ss";  // the node's and the server's protocol
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::vector<Row> Rows() {
  return {
      {"smux", "{enabled: true, protocol: smux}", "{}"},
      {"yamux_padded", "{enabled: true, protocol: yamux, padding: true}", "{padding: true}"},
      {"h2mux", "{enabled: true, protocol: h2mux}", "{}"},
      {"default_only_tcp_statistic", "{enabled: true, only-tcp: true, statistic: true}", "{}"},
      {"vmess_smux", "{enabled: true, protocol: smux}", "{}", "vmess"},
      {"vless_yamux_padded", "{enabled: true, protocol: yamux, padding: true}", "{padding: true}", "vless"},
      {"trojan_h2mux", "{enabled: true, protocol: h2mux}", "{}", "trojan"},
  };
}

// The Trojan server's certificate and key (localhost) as PEM texts: the
// server process only reads files under its own home.
std::string Pem(const char* file) {
  static zarvo::testing::TempDir* dir = [] {
    auto* d = new zarvo::testing::TempDir();
    zarvo::testing::MakeTestCertificate(d->path(), "localhost");
    return d;
  }();
  std::stringstream text;
  text << std::ifstream(dir->File(file)).rdbuf();
  return Quote(text.str());
}

std::string NodeLine(uint16_t port, const std::string& smux, const std::string& type = "ss") {
  std::string auth;
  if (type == "ss") auth = ", cipher: " + std::string(kMethod) + ", password: " + Quote(kPassword);
  if (type == "vmess") auth = ", uuid: " + std::string(kUuid) + ", alterId: 0, cipher: auto";
  if (type == "vless") auth = ", uuid: " + std::string(kUuid);
  if (type == "trojan") auth = ", password: " + Quote(kPassword) + ", sni: localhost, skip-cert-verify: true";
  return "{name: S, type: " + type + ", server: 127.0.0.1, port: " + std::to_string(port) + auth +
         ", udp: true, smux: " + smux + "}";
}

std::string ListenerLine(uint16_t port, const std::string& muxOption, const std::string& type = "ss") {
  std::string rest;
  if (type == "ss") rest = "shadowsocks, cipher: " + std::string(kMethod) + ", password: " + Quote(kPassword);
  if (type == "vmess") rest = "vmess, users: [{username: m, uuid: " + std::string(kUuid) + ", alterId: 0}]";
  if (type == "vless")
    rest = "vless, users: [{username: m, uuid: " + std::string(kUuid) + "}], allow-insecure: true";
  if (type == "trojan")
    rest = "trojan, users: [{username: m, password: " + Quote(kPassword) +
           "}], certificate: " + Pem("localhost.crt") + ", private-key: " + Pem("localhost.key");
  return "{name: mux-in, type: " + rest + ", listen: 127.0.0.1, port: " + std::to_string(port) +
         ", udp: true, mux-option: " + muxOption + "}";
}

std::string Sh(const std::string& cmd) { return zarvo::testing::ShellOutput(cmd); }

// The second process: this test binary again, running only
// MuxServerProcess.DISABLED_Serve on our shadowsocks server.
class ServerProcess : public ListenerProcess {
 public:
  ServerProcess(const std::string& listener, uint16_t port)
      : ListenerProcess(listener, port, "MuxServerProcess.DISABLED_Serve", kProfileEnv) {}
  static constexpr const char* kProfileEnv = "ZARVO_MUX_SERVER_PROFILE";
};

TEST(MuxServerProcess, DISABLED_Serve) { ServeProfileFromEnv(ServerProcess::kProfileEnv); }

// Connections from this host to port that are established now.
int Established(uint16_t port) {
  const std::string out = Sh("ss -tnH state established '( dport = :" + std::to_string(port) + " )' | wc -l");
  return std::atoi(out.c_str());
}

class MuxCores : public PeersSuite<Row> {
 protected:
  static void SetUpTestSuite() {
    PeersSuite<Row>::SetUpTestSuite();
    if (!nginx_) return;
    std::string big(4 << 20, 0);
    uint32_t x = 4242;
    for (auto& c : big) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(nginx_->dir.File("big"), std::ios::binary) << big;
    *big_ = std::move(big);
    bigSha_ = Sh("sha256sum < " + nginx_->dir.File("big") + " | cut -d' ' -f1");
  }
  void SetUp() override {
    for (const char* p : {"nginx", "dnsmasq", "dig", "curl", "sha256sum", "ss"}) ZARVO_REQUIRE_PROGRAM(p);
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
  }

  bool StartClient(const std::string& node, int64_t mixed) {
    const std::string profile = "proxies:\n  - " + node + "\nrules:\n  - MATCH,S\n";
    value::Value s = CoreOk(engine_, "core.start",
                            "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed) + "}");
    return s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running";
  }

  std::string DigThrough(const std::string& node) {
    const int udp = zarvo::testing::FreeTcpUdpPort();
    const std::string doc = "mode: rule\nproxies:\n  - " + node +
                            "\ntunnels:\n  - {network: [udp], address: 127.0.0.1:" + std::to_string(udp) +
                            ", target: 127.0.0.1:" + std::to_string(dns_) +
                            ", proxy: S}\nrules:\n  - MATCH,DIRECT\n";
    if (!Apply(doc)) return "apply failed";
    std::string out = Dig(udp, "zarvo.test");
    Reset();
    return out;
  }

  std::string Fetch(int64_t mixed, const std::string& path) {
    return "curl -sS -m 60 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " +
           nginx_->Url("127.0.0.1", path);
  }
  std::string FetchSha(int64_t mixed) { return Sh(Fetch(mixed, "/big") + " | sha256sum | cut -d' ' -f1"); }

  zarvo::testing::TempDir dir_;
  Engine engine_;
  static inline std::string bigSha_;
};

class MuxRows : public MuxCores {};

TEST_P(MuxRows, CurlToNginxAndDigToDnsmasq) {
  const Row& r = GetParam();
  const uint16_t port = zarvo::testing::FreeTcpUdpPort();
  ServerProcess server(ListenerLine(port, r.muxOption, r.type), port);
  ASSERT_TRUE(server.started()) << server.log();
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  const std::string node = NodeLine(port, r.smux, r.type);
  ASSERT_TRUE(StartClient(node, mixed));
  EXPECT_EQ(FetchSha(mixed), bigSha_) << server.log();
  // The session stays for the next flows: one carrier.
  EXPECT_EQ(FetchSha(mixed), bigSha_);
  EXPECT_EQ(Established(port), 1);
  // With `statistic` the open carrier is in the connection list, an inner
  // flow to the multiplex sentinel; without it, it is not.
  const bool listed = r.smux.find("statistic: true") != std::string::npos;
  value::Value carriers = CoreOk(engine_, "core.connectionPage",
                                 R"({"tab":"active","sort":"time","search":"sp.mux.sing-box.arpa:444"})");
  EXPECT_EQ(carriers["matched"].AsInt(), listed ? 1 : 0) << value::ToJSON(carriers).value_or("");
  CoreOk(engine_, "core.stop", "{}");
  EXPECT_EQ(DigThrough(node), "192.0.2.44\n") << server.log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxRows, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

// Sixteen flows at once: at most two carriers (a new one only once a
// session holds 8 streams), all pages intact.
TEST_F(MuxCores, ParallelFlowsShareFewCarriers) {
  const uint16_t port = zarvo::testing::FreeTcpUdpPort();
  ServerProcess server(ListenerLine(port, "{}"), port);
  ASSERT_TRUE(server.started()) << server.log();
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartClient(NodeLine(port, "{enabled: true, protocol: yamux}"), mixed));
  std::string cmd = "(";
  for (int i = 0; i < 16; ++i) cmd += Fetch(mixed, "/") + " & ";
  const std::string all = Sh(cmd + "wait)");
  std::string want;
  for (int i = 0; i < 16; ++i) want += listenertest::kBody;
  EXPECT_EQ(all, want);
  const int carriers = Established(port);
  EXPECT_GE(carriers, 1);
  EXPECT_LE(carriers, 2);
  CoreOk(engine_, "core.stop", "{}");
}

// Brutal asks the kernel for its congestion control, which this kernel
// lacks: no page comes, and the server delivered nothing.
TEST_F(MuxCores, BrutalFailsWithoutTheKernelModule) {
  if (Sh("cat /proc/sys/net/ipv4/tcp_available_congestion_control").find("brutal") != std::string::npos)
    GTEST_SKIP() << "this kernel has the brutal congestion control";
  const uint16_t port = zarvo::testing::FreeTcpUdpPort();
  ServerProcess server(ListenerLine(port, "{brutal: {enabled: true, up: 100, down: 100}}"), port);
  ASSERT_TRUE(server.started()) << server.log();
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartClient(
      NodeLine(port, "{enabled: true, protocol: smux, brutal-opts: {enabled: true, up: 50, down: 50}}"),
      mixed));
  auto r = pipeline::Shell(Fetch(mixed, "/") + " 2>&1");
  EXPECT_NE(r.exit, 0) << r.out;
  EXPECT_EQ(r.out.find(listenertest::kBody), std::string::npos);
  CoreOk(engine_, "core.stop", "{}");
}

}  // namespace
}  // namespace zarvo::coreadapter
