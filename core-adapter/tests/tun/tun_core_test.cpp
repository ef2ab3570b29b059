// The desktop TUN switch through the real core (--stdio). This binary, and
// so the core it starts, runs in a network namespace of its own made as it
// loads; a veth pair leads to an "outside" namespace holding nginx and a
// UDP echo on 198.51.100.7 (behind the outside end, reached by the default
// route, so auto-route carries it into the adapter). curl, dig, socat,
// ping and iperf3 run as clients here; tcpdump on this end of the veth
// shows what leaves past the adapter.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/pipe_client.h"
#include "core-adapter/release/version.h"
#include "core-adapter/runtime/handover.h"
#include "core-adapter/system/updater/tests/update_server.h"
#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "platform/localipc.h"
#include "platform/namedevent.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

const bool kCoreNamespace = ::unshare(CLONE_NEWNET) == 0;

constexpr const char* kFar = "198.51.100.7";

std::string Sh(const std::string& cmd) { return zarvo::testing::ShellOutput(cmd + " 2>&1"); }

std::string Text(const value::Value& v, const char* key) {
  const value::Value& x = v[key];
  return x.IsString() ? x.AsString() : std::string();
}

// The error code of a reply, empty for success.
std::string Code(const value::Value& reply) {
  const value::Value& e = reply["error"];
  return e.IsMapping() ? Text(e, "code") : std::string();
}

class TunCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kCoreNamespace) {
      skip_ = "network namespaces are refused here (unshare)";
      return;
    }
    for (const char* p : {"ip", "nginx", "curl", "socat", "ping", "setpriv", "unshare"})
      if (!zarvo::testing::FindProgram(p)) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    lab_ = new zarvo::testing::NetnsLab();
    out_ = lab_->Add("tout");
    lab_->Run({
        "ip link set lo up",
        "ip link add ztc0 type veth peer name zto0 netns " + out_,
        "ip addr add 203.0.113.1/24 dev ztc0",
        "ip link set ztc0 up",
        "ip route add default via 203.0.113.2",
        "ip -n " + out_ + " addr add 203.0.113.2/24 dev zto0",
        "ip -n " + out_ + " link set zto0 up",
        "ip -n " + out_ + " addr add " + std::string(kFar) + "/32 dev lo",
    });
    if (!lab_->Ok()) {
      skip_ = lab_->Error();
      return;
    }
    dir_ = new zarvo::testing::TempDir();
    std::ofstream(dir_->File("index.html")) << "tun page\n";
    {
      // 32 MiB of fixed-seed bytes for the downloads that check every byte.
      std::ofstream big(dir_->File("big.bin"), std::ios::binary);
      std::mt19937 rng(51);
      std::vector<char> chunk(1 << 20);
      for (int i = 0; i < 32; ++i) {
        for (char& c : chunk) c = static_cast<char>(rng());
        big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    std::ofstream(dir_->File("nginx.conf")) << zarvo::testing::NginxConfig(
        dir_->path(), "  server { listen " + std::string(kFar) + ":80; root " + dir_->path() + "; }\n");
    nginx_ = new std::optional<zarvo::testing::Peer>(zarvo::testing::Peer::Start(
        {"ip", "netns", "exec", out_, "nginx", "-c", dir_->File("nginx.conf"), "-p", dir_->path()}));
    echo_ = new std::optional<zarvo::testing::Peer>(
        zarvo::testing::Peer::Start({"ip", "netns", "exec", out_, "socat",
                                     "UDP4-RECVFROM:7777,bind=" + std::string(kFar) + ",fork", "PIPE"}));
  }
  static void TearDownTestSuite() {
    delete echo_;
    delete nginx_;
    delete dir_;
    delete lab_;
  }
  void SetUp() override {
    if (!skip_.empty()) ZARVO_SKIP_OR_FAIL_IN_CI(skip_);
  }

  static inline std::string skip_, out_;
  static inline zarvo::testing::NetnsLab* lab_ = nullptr;
  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline std::optional<zarvo::testing::Peer>* nginx_ = nullptr;
  static inline std::optional<zarvo::testing::Peer>* echo_ = nullptr;
};

