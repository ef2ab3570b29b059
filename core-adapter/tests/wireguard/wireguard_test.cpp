// The "wireguard" outbound end to end against wireguard-go: the binary
// enters a network namespace of its own as it loads (as root), where a
// wireguard-go TUN holds the tunnel's far end (10.77.0.1/24, fd77::1/64)
// with nginx and dnsmasq bound there. curl goes through the core's mixed
// port, dig through a UDP tunnel listener whose target lies in the tunnel.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/text/encoding.h"
#include "lib/crypto/x25519.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

const bool kInOwnNamespace = ::unshare(CLONE_NEWNET) == 0;

using Key = std::array<uint8_t, 32>;

Key KeyOf(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}
std::string B64(const Key& k) { return text::StdEncoding.EncodeToString(std::span<const uint8_t>(k)); }
std::string Pub(const Key& k) {
  auto p = crypto::X25519PublicKey(k);
  return text::StdEncoding.EncodeToString(std::span<const uint8_t>(p));
}

const Key kServerKey = KeyOf(70), kClientKey = KeyOf(71), kPsk = KeyOf(72), kSecondKey = KeyOf(73);

// wireguard-go with a TUN named after this process (the UAPI socket folder
// is shared by every namespace), configured with `wg set`: the first
// server's tunnel end is 10.77.0.1/24 and fd77::1/64 (our end 10.77.0.2
// and fd77::2); the second one's fd78::1/64 only, for our fd79::2 (routed
// there), so that the two peers' allowed IPs are disjoint.
class WgServer {
 public:
  explicit WgServer(bool second = false) : second_(second) {
    if (second) name_ += "b";
  }
  const Key& key() const { return second_ ? kSecondKey : kServerKey; }
  bool Start(const std::string& dir) {
    dir_ = dir;
    ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
    auto p = zarvo::testing::Peer::Start({"wireguard-go", "-f", name_}, dir + "/" + name_ + ".log");
    if (!p) return false;
    proc_.emplace(std::move(*p));
    // wireguard-go tells nothing when it is ready: its interface and control
    // socket appearing are the sign.
    if (!zarvo::testing::WaitUntil([&] {
          return ::if_nametoindex(name_.c_str()) != 0 &&
                 ::access(("/var/run/wireguard/" + name_ + ".sock").c_str(), F_OK) == 0;
        }))
      return false;
    const std::string f = dir + "/" + name_;
    std::ofstream(f + ".key") << B64(key()) << "\n";
    std::ofstream(f + ".psk") << B64(kPsk) << "\n";
    const std::string set =
        "wg set " + name_ + " private-key " + f + ".key" +
        (port_ ? " listen-port " + std::to_string(port_) : std::string(" listen-port 0")) + " peer " +
        Pub(kClientKey) + " preshared-key " + f + ".psk allowed-ips " +
        (second_ ? "fd79::2/128" : "10.77.0.2/32,fd77::2/128");
    if (std::system(set.c_str()) != 0) return false;
    const std::string addrs = second_ ? "ip addr add fd78::1/64 dev " + name_ + " nodad"
                                      : "ip addr add 10.77.0.1/24 dev " + name_ +
                                            " && ip addr add fd77::1/64 dev " + name_ + " nodad";
    if (std::system((addrs + " && ip link set " + name_ + " mtu 1420 up").c_str()) != 0) return false;
    if (second_ && std::system(("ip route add fd79::2/128 dev " + name_).c_str()) != 0) return false;
    port_ = static_cast<uint16_t>(
        std::atoi(zarvo::testing::ShellOutput("wg show " + name_ + " listen-port").c_str()));
    return port_ != 0;
  }
  void Stop() {
    proc_.reset();
    // The interface goes with the process; wait for it so a restart can
    // take the name again.
    (void)zarvo::testing::WaitUntil([&] { return ::if_nametoindex(name_.c_str()) == 0; });
  }
  uint16_t port() const { return port_; }
  int Handshakes() const {
    const std::string out = zarvo::testing::ShellOutput("wg show " + name_ + " latest-handshakes");
    auto at = out.find('\t');
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 1) != 0;
  }
  // Bytes the server sent to our peer: what crossed the tunnel.
  uint64_t Sent() const {
    const std::string out = zarvo::testing::ShellOutput("wg show " + name_ + " transfer");
    auto at = out.rfind('\t');
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 1, nullptr, 10);
  }
  std::string log() const {
    return zarvo::testing::ShellOutput("tail -c 2000 " + dir_ + "/" + name_ + ".log");
  }

 private:
  bool second_;
  std::string name_ = "wgz" + std::to_string(::getpid());
  std::string dir_;
  uint16_t port_ = 0;
  std::optional<zarvo::testing::Peer> proc_;
};

