// Our "snell" outbound against our own snell listener over loopback, in
// every version and version-6 mode, with session reuse on and off, and
// through simple-obfs: our disguised client to obfs-server in front of our
// plain server, and obfs-local in front of our plain client to our
// disguised server. Each case applies one profile: a TCP tunnel listener to
// nginx and (versions 3 and up) a UDP one to dnsmasq, both taking the node,
// and our server sending what it decodes DIRECT.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/adapter/outbound/snell.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

const std::string kPsk = "path3-snell-psk";

struct Case {
  std::string name;
  int version;
  std::string mode;
  bool reuse = false;
  // "obfs-server <m>": our client disguised, obfs-server before our plain
  // server; "obfs-local <m>": obfs-local after our plain client, our server
  // disguised.
  std::string obfs;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {
      {"v1", 1, ""},
      {"v2_always_reuses", 2, "", true},
      {"v3", 3, ""},
      {"v4", 4, ""},
      {"v4_reuse", 4, "", true},
      {"v6_default", 6, ""},
      {"v6_default_reuse", 6, "", true},
      {"v6_unshaped", 6, "unshaped"},
      {"v6_unshaped_reuse", 6, "unshaped", true},
      {"v6_unsafe_raw", 6, "unsafe-raw"},
      {"v3_obfs_server_http", 3, "", false, "obfs-server http"},
      {"v4_obfs_server_tls", 4, "", false, "obfs-server tls"},
      {"v3_obfs_local_http", 3, "", false, "obfs-local http"},
      {"v4_obfs_local_tls", 4, "", false, "obfs-local tls"},
  };
}

std::string NodeLine(const Case& c, uint16_t port, const std::string& clientObfs) {
  std::string s = "{name: S, type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", psk: " + Quote(kPsk) + ", version: " + std::to_string(c.version);
  if (c.version >= 3) s += ", udp: true";
  if (!c.mode.empty()) s += ", mode: " + Quote(c.mode);
  if (c.reuse && c.version != 2) s += ", reuse: true";
  if (!clientObfs.empty()) s += ", obfs-opts: {mode: " + clientObfs + ", host: example.org}";
  return s + "}";
}

std::string ServerLine(const Case& c, uint16_t port, const std::string& serverObfs) {
  std::string s = "{name: snell-in, type: snell, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", psk: " + Quote(kPsk) + ", version: " + std::to_string(c.version);
  if (!c.mode.empty()) s += ", mode: " + Quote(c.mode);
  if (!serverObfs.empty()) s += ", obfs-opts: {mode: " + serverObfs + "}";
  return s + "}";
}

// Sessions idle in the pool of the applied node S.
size_t PooledSessions() {
  auto proxies = tunnel::Default()->Proxies();
  auto it = proxies->find("S");
  if (it == proxies->end()) return 0;
  auto snell = std::dynamic_pointer_cast<outbound::Snell>(outbound::AutoClosed(it->second->Adapter()));
  return snell && snell->Pool() ? snell->Pool()->Idle() : 0;
}

// The local ports of our established connections to port.
std::vector<std::string> SessionsTo(uint16_t port) {
  auto r = pipeline::Shell("ss -Htn state established '( dport = :" + std::to_string(port) +
                           " )' | awk '{print $3}'");
  std::vector<std::string> out;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    if (end > at) out.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class SnellOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("ss");
    if (!GetParam().obfs.empty()) {
      ZARVO_REQUIRE_PROGRAM("obfs-server");
    }
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
  }
};

TEST_P(SnellOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  uint16_t nodePort = server;
  std::string clientObfs, serverObfs;
  if (c.obfs.starts_with("obfs-server ")) clientObfs = c.obfs.substr(12);
  if (c.obfs.starts_with("obfs-local ")) serverObfs = c.obfs.substr(11);
  // The disguise peer, when the case has one, on a port of its own.
  const std::string log = logs_->File(c.name + ".log");
  std::optional<zarvo::testing::Peer> obfs = [&]() -> std::optional<zarvo::testing::Peer> {
    if (!clientObfs.empty()) return zarvo::testing::StartObfsServer(clientObfs, server, &nodePort, log);
    if (!serverObfs.empty())
      return zarvo::testing::StartObfsLocal(serverObfs, "example.org", server, &nodePort, log);
    return std::nullopt;
  }();
  if (!c.obfs.empty()) {
    ASSERT_TRUE(obfs) << c.obfs << " did not start";
  }
  std::vector<std::string> listeners = {ServerLine(c, server, serverObfs),
                                        TunnelLine("tt", "tcp", tcp, nginx_->port)};
  if (c.version >= 3) listeners.push_back(TunnelLine("tu", "udp", udp, dns_));
  std::string doc = "mode: rule\nproxies:\n  - " + NodeLine(c, nodePort, clientObfs) + "\nlisteners:\n";
  for (const auto& l : listeners) doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));

  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  auto small = pipeline::Shell("curl -sS -m 20 " + url + "/ 2>&1");
  EXPECT_EQ(small.out, listenertest::kBody) << "curl exit " << small.exit;
  // Reuse: the session of the first request waits in the pool and carries
  // the next one; without it no session outlives its request. The next
  // request starts only once the session is back in the pool: while the
  // first one still ends, the pool would rightly open a second session.
  std::vector<std::string> pooled;
  if (c.obfs.empty()) {
    const size_t want = c.reuse ? 1 : 0;
    if (c.reuse) {
      EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return PooledSessions() == 1; }));
    }
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return (pooled = SessionsTo(server)).size() == want; }));
  }
  auto big = pipeline::Shell("curl -sS -m 20 " + url + "/big 2>&1");
  EXPECT_TRUE(big.out == *big_) << "curl exit " << big.exit << ", " << big.out.size()
                                << " bytes: " << big.out.substr(0, 200);
  if (c.obfs.empty() && c.reuse) {
    std::vector<std::string> after;
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return PooledSessions() == 1; }));
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return (after = SessionsTo(server)).size() == 1; }));
    EXPECT_EQ(after, pooled);
  }
  if (c.version >= 3) {
    EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SnellOurs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::coreadapter