// A port nothing listens on in this namespace, as the system picks it.
uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Through a started TUN: a page, UDP echo, ping out, DNS to any address on
// port 53 over UDP and TCP (answered by the engine), and the adapter's own
// prefix answered by the stack's own echo.
void ExpectTraffic() {
  EXPECT_EQ(Sh("curl -s --max-time 20 http://" + std::string(kFar) + "/index.html"), "tun page\n");
  EXPECT_EQ(Sh("echo hello | socat -T 10 - UDP4:" + std::string(kFar) + ":7777"), "hello\n");
  EXPECT_EQ(std::system(("ping -c 2 -i 0.2 -W 10 " + std::string(kFar) + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(Sh("dig +short +time=10 +tries=1 @192.0.2.53 tun.test A"), "192.0.2.77\n");
  EXPECT_EQ(Sh("dig +short +tcp +time=10 +tries=1 @192.0.2.53 tun.test A"), "192.0.2.77\n");
  EXPECT_EQ(std::system("ping -c 1 -W 10 198.18.0.2 >/dev/null 2>&1"), 0);
}

// Starts the core on the profile with the adapter up on the stack.
value::Value StartTun(testing::StdioCore& core, const std::string& stack, const std::string& profile) {
  EXPECT_EQ(Code(core.Call("settings.set", R"({"patch":{"tun":{"stack":")" + stack + R"("}}})")), "");
  return core.Call("core.start", R"({"config":)" + value::QuoteJSON(profile) + R"(,"port":)" +
                                     std::to_string(FreePort()) + R"(,"tun":true})");
}

std::string RoutingState() { return Sh("ip rule; ip -6 rule; ip -o link show | cut -d: -f2"); }

TEST_F(TunCore, SwitchOnCarriesTrafficAndOffRestoresRouting) {
  testing::TempDir data;
  testing::StdioCore core(data.path);
  const std::string before = RoutingState();

  // Stopped: neither switch nor routes.
  auto off = core.Call("core.tun", R"({"enabled":true})");
  EXPECT_EQ(Code(off), "NOT_RUNNING");
  EXPECT_EQ(Text(off["error"], "message"), "请先连接后开启 TUN");
  auto routes = core.Call("core.tunRoutes", R"({"included":false})");
  EXPECT_EQ(Code(routes), "NOT_RUNNING");
  EXPECT_EQ(Text(routes["error"], "message"), "内核尚未启动，无法取得系统 TUN 路由");
  EXPECT_EQ(Code(core.Call("core.tun", "{}")), "INVALID_REQUEST");

  ASSERT_EQ(Code(core.Call("settings.set", R"({"patch":{"tun":{"stack":"system"}}})")), "");
  uint16_t port = FreePort();
  auto started = core.Call(
      "core.start",
      R"({"config":"mode: rule\nhosts:\n  tun.test: 192.0.2.77\nrules:\n  - MATCH,DIRECT\n","port":)" +
          std::to_string(port) + R"(,"tun":true})");
  ASSERT_EQ(Code(started), "") << value::ToJSON(started).value_or("");
  EXPECT_TRUE(started["data"]["tun"].IsBool() && started["data"]["tun"].AsBool());
  // A second switching-on makes nothing new.
  ASSERT_EQ(Code(core.Call("core.tun", R"({"enabled":true})")), "");
  EXPECT_EQ(Sh("ip -o link show | grep -c ': zarvo:'"), "1\n");

  ExpectTraffic();

  auto excluded = core.Call("core.tunRoutes", R"({"included":false})");
  ASSERT_EQ(Code(excluded), "");
  std::string ex = value::ToJSON(excluded["data"]).value_or("");
  EXPECT_NE(ex.find(R"({"address":"10.0.0.0","prefixLength":8,"subnetMask":"255.0.0.0"})"), std::string::npos)
      << ex;
  EXPECT_NE(ex.find(R"({"address":"fe80::","prefixLength":10})"), std::string::npos) << ex;
  auto included = core.Call("core.tunRoutes", R"({"included":true})");
  std::string in = value::ToJSON(included["data"]).value_or("");
  EXPECT_EQ(in.rfind(R"({"routes":[{"address":"0.0.0.0","prefixLength":5,"subnetMask":"248.0.0.0"})", 0), 0u)
      << in;

  auto down = core.Call("core.tun", R"({"enabled":false})");
  ASSERT_EQ(Code(down), "");
  EXPECT_TRUE(down["data"]["tun"].IsBool() && !down["data"]["tun"].AsBool());
  EXPECT_EQ(RoutingState(), before);

  // On again, then the stop removes it.
  ASSERT_EQ(Code(core.Call("core.tun", R"({"enabled":true})")), "");
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_EQ(RoutingState(), before);
}

// The userspace stack (the desktop's default) carries the same traffic:
// a large download whose every byte is checked, several at once, UDP, ping
// and DNS.
TEST_F(TunCore, UserspaceStackCarriesDownloadsUdpPingAndDns) {
  if (!zarvo::testing::FindProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  testing::TempDir data;
  testing::StdioCore core(data.path);
  const std::string before = RoutingState();
  auto started =
      StartTun(core, "gvisor", "mode: rule\nhosts:\n  tun.test: 192.0.2.77\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(Code(started), "") << value::ToJSON(started).value_or("");
  const std::string want = Sh("sha256sum < " + dir_->File("big.bin") + " | cut -d' ' -f1");
  ASSERT_EQ(want.size(), 65u);
  const std::string url = "http://" + std::string(kFar) + "/big.bin";
  EXPECT_EQ(Sh("curl -s --max-time 120 " + url + " | sha256sum | cut -d' ' -f1"), want);
  // Four at once, each checked.
  std::string four;
  for (int i = 0; i < 4; ++i)
    four += "(curl -s --max-time 180 " + url + " | sha256sum | cut -d' ' -f1 > " + data.path + "/sum" +
            std::to_string(i) + ") & ";
  Sh(four + "wait");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Sh("cat " + data.path + "/sum" + std::to_string(i)), want) << i;
  ExpectTraffic();
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_EQ(RoutingState(), before);
}

// A core killed with its adapter up leaves its rules behind (the link goes
// with its descriptor); the next start clears them and works.
TEST_F(TunCore, RestartAfterAKilledCore) {
  const std::string before = RoutingState();
  const std::string start = R"({"config":"rules:\n  - MATCH,DIRECT\n","tun":true,"port":)";
  {
    testing::TempDir data;
    testing::StdioCore core(data.path);
    ASSERT_EQ(Code(core.Call("settings.set", R"({"patch":{"tun":{"stack":"system"}}})")), "");
    ASSERT_EQ(Code(core.Call("core.start", start + std::to_string(FreePort()) + "}")), "");
    core.Kill();
  }
  EXPECT_NE(Sh("ip rule").find("lookup 2022"), std::string::npos);
  testing::TempDir data;
  testing::StdioCore core(data.path);
  ASSERT_EQ(Code(core.Call("settings.set", R"({"patch":{"tun":{"stack":"system"}}})")), "");
  ASSERT_EQ(Code(core.Call("core.start", start + std::to_string(FreePort()) + "}")), "");
  // One rule per family, no stale copies.
  EXPECT_EQ(Sh("ip rule | grep -c 'lookup 2022'; ip -6 rule | grep -c 'lookup 2022'"), "1\n1\n");
  EXPECT_EQ(Sh("curl -s --max-time 20 http://" + std::string(kFar) + "/index.html"), "tun page\n");
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_EQ(RoutingState(), before);
}

// The SOCKS5 node of the tests below: dante in the outside namespace (the
// engine's own sockets reach it past the adapter), logging what it passes.
class OutsideDante {
 public:
  OutsideDante(const std::string& out, const std::string& dir) : log_(dir + "/dante-tun.log") {
    std::ofstream(dir + "/dante-tun.conf")
        << "logoutput: " << log_ << "\ninternal: 203.0.113.2 port = 1080\nexternal: " << kFar
        << "\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
           "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
           "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect }\n";
    if (auto p = zarvo::testing::Peer::Start({"ip", "netns", "exec", out, "danted", "-f",
                                              dir + "/dante-tun.conf", "-p", dir + "/dante-tun.pid"},
                                             dir + "/dante-tun.out"))
      peer_.emplace(std::move(*p));
    ok_ = peer_ && zarvo::testing::WaitUntil([&] {
            return Sh("ip netns exec " + out + " ss -Hltn 'sport = :1080' | wc -l") == "1\n";
          });
  }
  bool ok() const { return ok_; }
  // Lines of its log that name the destination ("198.51.100.7.80").
  int Passed(const std::string& dest) const {
    return std::stoi(Sh("grep -c -F '" + dest + "' " + log_ + " || true"));
  }
  std::string Log() const { return Sh("cat " + log_); }

 private:
  std::string log_;
  std::optional<zarvo::testing::Peer> peer_;
  bool ok_ = false;
};

// tcpdump on this namespace's end of the veth, for the TCP and UDP packets
// that leave past the adapter. Ready once tcpdump says it listens.
class VethCapture {
 public:
  explicit VethCapture(const std::string& dir) : log_(dir + "/veth-capture.txt") {
    if (auto p = zarvo::testing::Peer::Start({"tcpdump", "-i", "ztc0", "-n", "-l", "-q", "tcp or udp"}, log_))
      peer_.emplace(std::move(*p));
    ok_ = peer_ && zarvo::testing::WaitUntil(
                       [&] { return Sh("cat " + log_).find("listening on") != std::string::npos; });
  }
  bool ok() const { return ok_; }
  // Ends the capture: the lines of the packets it saw.
  std::vector<std::string> Stop() {
    peer_.reset();
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      if (l.find(" IP ") != std::string::npos || l.find(" IP6 ") != std::string::npos) lines.push_back(l);
    return lines;
  }

 private:
  std::string log_;
  std::optional<zarvo::testing::Peer> peer_;
  bool ok_ = false;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Every stack carries a page, DNS over UDP and TCP to any address on port
// 53 (and not on 5353), UDP echo and ping, DIRECT and with the flows sent
// to a SOCKS5 node; ping never takes the node, and a fake IP is answered by
// the stack itself. With the node, no TCP or UDP packet of the page's or
// the echo's real address crosses the veth (nothing leaks past the node):
// only the node's traffic; DIRECT, the same capture sees them.
TEST_F(TunCore, EveryStackDirectAndThroughASocksNode) {
  if (!zarvo::testing::FindProgram("danted") || !zarvo::testing::FindProgram("dig"))
    GTEST_SKIP() << "dante or dig is not installed";
  OutsideDante dante(out_, dir_->path());
  ASSERT_TRUE(dante.ok()) << dante.Log();
  const std::string before = RoutingState();
  const std::string profile =
      "mode: rule\nhosts:\n  tun.test: 192.0.2.77\nproxies:\n  - {name: node, type: socks5, server: "
      "203.0.113.2, "
      "port: 1080, udp: true}\nrules:\n  - MATCH,";
  for (const char* stack : {"system", "gvisor", "mixed"}) {
    for (const char* out : {"DIRECT", "node"}) {
      SCOPED_TRACE(std::string(stack) + " " + out);
      testing::TempDir data;
      testing::StdioCore core(data.path);
      ASSERT_EQ(Code(core.Call("settings.set",
                               std::string(R"({"patch":{"tun":{"stack":")") + stack +
                                   R"("},"dns":{"enhanced-mode":"fake-ip","fake-ip-range":"28.0.0.1/8"}}})")),
                "");
      const int pages = dante.Passed(std::string(kFar) + ".80");
      auto started =
          core.Call("core.start", R"({"config":)" + value::QuoteJSON(profile + out + "\n") + R"(,"port":)" +
                                      std::to_string(FreePort()) + R"(,"tun":true})");
      ASSERT_EQ(Code(started), "") << value::ToJSON(started).value_or("");
      VethCapture capture(data.path);
      ASSERT_TRUE(capture.ok()) << Sh("cat " + data.path + "/veth-capture.txt");
      ExpectTraffic();
      EXPECT_NE(Sh("dig +short +time=2 +tries=1 -p 5353 @192.0.2.53 tun.test A"), "192.0.2.77\n");
      const std::string fake = Sh("dig +short +time=10 +tries=1 @192.0.2.53 fake.test A");
      EXPECT_EQ(fake.rfind("28.", 0), 0u) << fake;
      if (fake.rfind("28.", 0) == 0) {
        EXPECT_EQ(
            std::system(("ping -c 1 -W 10 " + fake.substr(0, fake.size() - 1) + " >/dev/null 2>&1").c_str()),
            0);
      }
      EXPECT_EQ(dante.Passed(std::string(kFar) + ".80") > pages, std::string(out) == "node") << dante.Log();
      const std::vector<std::string> seen = capture.Stop();
      auto count = [&](const std::string& text) {
        return std::count_if(seen.begin(), seen.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
      };
      if (std::string(out) == "node") {
        EXPECT_EQ(count(kFar), 0) << Joined(seen);
        EXPECT_GT(count("203.0.113.2.1080"), 0) << Joined(seen);
        EXPECT_EQ(count("203.0.113.2."), static_cast<long>(seen.size())) << Joined(seen);
      } else {
        EXPECT_GT(count(std::string(kFar) + ".80:"), 0) << Joined(seen);
        EXPECT_GT(count(std::string(kFar) + ".7777:"), 0) << Joined(seen);
      }
      ASSERT_EQ(Code(core.Call("core.stop")), "");
      EXPECT_EQ(RoutingState(), before);
    }
  }
}

// iperf3 through the userspace stack, DIRECT: the client here (auto-route
// carries it into the adapter), the server outside; a short run each way
// completes with every byte sent. iperf3 stops counting received bytes when
// the sender reports its end, so what is still on the way (the sockets'
// buffers, at most 4 + 4 + 6 MiB by the kernel's defaults, and the stack's
// 1 MiB window) is not counted: more than half of 64 MiB must be.
TEST_F(TunCore, Iperf3RunsThroughTheUserspaceStack) {
  if (!zarvo::testing::FindProgram("iperf3")) GTEST_SKIP() << "iperf3 is not installed";
  testing::TempDir data;
  testing::StdioCore core(data.path);
  const std::string before = RoutingState();
  auto started = StartTun(core, "gvisor", "mode: rule\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(Code(started), "") << value::ToJSON(started).value_or("");
  // The outside namespace holds only the peers above, so a port free here
  // is free there too.
  const std::string port = std::to_string(FreePort());
  auto server = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", out_, "iperf3", "-s", "-B", std::string(kFar), "-p", port},
      data.path + "/iperf3.log");
  ASSERT_TRUE(server);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    return Sh("ip netns exec " + out_ + " ss -Hltn 'sport = :" + port + "' | wc -l") == "1\n";
  })) << Sh("cat " + data.path + "/iperf3.log");
  for (const char* way : {"", " -R"}) {
    SCOPED_TRACE(way);
    const std::string out =
        Sh("iperf3 -c " + std::string(kFar) + " -p " + port + " -n 64M -J --connect-timeout 10000" + way);
    auto report = value::ParseJSON(out);
    ASSERT_TRUE(report) << out;
    EXPECT_FALSE((*report)["error"].IsString()) << out;
    const value::Value& sent = (*report)["end"]["sum_sent"]["bytes"];
    const value::Value& received = (*report)["end"]["sum_received"]["bytes"];
    ASSERT_TRUE(sent.IsNumber() && received.IsNumber()) << out;
    // The sender checks its count between whole blocks, so it may end one
    // block past the 64 MiB asked for (seen with iperf3 3.12 in reverse).
    const value::Value& block = (*report)["start"]["test_start"]["blksize"];
    ASSERT_TRUE(block.IsNumber()) << out;
    EXPECT_GE(sent.AsUint(), uint64_t{64} << 20) << out;
    EXPECT_LE(sent.AsUint(), (uint64_t{64} << 20) + block.AsUint()) << out;
    EXPECT_GT(received.AsUint(), uint64_t{32} << 20) << out;
    EXPECT_LE(received.AsUint(), sent.AsUint()) << out;
  }
  server.reset();
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_EQ(RoutingState(), before);
}

// While the adapter runs, an update package takes the system's own route
// (the adapter carries what needs it), not the chosen node; once it is off,
// the node the profile leads to carries it.
TEST_F(TunCore, UpdateDownloadTakesTheSystemRouteWhileTheAdapterRuns) {
  if (!zarvo::testing::FindProgram("danted")) GTEST_SKIP() << "dante is not installed";
  ASSERT_TRUE(release::Init());
  updater::testing::UpdateServer server;
  ASSERT_TRUE(server.Running());
  updater::testing::Publisher pub;
  server.Put("pkg.tar.gz", std::string(300000, 'p'));
  const std::string sha = updater::testing::Sha256Hex(server.WWW("pkg.tar.gz"));
  server.Put(
      "stable/linux-amd64.json",
      pub.Envelope(
          updater::testing::Manifest(server.URL("/pkg.tar.gz"), 300000, sha, release::Build() + 1).dump()));
  ::setenv("ZARVO_TEST_UPDATE_TRUST", pub.Trust(server.URL("/stable/linux-amd64.json")).c_str(), 1);
  ::setenv("SSL_CERT_FILE", server.CAFile().c_str(), 1);
  zarvo::testing::TempDir danteDir;
  uint16_t dantePort = 0;
  auto dante = zarvo::testing::StartDante(danteDir.path(), &dantePort, "none",
                                          "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  ASSERT_TRUE(dante);
  const std::string target = "127\\.0\\.0\\.1\\." + std::to_string(server.port());
  auto viaDante = [&] {
    // "pass(1): tcp/connect [: <client> <own end> -> <own end> <target>", once a session ends.
    return std::stoi(Sh("grep -c 'tcp/connect.* " + target + "$' " + danteDir.File("d.log") + " || true"));
  };

  testing::TempDir data;
  testing::StdioCore core(data.path);
  ASSERT_EQ(Code(core.Call("settings.set", R"({"patch":{"tun":{"stack":"system"}}})")), "");
  const std::string profile =
      "proxies:\n  - {name: dante, type: socks5, server: 127.0.0.1, port: " + std::to_string(dantePort) +
      "}\nproxy-groups:\n  - {name: Auto, type: select, proxies: [dante]}\nrules:\n  - MATCH,Auto\n";
  auto started = core.Call("core.start", R"({"config":)" + value::QuoteJSON(profile) + R"(,"port":)" +
                                             std::to_string(FreePort()) + R"(,"tun":true})");
  ASSERT_EQ(Code(started), "") << value::ToJSON(started).value_or("");
  auto got = core.Call("updates.download", R"({"id":"tun-1"})");
  ASSERT_EQ(Code(got), "") << value::ToJSON(got).value_or("");
  EXPECT_EQ(server.WaitCount("/pkg.tar.gz 200", 1), 1);
  EXPECT_EQ(viaDante(), 0);

  ASSERT_EQ(Code(core.Call("core.tun", R"({"enabled":false})")), "");
  ASSERT_EQ(Code(core.Call("updates.download", R"({"id":"tun-2"})")), "");
  EXPECT_EQ(server.WaitCount("/pkg.tar.gz 200", 2), 2);
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return viaDante() >= 1; }))
      << Sh("cat " + danteDir.File("d.log"));
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  ::unsetenv("ZARVO_TEST_UPDATE_TRUST");
  ::unsetenv("SSL_CERT_FILE");
}

