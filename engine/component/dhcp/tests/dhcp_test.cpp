// DNS discovery against a real DHCP server: the test makes two network
// namespaces joined by veth pairs, runs dnsmasq's DHCP server in one and this
// binary's inner cases in the other (under `ip netns exec`), where they
// broadcast on the client ends as on a real link.
//
//   client ns                 server ns
//   zdc0 (no address)  <-->  zds0 10.77.0.1/24  dnsmasq, DNS servers .53 .54
//   zdc1 (no address)  <-->  zds1 10.78.0.1/24  nothing serves DHCP here
//   zdc2 (no address)  <-->  zds2 10.79.0.1/24  dnsmasq, no DNS option
#include "engine/component/dhcp/dhcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/component/iface/iface.h"
#include "tests/support/coro.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::dhcp {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using async::Task;

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Inner() { return std::getenv("ZARVO_DHCP_INNER") != nullptr; }

// Whether dnsmasq runs as this process and has its DHCP port open.
bool ServesDhcp(int pid) {
  if (ReadFile(fmt::format("/proc/{}/comm", pid)) != "dnsmasq\n") return false;
  return ReadFile(fmt::format("/proc/{}/net/udp", pid)).find(":0043 ") != std::string::npos;
}

Result<std::vector<netip::Addr>> Discover(std::string ifname, std::chrono::milliseconds limit,
                                          bool* ended_early = nullptr) {
  return Await([](std::string ifname, std::chrono::milliseconds limit, bool* early) -> Task<Result<std::vector<netip::Addr>>> {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limit);
    auto r = co_await ResolveDNSFromDHCP(ctx, std::move(ifname));
    if (early) *early = !ctx.Done();
    cancel();
    co_return r;
  }(std::move(ifname), limit, ended_early));
}

TEST(ResolveDNSFromDHCP, UnknownInterfaceFailsBeforeSending) {
  auto r = Discover("zarvo-no-such0", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "interface not found") << r.error().Text();
}

TEST(ResolveDNSFromDHCP, AgainstDnsmasqInNetworkNamespaces) {
  if (Inner()) GTEST_SKIP() << "inner run";
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  testing::NetnsLab lab;
  const std::string cns = lab.Add("zdhc"), sns = lab.Add("zdhs");
  std::vector<std::string> steps;
  for (int i = 0; i < 3; ++i) {
    steps.push_back(fmt::format("ip -n {} link add zdc{} address 02:00:5e:7{}:00:02 type veth peer name zds{} netns {}",
                                cns, i, i, i, sns));
    steps.push_back(fmt::format("ip -n {} addr add 10.{}.0.1/24 dev zds{}", sns, 77 + i, i));
    steps.push_back(fmt::format("ip -n {} link set zdc{} up", cns, i));
    steps.push_back(fmt::format("ip -n {} link set zds{} up", sns, i));
  }
  lab.Run(steps);
  ZARVO_REQUIRE_NETNS(lab);

  testing::TempDir dir;
  const std::string log = dir.File("dnsmasq.log");
  std::unique_ptr<testing::Peer> server;
  {
    auto p = testing::Peer::Start(
        {"ip", "netns", "exec", sns, "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--port=0",
         "--no-resolv", "--no-hosts", "--no-ping", "--interface=zds0", "--interface=zds2",
         "--dhcp-range=set:withdns,10.77.0.100,10.77.0.150,255.255.255.0,1h",
         "--dhcp-range=set:nodns,10.79.0.100,10.79.0.150,255.255.255.0,1h",
         "--dhcp-option=tag:withdns,option:dns-server,10.77.0.53,10.77.0.54", "--dhcp-option=tag:nodns,6",
         "--dhcp-leasefile=" + dir.File("leases"), "--log-dhcp", "--log-facility=-"},
        log);
    ASSERT_TRUE(p);
    server = std::make_unique<testing::Peer>(std::move(*p));
  }
  for (int i = 0; i < 250 && !ServesDhcp(server->pid()); ++i) {
    ASSERT_TRUE(server->Running()) << "dnsmasq ended:\n" << ReadFile(log);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ServesDhcp(server->pid())) << "dnsmasq did not open port 67:\n" << ReadFile(log);

  std::string cmd = fmt::format("ZARVO_DHCP_INNER=1 ip netns exec {} /proc/{}/exe --gtest_filter='DhcpInner.*' 2>&1",
                                cns, ::getpid());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out << "\n" << ReadFile(log);
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

// --- Inner cases, run inside the client namespace ---------------------------

class DhcpInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Inner()) GTEST_SKIP() << "runs inside the namespace only";
    iface::FlushCache();
    // The DISCOVER is sent once: wait until the links carry frames.
    for (const char* name : {"zdc0", "zdc1", "zdc2"}) {
      const std::string operstate = fmt::format("/sys/class/net/{}/operstate", name);
      (void)testing::WaitUntil([&] { return ReadFile(operstate) == "up\n"; });
      ASSERT_EQ(ReadFile(operstate), "up\n") << name;
    }
  }
};

TEST_F(DhcpInner, OfferedServersInOrder) {
  auto r = Discover("zdc0", 10s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<netip::Addr>{IP("10.77.0.53"), IP("10.77.0.54")}));
}

TEST_F(DhcpInner, OfferWithoutServersFailsAtOnce) {
  bool early = false;
  auto r = Discover("zdc2", 10s, &early);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DNS option not found");
  EXPECT_TRUE(early);  // not at the deadline
}

TEST_F(DhcpInner, NoServerOnTheLinkIsNotResponding) {
  auto r = Discover("zdc1", 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DHCP not responding");
}

}  // namespace
}  // namespace zarvo::dhcp