// One server, nginx and dnsmasq for the whole suite.
class WireGuardCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kInOwnNamespace || ::access("/dev/net/tun", R_OK | W_OK) != 0) return;
    for (const char* p : {"wireguard-go", "wg", "nginx", "dnsmasq", "curl", "dig"})
      if (!zarvo::testing::FindProgram(p)) return;
    if (std::system("ip link set lo up") != 0) return;
    executor::Home();
    listener::ResetForTesting();
    s_ = new Shared();
    for (WgServer* w : {&s_->server, &s_->second}) {
      if (!w->Start(s_->dir.path())) {
        std::fprintf(stderr, "wireguard-go did not start: %s\n", w->log().c_str());
        return;
      }
    }
    if (zarvo::testing::FindProgram("danted")) {
      auto d = zarvo::testing::StartDante(s_->danteDir.path(), &s_->dante, "none",
                                          "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: "
                                          "udpassociate udpreply\n  log: connect\n}\n");
      if (d) s_->danteProc.emplace(std::move(*d));
    }
    std::ofstream(s_->dir.File("index.html")) << listenertest::kBody;
    s_->big = BigPage();
    std::ofstream(s_->dir.File("big")) << s_->big;
    SetUpPeersAgain();
  }
  // nginx and dnsmasq on the tunnel's far end (again after a restart of
  // the server: its addresses went with the interface).
  static void SetUpPeersAgain() {
    s_->ready = false;
    s_->nginx.reset();
    s_->dnsmasq.reset();
    auto n = zarvo::testing::StartNginxServers(
        s_->dir.path(),
        [](uint16_t port) {
          const std::string p = std::to_string(port);
          return "server { listen 127.0.0.1:" + p + "; listen 10.77.0.1:" + p + "; listen [fd77::1]:" + p +
                 "; listen [fd78::1]:" + p + "; root " + s_->dir.path() + "; }";
        },
        &s_->web);
    if (!n) return;
    s_->nginx.emplace(std::move(*n));
    auto d = zarvo::testing::StartDnsmasq(
        {"--listen-address=10.77.0.1", "--log-queries", "--address=/web.zarvo.test/10.77.0.1",
         "--address=/zarvo.test/192.0.2.44"},
        &s_->dns, s_->dir.File("dnsmasq.log"));
    if (!d) return;
    s_->dnsmasq.emplace(std::move(*d));
    s_->ready = true;
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (!kInOwnNamespace) ZARVO_SKIP_OR_FAIL_IN_CI("network namespaces are refused here (unshare)");
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) ZARVO_SKIP_OR_FAIL_IN_CI("/dev/net/tun is not usable");
    for (const char* p : {"wireguard-go", "wg", "nginx", "dnsmasq", "curl", "dig"}) ZARVO_REQUIRE_PROGRAM(p);
    ASSERT_TRUE(s_ && s_->ready) << "the peers did not start";
  }

  static std::string Node(const std::string& rest) {
    return "{name: S, type: wireguard, server: 127.0.0.1, port: " + std::to_string(s_->server.port()) +
           ", private-key: \"" + B64(kClientKey) + "\", public-key: \"" + Pub(kServerKey) +
           "\", pre-shared-key: \"" + B64(kPsk) + "\", udp: true" + (rest.empty() ? "" : ", " + rest) + "}";
  }
  static std::string Url(const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(s_->web) + path;
  }
  static std::string Curl(int64_t mixed, const std::string& url) {
    auto r = pipeline::Shell("curl -sS -m 20 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " + url +
                             " 2>&1");
    return r.out;
  }

  struct Shared {
    zarvo::testing::TempDir dir;
    WgServer server, second{true};
    zarvo::testing::TempDir danteDir;
    std::optional<zarvo::testing::Peer> nginx, dnsmasq, danteProc;
    uint16_t web = 0, dns = 0, dante = 0;
    std::string big;
    bool ready = false;
  };
  static inline Shared* s_ = nullptr;
};