// A download through the adapter, left unread after its first bytes so
// that it stays open across what the test does next.
class HeldDownload {
 public:
  HeldDownload() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, kFar, &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const std::string req = "GET /big.bin HTTP/1.1\r\nHost: far\r\nConnection: close\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    while (got_.size() < (64u << 10) && Read()) {
    }
  }
  ~HeldDownload() { ::close(fd_); }
  // Bytes of the answer so far (head included).
  size_t Got() const { return got_.size(); }
  // Reads to the end; the body's length.
  size_t Finish() {
    while (Read()) {
    }
    size_t head = got_.find("\r\n\r\n");
    return head == std::string::npos ? 0 : got_.size() - head - 4;
  }

 private:
  bool Read() {
    char b[1 << 16];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    got_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
};

std::string Profile(const std::string& host_ip, const std::string& dns = "") {
  return "mode: rule\nhosts:\n  tun.test: " + host_ip + "\n" + dns + "rules:\n  - MATCH,DIRECT\n";
}

std::string StartPayload(const std::string& profile, uint16_t port, const std::string& more = "") {
  return "{\"config\":" + value::QuoteJSON(profile) + ",\"port\":" + std::to_string(port) + more + "}";
}

uint64_t Generation(const value::Value& reply) {
  const value::Value& g = reply["data"]["generation"];
  return g.IsString() ? std::stoull(g.AsString()) : g.AsUint();
}

bool TunUp(const value::Value& reply) {
  const value::Value& t = reply["data"]["tun"];
  return t.IsBool() && t.AsBool();
}

// With the adapter up, a profile switch runs in place only when it leaves
// the adapter as it is: the same TUN settings, the same networks kept out
// of it, and no other TUN state asked for. Otherwise it reconnects, which
// opens the adapter anew (or is refused when only an in-place switch was
// asked for).
TEST_F(TunCore, ProfileSwitchWithTheAdapterUp) {
  testing::TempDir data;
  testing::StdioCore core(data.path);
  const std::string before = RoutingState();
  ASSERT_EQ(Code(core.Call("settings.set", R"({"patch":{"tun":{"stack":"system"}}})")), "");
  const uint16_t port = FreePort();
  auto first = core.Call("core.start", StartPayload(Profile("192.0.2.77"), port, ",\"tun\":true"));
  ASSERT_EQ(Code(first), "") << value::ToJSON(first).value_or("");
  ASSERT_TRUE(TunUp(first));
  const uint64_t generation = Generation(first);
  HeldDownload held;
  ASSERT_GE(held.Got(), size_t{64} << 10);

  // In place: the flow through the adapter goes on, DNS to the adapter
  // answers from the new profile.
  const std::string in_place = ",\"switchProfile\":true,\"hotReloadOnly\":true";
  auto swapped =
      core.Call("core.start", StartPayload(Profile("192.0.2.78"), port, in_place + ",\"tun\":true"));
  ASSERT_EQ(Code(swapped), "") << value::ToJSON(swapped).value_or("");
  EXPECT_EQ(Generation(swapped), generation);
  EXPECT_TRUE(TunUp(swapped));
  EXPECT_EQ(Sh("dig +short +time=10 +tries=1 @192.0.2.53 tun.test A"), "192.0.2.78\n");
  EXPECT_EQ(held.Finish(), size_t{32} << 20);

  struct Road {
    const char* what;
    std::string patch;  // settings.set before the switch, when not empty
    std::string profile;
    std::string more;
    bool tun_after;
    std::string rules_after;  // a line `ip rule` shows after the reconnect
  };
  const std::string fake_ip =
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 10.10.0.1/16\n  nameserver: [" +
      std::string(kFar) + "]\n";
  const Road roads[] = {
      {"TUN settings changed", R"({"patch":{"tun":{"stack":"system","mtu":1400}}})", Profile("192.0.2.78"),
       "", true, "to 10.0.0.0/8 lookup main"},
      {"route exclusions changed", "", Profile("192.0.2.78", fake_ip), "", true,
       "to 10.0.0.0/13 lookup main"},
      {"adapter asked off", "", Profile("192.0.2.78", fake_ip), ",\"tun\":false", false, ""},
  };
  uint64_t expected = generation;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.what);
    if (!r.patch.empty()) {
      ASSERT_EQ(Code(core.Call("settings.set", r.patch)), "");
    }
    auto refused = core.Call("core.start", StartPayload(r.profile, port, in_place + r.more));
    EXPECT_EQ(Code(refused), "HOT_RELOAD_UNAVAILABLE");
    EXPECT_EQ(Text(refused["error"], "message"), "当前运行配置无法原地切换，需要重新建立连接");
    auto still = core.Call("core.snapshot");
    EXPECT_EQ(Generation(still), expected);
    EXPECT_TRUE(TunUp(still));

    auto reconnected = core.Call(
        "core.start",
        StartPayload(r.profile, port, ",\"switchProfile\":true,\"confirmReconnect\":true" + r.more));
    ASSERT_EQ(Code(reconnected), "") << value::ToJSON(reconnected).value_or("");
    EXPECT_EQ(Generation(reconnected), ++expected);
    EXPECT_EQ(TunUp(reconnected), r.tun_after);
    if (r.tun_after) {
      EXPECT_EQ(Sh("ip -o link show | grep -c ': zarvo:'"), "1\n");
      EXPECT_NE(Sh("ip rule").find(r.rules_after), std::string::npos) << Sh("ip rule");
      EXPECT_EQ(Sh("curl -s --max-time 20 http://" + std::string(kFar) + "/index.html"), "tun page\n");
    } else {
      EXPECT_EQ(RoutingState(), before);
    }
  }
  // The adapter opened again took the changed MTU.
  ASSERT_EQ(Code(core.Call("core.tun", R"({"enabled":true})")), "");
  EXPECT_NE(Sh("ip -o link show zarvo").find("mtu 1400"), std::string::npos) << Sh("ip -o link show zarvo");
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_EQ(RoutingState(), before);
}