TEST_F(WireGuardCore, CurlThroughMixedPort) {
  struct Row {
    const char* name;
    std::string rest;
    std::vector<std::string> hosts;  // curl's targets
    std::string others;              // more entries of the proxies list
  };
  const std::string dns = "udp://10.77.0.1:" + std::to_string(s_->dns);
  auto peer = [](const WgServer& w, const std::string& allowed) {
    return "{server: 127.0.0.1, port: " + std::to_string(w.port()) + ", public-key: \"" + Pub(w.key()) +
           "\", pre-shared-key: \"" + B64(kPsk) + "\", allowed-ips: [\"" + allowed + "\"]}";
  };
  const Row rows[] = {
      {"implicit_peer_ipv4", "ip: 10.77.0.2", {"10.77.0.1"}, ""},
      {"ipv4_and_ipv6",
       "ip: 10.77.0.2, ipv6: \"fd77::2\", ip-stack: {congestion-controller: reno}",
       {"10.77.0.1", "[fd77::1]"},
       ""},
      {"gvisor_mode", "ip: 10.77.0.2/24, mtu: 1280, ip-stack: {mode: gvisor}", {"10.77.0.1"}, ""},
      {"bbr_controller", "ip: 10.77.0.2, ip-stack: {congestion-controller: bbr}", {"10.77.0.1"}, ""},
      // Each destination goes to the server whose allowed IPs hold it.
      {"two_peers",
       "ip: 10.77.0.2, ipv6: \"fd79::2\", peers: [" + peer(s_->server, "10.77.0.0/24") + ", " +
           peer(s_->second, "fd78::/64") + "]",
       {"10.77.0.1", "[fd78::1]"},
       ""},
      // A name only dnsmasq in the tunnel knows.
      {"remote_dns_resolve",
       "ip: 10.77.0.2, remote-dns-resolve: true, dns: [\"" + dns + "\"]",
       {"web.zarvo.test"},
       ""},
      // The tunnel's datagrams in a SOCKS5 UDP association of dante.
      {"dialer_proxy_dante",
       "ip: 10.77.0.2, dialer-proxy: D",
       {"10.77.0.1"},
       "{name: D, type: socks5, server: 127.0.0.1, port: " + std::to_string(s_->dante) + ", udp: true}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.others.empty() && !s_->danteProc) {
      ADD_FAILURE() << "dante did not start";
      continue;
    }
    zarvo::testing::TempDir dir;
    Engine engine;
    ASSERT_TRUE(engine.Initialize(dir.path()));
    const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
    const std::string profile =
        "proxies:\n  - " + Node(r.rest) + (r.others.empty() ? "" : "\n  - " + r.others) +
        "\nproxy-groups:\n  - {name: G, type: select, proxies: [S]}\nrules:\n  - MATCH,G\n";
    ASSERT_TRUE(StartWithProfile(engine, mixed, profile));
    for (const auto& h : r.hosts) {
      EXPECT_EQ(Curl(mixed, Url(h)), listenertest::kBody) << h << "\n" << s_->server.log();
      // The far ends are addresses of this namespace too: the servers'
      // counters show the page came through the tunnel.
      const uint64_t before = s_->server.Sent() + s_->second.Sent();
      const std::string big = Curl(mixed, Url(h, "/big"));
      EXPECT_TRUE(big == s_->big) << h << ": " << big.size() << " bytes: " << big.substr(0, 200);
      EXPECT_GT(s_->server.Sent() + s_->second.Sent(), before + s_->big.size()) << h;
    }
    CoreOk(engine, "core.stop", "{}");
  }
  EXPECT_NE(s_->server.Handshakes(), 0);
  EXPECT_NE(s_->second.Handshakes(), 0);
  // The name was asked through the tunnel, from our tunnel address.
  const std::string queries = zarvo::testing::ShellOutput("cat " + s_->dir.File("dnsmasq.log"));
  EXPECT_NE(queries.find("web.zarvo.test from 10.77.0.2"), std::string::npos) << queries;
  // dante carried the datagrams of one row.
  const std::string relayed = zarvo::testing::ShellOutput("cat " + s_->danteDir.File("d.log"));
  EXPECT_NE(relayed.find("udpassociate"), std::string::npos) << relayed.substr(0, 2000);
}

// The server goes away and comes back on the same port with the same
// keys: the next flow after it is up again gets through (a new handshake).
TEST_F(WireGuardCore, ServerRestartedMidway) {
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Node("ip: 10.77.0.2")));
  EXPECT_EQ(Curl(mixed, Url("10.77.0.1")), listenertest::kBody);
  s_->server.Stop();
  ASSERT_TRUE(s_->server.Start(s_->dir.path())) << s_->server.log();
  SetUpPeersAgain();
  ASSERT_TRUE(s_->ready);
  // The handshake retries every 5 s: allow a few.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return Curl(mixed, Url("10.77.0.1")) == listenertest::kBody; },
                                        std::chrono::seconds(40)))
      << s_->server.log();
  CoreOk(engine, "core.stop", "{}");
}

// dig through a UDP tunnel listener whose target is dnsmasq inside the
// tunnel.
TEST_F(WireGuardCore, DigThroughATunnelListener) {
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  const std::string line = "{name: t, type: tunnel, listen: 127.0.0.1, port: " + std::to_string(tunnel) +
                           ", network: [udp], target: 10.77.0.1:" + std::to_string(s_->dns) + ", proxy: S}";
  ASSERT_TRUE(Apply("mode: rule\nproxies:\n  - " + Node("ip: 10.77.0.2") + "\nlisteners:\n  - " + line +
                    "\nrules:\n  - MATCH,DIRECT\n"));
  EXPECT_EQ(Dig(tunnel, "zarvo.test"), "192.0.2.44\n");
  const std::string queries = zarvo::testing::ShellOutput("cat " + s_->dir.File("dnsmasq.log"));
  EXPECT_NE(queries.find("zarvo.test from 10.77.0.2"), std::string::npos) << queries;
  Reset();
}

}  // namespace
}  // namespace zarvo::coreadapter