// The hand-over and the desktop exit report the adapter as it is: the
// record exported from a core with the adapter up starts the next core with
// it, and quitting the desktop records it, removes it and leaves the
// routing as it was. Core objects in this process (the hand-over methods
// are not served on the standard-input channel).
TEST_F(TunCore, HandOverAndDesktopExitCarryTheAdapter) {
  const std::string before = RoutingState();
  testing::TempDir data;
  const std::string page = "curl -s --max-time 20 http://" + std::string(kFar) + "/index.html";
  std::string record;
  {
    Engine old;
    ASSERT_TRUE(old.Initialize(data.path));
    ASSERT_TRUE(testutil::CallCore(old, "settings.set", R"({"patch":{"tun":{"stack":"system"}}})").ok);
    auto started = testutil::CallCore(old, "core.start",
                                      StartPayload(Profile("192.0.2.77"), FreePort(), ",\"tun\":true"));
    ASSERT_TRUE(started.ok) << started.code << " " << started.message;
    // Switched off, the record says so; on again, it says that.
    ASSERT_TRUE(testutil::CallCore(old, "core.tun", R"({"enabled":false})").ok);
    auto without = testutil::CallCore(old, "host.exportState", "{}");
    ASSERT_TRUE(without.ok) << without.code << " " << without.message;
    EXPECT_TRUE(without.data["start"]["tun"].IsBool() && !without.data["start"]["tun"].AsBool());
    ASSERT_TRUE(testutil::CallCore(old, "core.tun", R"({"enabled":true})").ok);
    auto exported = testutil::CallCore(old, "host.exportState", "{}");
    ASSERT_TRUE(exported.ok) << exported.code << " " << exported.message;
    EXPECT_TRUE(exported.data["start"]["tun"].IsBool() && exported.data["start"]["tun"].AsBool())
        << value::ToJSON(exported.data).value_or("");
    record = value::ToJSON(exported.data).value_or("");
    // The old core's stop removes its adapter before the next one opens it.
    ASSERT_TRUE(testutil::CallCore(old, "core.stop", "{}").ok);
    EXPECT_EQ(RoutingState(), before);
  }

  Engine next;
  ASSERT_TRUE(next.Initialize(data.path));
  auto restored = testutil::CallCore(next, "host.restoreState", record);
  ASSERT_TRUE(restored.ok) << restored.code << " " << restored.message;
  EXPECT_TRUE(restored.data["tun"].IsBool() && restored.data["tun"].AsBool());
  EXPECT_EQ(Sh(page), "tun page\n");
  EXPECT_EQ(Sh("dig +short +time=10 +tries=1 @192.0.2.53 tun.test A"), "192.0.2.77\n");

  auto exited = testutil::CallCore(next, "core.desktopExit", "{}");
  ASSERT_TRUE(exited.ok) << exited.code << " " << exited.message;
  EXPECT_EQ(Sh("cat " + data.path + "/desktop-network.json"), R"({"systemProxy":false,"tun":true})");
  EXPECT_EQ(RoutingState(), before);

  Engine after;
  ASSERT_TRUE(after.Initialize(data.path));
  auto resumed = testutil::CallCore(after, "core.desktopResume", "{}");
  ASSERT_TRUE(resumed.ok) << resumed.code << " " << resumed.message;
  EXPECT_EQ(value::ToJSON(resumed.data).value_or(""), R"({"systemProxy":false,"tun":true})");
}

TEST_F(TunCore, WithoutNetworkRightsTheSwitchAsksForThem) {
  testing::TempDir data;
  std::filesystem::permissions(data.path, std::filesystem::perms::all);
  // The core without CAP_NET_ADMIN (and every other capability).
  // printf, not echo: dash's echo would turn the profile's backslash-n into
  // a line break.
  const std::string cmd =
      "printf '%s\\n' '{\"id\":1,\"method\":\"core.start\",\"payload\":{\"config\":\"rules:\\n  - "
      "MATCH,DIRECT\\n\",\"port\":" +
      std::to_string(FreePort()) +
      ",\"tun\":true}}' | setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "
      "--bounding-set=-all " +
      testing::CoreBinary() + " --stdio --data-dir " + data.path + " 2>/dev/null";
  std::string reply = Sh(cmd);
  EXPECT_NE(reply.find("\"code\":\"PERMISSION_REQUIRED\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("TUN 需要管理员权限，请以管理员身份启动 Zarvo；当前代理不会关闭"), std::string::npos)
      << reply;
}

// The desktop host's side of the elevated take-over, for a throwaway user
// of this run's own (so no other run's core shares its channel): the data
// folder, the two hand-over events, the cores started as that user and
// requests over that user's channel. This process stays root and becomes
// the user only for the moments it acts as the host.
class TakeoverHost {
 public:
  TakeoverHost() : uid_(static_cast<uid_t>(200000 + ::getpid())) {
    sid_ = "S-1-22-1-" + std::to_string(uid_);
    ready_name_ = "Local\\zarvo-uac-" + sid_ + "-{0123abcd-4567-89ef-0123-456789abcdef}";
    data_ = std::make_unique<testing::TempDir>();
    EXPECT_EQ(::chown(data_->path.c_str(), uid_, uid_), 0);
    AsUser as(uid_);
    channel_ = platform::LocalChannelPath();
    folder_ = channel_.substr(0, channel_.rfind('/'));
  }
  ~TakeoverHost() {
    ready_.reset();
    abort_.reset();
    for (const std::string& n : nodes_) ::unlink(n.c_str());
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Becomes the user for a scope.
  struct AsUser {
    explicit AsUser(uid_t uid) {
      EXPECT_EQ(::setegid(uid), 0);
      EXPECT_EQ(::seteuid(uid), 0);
    }
    ~AsUser() {
      EXPECT_EQ(::seteuid(0), 0);
      EXPECT_EQ(::setegid(0), 0);
    }
  };

  // A TUN device node of the user's own, or (usable false) a file the user
  // cannot open.
  std::string TunNode(bool usable) {
    const std::string path = data() + "-tun";
    ::unlink(path.c_str());
    if (usable) {
      EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(10, 200)), 0);
      EXPECT_EQ(::chown(path.c_str(), uid_, uid_), 0);
    } else {
      std::ofstream(path) << "";
      EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    nodes_.push_back(path);
    return path;
  }

  uid_t uid() const { return uid_; }
  const std::string& sid() const { return sid_; }
  const std::string& ready_name() const { return ready_name_; }
  const std::string& data() const { return data_->path; }
  platform::NamedEvent& ready() { return **ready_; }
  platform::NamedEvent& abort() { return **abort_; }

  void MakeEvents() {
    AsUser as(uid_);
    auto r = platform::NamedEvent::Create(ready_name_);
    auto a = platform::NamedEvent::Create(ready_name_ + "-abort");
    ASSERT_TRUE(r && a);
    ready_ = std::move(*r);
    abort_ = std::move(*a);
  }

  std::vector<std::string> AsTheUser(bool net_admin) const {
    std::vector<std::string> argv{*zarvo::testing::FindProgram("setpriv"), "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(uid_), "--clear-groups"};
    if (net_admin) {
      argv.push_back("--inh-caps=+net_admin");
      argv.push_back("--ambient-caps=+net_admin");
    } else {
      argv.push_back("--inh-caps=-all");
      argv.push_back("--bounding-set=-all");
    }
    return argv;
  }
  // The user's plain core on its channel, serving once this returns true.
  bool StartOldCore(std::optional<testing::Background>& core) {
    auto argv = AsTheUser(false);
    for (std::string a : {testing::CoreBinary(), std::string("--data-dir"), data()}) argv.push_back(a);
    core.emplace(argv);
    return testing::WaitForSocket(channel_, *core);
  }
  // The elevated core as the desktop host starts it. With tun_node, the
  // core sees that file as /dev/net/tun (a mount namespace of its own):
  // the machine's node may be root's alone (stock Debian opens it to all).
  std::vector<std::string> ElevatedArgv(const std::string& owner, const std::string& name,
                                        bool net_admin = true, const std::string& tun_node = "") {
    std::vector<std::string> argv;
    if (!tun_node.empty())
      argv = {*zarvo::testing::FindProgram("unshare"),
              "--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount --bind \"$0\" /dev/net/tun && exec \"$@\"",
              tun_node};
    for (std::string& a : AsTheUser(net_admin)) argv.push_back(std::move(a));
    for (std::string a : {testing::CoreBinary(), std::string("--enable-tun"), std::string("--owner-sid"),
                          owner, std::string("--ready-event"), name, std::string("--data-dir"), data()})
      argv.push_back(a);
    return argv;
  }
  // One request over the user's channel, as the user.
  protocol::ReplyEnvelope Call(const std::string& method, const std::string& payload = "{}") {
    AsUser as(uid_);
    auto conn = platform::DialLocal(std::chrono::seconds(5), std::chrono::seconds(60));
    if (!conn) return {false, {}, protocol::APIError{"DIAL", conn.error().Text(), false}};
    auto reply = protocol::exchangeLine(
        **conn, R"({"id":1,"method":")" + method + R"(","payload":)" + payload + "}\n");
    if (!reply) return {false, {}, protocol::APIError{"EXCHANGE", reply.error().Text(), false}};
    return std::move(*reply);
  }
  value::Value Data(const protocol::ReplyEnvelope& r) {
    auto v = value::ParseJSON(r.data.bytes);
    EXPECT_TRUE(v) << r.data.bytes;
    return v ? std::move(*v) : value::Value();
  }
  std::string Message(const protocol::ReplyEnvelope& r) { return r.error ? r.error->message : std::string(); }

  // A plain Unix socket listening at the user's channel, bound as the user.
  int ListenPlain() {
    AsUser as(uid_);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", channel_.c_str());
    ::mkdir(folder_.c_str(), 0700);
    ::unlink(channel_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Listens on the user's channel without ever answering: a core stuck in
  // the middle of a reply.
  std::unique_ptr<platform::LocalListener> Mute() {
    AsUser as(uid_);
    auto l = platform::LocalListener::Listen();
    EXPECT_TRUE(l);
    return l ? std::move(*l) : nullptr;
  }

 private:
  uid_t uid_;
  std::string sid_, ready_name_, channel_, folder_;
  std::vector<std::string> nodes_;
  std::unique_ptr<testing::TempDir> data_;
  std::optional<std::unique_ptr<platform::NamedEvent>> ready_, abort_;
};

std::string ThroughPort(uint16_t port) {
  return Sh("curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(port) + " http://" +
            std::string(kFar) + "/index.html");
}

// The old core connected: the system stack, a rule profile on a fresh port.
uint16_t ConnectOldCore(TakeoverHost& host) {
  EXPECT_TRUE(host.Call("settings.set", R"({"patch":{"tun":{"stack":"system"}}})").ok);
  uint16_t port = FreePort();
  auto started = host.Call("core.start", StartPayload(Profile("192.0.2.77"), port));
  EXPECT_TRUE(started.ok) << host.Message(started);
  EXPECT_EQ(ThroughPort(port), "tun page\n");
  return port;
}

// The take-over as the desktop host runs it, up to the new core's ready
// report: the old core connected, the events made, the elevated core
// started (with a TUN device it can open, or one it cannot), the old core
// ended; then the new core's snapshot.
struct TakenOver {
  bool ok = false;
  uint16_t port = 0;
  testing::TempDir logs;
  std::optional<testing::Background> elevated;
  value::Value snapshot;
  std::string Stderr() const { return testing::ReadFile(logs.path + "/stderr"); }
};

void TakeOver(TakeoverHost& host, bool tun_usable, TakenOver& t) {
  std::optional<testing::Background> old;
  if (!host.StartOldCore(old)) return ADD_FAILURE() << "the old core does not serve";
  t.port = ConnectOldCore(host);
  host.MakeEvents();
  t.elevated.emplace(host.ElevatedArgv(host.sid(), host.ready_name(), true, host.TunNode(tun_usable)),
                     t.logs.path + "/stderr");
  if (host.ready().Wait(std::chrono::seconds(120)).value_or(false) != true)
    return ADD_FAILURE() << "no ready report: " << t.Stderr();
  EXPECT_EQ(old->Wait(), 0) << "the old core ends";
  auto snap = host.Call("core.snapshot");
  if (!snap.ok) return ADD_FAILURE() << host.Message(snap);
  t.snapshot = host.Data(snap);
  EXPECT_EQ(Text(t.snapshot, "state"), "running");
  t.ok = true;
}

// The take-over the desktop host asks for: the old core goes, the elevated
// one serves the same profile on the same port with the adapter up, sets
// the ready event, and a late abort changes nothing.
TEST_F(TunCore, ElevatedTakeOverServesTheSameProfileWithTheAdapter) {
  const std::string before = RoutingState();
  TakeoverHost host;
  TakenOver t;
  TakeOver(host, true, t);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.snapshot["tun"].IsBool() && t.snapshot["tun"].AsBool())
      << value::ToJSON(t.snapshot).value_or("");
  EXPECT_EQ(Text(t.snapshot, "lastError"), "");
  EXPECT_EQ(Sh("ip -o link show | grep -c ': zarvo:'"), "1\n");
  EXPECT_EQ(ThroughPort(t.port), "tun page\n") << Sh("find " + host.data() + " -type f | xargs tail -n 30");
  EXPECT_EQ(Sh("curl -s --max-time 20 http://" + std::string(kFar) + "/index.html"), "tun page\n")
      << "through the adapter";

  // After ready the abort event has no effect.
  ASSERT_TRUE(host.abort().Set());
  EXPECT_TRUE(host.Call("core.snapshot").ok);
  // The channel is the new process's: its stop reply names it.
  auto down = host.Call("host.shutdown");
  ASSERT_TRUE(down.ok) << host.Message(down);
  value::Value pid = host.Data(down)["pid"];
  EXPECT_TRUE(pid.IsInt() && pid.AsInt() == t.elevated->pid) << down.data.bytes;
  EXPECT_EQ(t.elevated->Wait(), 0) << t.Stderr();
  EXPECT_EQ(RoutingState(), before);
}

// The adapter cannot start (the TUN device cannot be opened): the new core
// serves the same profile without it and says why.
TEST_F(TunCore, ElevatedTakeOverFallsBackWithoutTheAdapter) {
  TakeoverHost host;
  TakenOver t;
  TakeOver(host, false, t);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.snapshot["tun"].IsBool() && !t.snapshot["tun"].AsBool())
      << value::ToJSON(t.snapshot).value_or("");
  const std::string last = Text(t.snapshot, "lastError");
  EXPECT_TRUE(last.starts_with("虚拟网卡启动失败：")) << last;
  EXPECT_TRUE(last.ends_with("；已恢复原代理连接，虚拟网卡未启用")) << last;
  EXPECT_EQ(ThroughPort(t.port), "tun page\n");
  ASSERT_TRUE(host.Call("host.shutdown").ok);
  EXPECT_EQ(t.elevated->Wait(), 0) << t.Stderr();
}

// An abort before ready ends the elevated core with code 2 and no ready
// report: here the old core never answers the state export.
TEST_F(TunCore, AbortBeforeReadyEndsTheElevatedCoreWithCodeTwo) {
  TakeoverHost host;
  auto mute = host.Mute();
  ASSERT_TRUE(mute);
  host.MakeEvents();
  ASSERT_TRUE(host.abort().Set());
  testing::TempDir logs;
  testing::Background elevated(host.ElevatedArgv(host.sid(), host.ready_name()), logs.path + "/stderr");
  EXPECT_EQ(elevated.Wait(), 2) << testing::ReadFile(logs.path + "/stderr");
  EXPECT_EQ(host.ready().Wait(std::chrono::milliseconds(0)).value_or(true), false);
}

// A state the elevated core refuses to run: it fails before the old core
// is touched (the only request the old core sees is the export).
TEST_F(TunCore, ElevatedCoreRefusesAStateThatFailsValidation) {
  TakeoverHost host;
  runtime::RuntimeHandoff record;
  record.Start.Config =
      "proxies:\n  - {name: a, type: nope, server: 192.0.2.1, port: 1}\nrules:\n  - MATCH,a\n";
  record.Start.Mode = "rule";
  record.Start.Port = FreePort();
  auto encoded = runtime::encodeHandoff(record);
  ASSERT_TRUE(encoded);
  // The old core, played here: it answers the export and keeps the
  // requests (the listener's own peer check would refuse this root process).
  const int old = host.ListenPlain();
  ASSERT_GE(old, 0);
  std::vector<std::string> requests;
  std::thread serve([&] {
    for (int c; (c = ::accept4(old, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      std::string line;
      char ch = 0;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      requests.push_back(line);
      const std::string reply = R"({"id":"elevation","ok":true,"data":)" + *encoded + "}\n";
      (void)!::write(c, reply.data(), reply.size());
    }
  });
  host.MakeEvents();
  auto r =
      testing::RunCoreProgram(host.ElevatedArgv(host.sid(), host.ready_name()), "", std::chrono::seconds(60));
  ::shutdown(old, SHUT_RDWR);
  serve.join();
  ::close(old);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("虚拟网卡交接预校验失败，旧连接保持运行：")) << r.err;
  EXPECT_NE(r.err.find("nope"), std::string::npos) << "the reason: " << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"host.exportState\""), std::string::npos) << requests[0];
  EXPECT_EQ(host.ready().Wait(std::chrono::milliseconds(0)).value_or(true), false);
}

// Refusals before the old core is touched: exit code 1, one line on
// standard error, the old core still serving.
TEST_F(TunCore, ElevatedCoreRefusalsLeaveTheOldCoreRunning) {
  TakeoverHost host;
  std::optional<testing::Background> old;
  ASSERT_TRUE(host.StartOldCore(old));
  host.MakeEvents();
  const std::string other = "S-1-22-1-" + std::to_string(host.uid() + 1);
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {host.ElevatedArgv(host.sid(), host.ready_name(), false), "新核心未获得管理员权限\n"},
      {host.ElevatedArgv(other, host.ready_name()), "提升权限的用户与原用户不一致，拒绝接管原核心\n"},
      {host.ElevatedArgv(host.sid(), "Local\\zarvo-uac-" + host.sid() + "-" + std::string(31, 'a')),
       "提升权限的私有握手标识无效\n"},
      {host.ElevatedArgv(host.sid(), "Local\\zarvo-uac-" + host.sid() + "-" + std::string(31, 'a') + "g"),
       "提升权限握手标识包含无效字符\n"},
      // Not connected: the old core refuses the export.
      {host.ElevatedArgv(host.sid(), host.ready_name()), "请先选择订阅并连接，再开启虚拟网卡\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = testing::RunCoreProgram(c.argv, "", std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(host.Call("core.snapshot").ok) << "the old core serves on";
  }
  EXPECT_EQ(host.ready().Wait(std::chrono::milliseconds(0)).value_or(true), false);
  ASSERT_TRUE(host.Call("host.shutdown").ok);
  EXPECT_EQ(old->Wait(), 0);
}

}  // namespace
}  // namespace zarvo::coreadapter
