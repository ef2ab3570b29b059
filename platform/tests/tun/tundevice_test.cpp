// The TUN device service for real: this binary enters a network namespace of
// its own as it loads (before any thread starts), so the adapters, rules and
// routes it makes never touch the machine's own. `ip` only reads state here
// and plays the other programs of the machine (veth uplinks, a crashed
// earlier run).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/netlink.h"
#include "platform/tundevice.h"
#include "tests/support/peers.h"

namespace zarvo::platform {
namespace {

const bool kOwnNamespace = ::unshare(CLONE_NEWNET) == 0;

std::string Out(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// What auto-route may change and Close must restore. A table once made
// stays known to the kernel though empty, so "does not exist" and nothing
// read the same.
std::string RoutingState() {
  std::string tables = Out("ip route show table 2022 2>/dev/null; ip -6 route show table 2022 2>/dev/null");
  std::string kept;
  for (size_t pos = 0; pos < tables.size();) {
    size_t end = tables.find('\n', pos);
    if (end == std::string::npos) end = tables.size();
    std::string line = tables.substr(pos, end - pos);
    if (line.rfind("Error:", 0) != 0 && line != "Dump terminated") kept += line + "\n";
    pos = end + 1;
  }
  return Out("ip rule") + Out("ip -6 rule") + kept + Out("ip -o link show | cut -d: -f2");
}

TunPrefix P(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  std::string addr = s.substr(0, slash);
  int bits = std::atoi(s.c_str() + slash + 1);
  bool v6 = addr.find(':') != std::string::npos;
  std::vector<uint8_t> b(v6 ? 16 : 4);
  EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), b.data()), 1) << text;
  return TunPrefix{b, bits};
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNamespace) ZARVO_SKIP_OR_FAIL_IN_CI("network namespaces are refused here (unshare)");
    ZARVO_REQUIRE_PROGRAM("ip");
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) ZARVO_SKIP_OR_FAIL_IN_CI("/dev/net/tun is not usable");
    // An uplink with a default route in each family, as on a real machine.
    ASSERT_TRUE(Sh("ip link set lo up"));
    Sh("ip link del zup0");
    ASSERT_TRUE(
        Sh("ip link add zup0 type veth peer name zup0p && ip link set zup0p up && ip link set zup0 up"));
    ASSERT_TRUE(Sh("ip addr add 10.20.0.2/24 dev zup0 && ip route add default via 10.20.0.1 metric 100"));
    ASSERT_TRUE(Sh(
        "ip -6 addr add fd00:20::2/64 dev zup0 nodad && ip -6 route add default via fd00:20::1 metric 100"));
  }
  void TearDown() override { Sh("ip link del zup0"); }

  static TunOptions Base() {
    TunOptions o;
    o.name = "ztun0";
    o.mtu = 1500;
    o.inet4_address = {P("198.18.0.1/30")};
    o.inet6_address = {P("fdfe:dcba:9876::1/126")};
    o.auto_route = true;
    return o;
  }
};

// The device the route lookup picks for a destination ("ip route get").
std::string Via(const std::string& args) {
  std::string out = Out("ip route get " + args);
  auto pos = out.find(" dev ");
  if (pos == std::string::npos) return out.find("unreachable") != std::string::npos ? "unreachable" : out;
  pos += 5;
  return out.substr(pos, out.find(' ', pos) - pos);
}

TEST_F(TunDeviceTest, AutoRouteCapturesBothFamiliesAndCloseRestoresState) {
  const std::string before = RoutingState();
  auto dev = OpenTun(Base());
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_GT((*dev)->Fd(), 0);
  EXPECT_EQ((*dev)->Name(), "ztun0");

  std::string link = Out("ip link show ztun0");
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  std::string addrs = Out("ip addr show ztun0");
  EXPECT_NE(addrs.find("198.18.0.1/30"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("fdfe:dcba:9876::1/126"), std::string::npos) << addrs;
  EXPECT_NE(Out("ip rule").find("9001:\tfrom all lookup 2022"), std::string::npos) << Out("ip rule");
  EXPECT_NE(Out("ip route show table 2022").find("default dev ztun0"), std::string::npos);

  EXPECT_EQ(Via("1.2.3.4"), "ztun0");
  EXPECT_EQ(Via("2001:db8::1"), "ztun0");
  // Without strict-route the main table's own subnets stay where they are.
  EXPECT_EQ(Via("10.20.0.9"), "zup0");

  EXPECT_EQ((*dev)->Close(), std::nullopt);
  EXPECT_EQ((*dev)->Close(), std::nullopt);
  EXPECT_EQ(RoutingState(), before);
  EXPECT_EQ(Via("1.2.3.4"), "zup0");
}

TEST_F(TunDeviceTest, RouteListsExclusionsAndSelectors) {
  TunOptions o = Base();
  o.rule_index = 7000;
  o.table_index = 3033;
  o.inet4_route_address = {P("10.0.0.0/8"), P("172.16.5.1/16")};
  o.inet4_route_exclude_address = {P("10.1.0.0/16")};
  o.exclude_uid = {{1000, 1999}};
  o.bypass_mark = 0x2333;
  o.exclude_interface = {"zin0"};
  auto dev = OpenTun(o);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  std::string table = Out("ip route show table 3033");
  EXPECT_NE(table.find("10.0.0.0/8 dev ztun0"), std::string::npos) << table;
  EXPECT_NE(table.find("172.16.0.0/16 dev ztun0"), std::string::npos) << table;
  EXPECT_EQ(table.find("default"), std::string::npos) << table;

  struct Case {
    std::string args, dev;
  } cases[] = {
      {"10.2.3.4", "ztun0"},             // in the route list
      {"172.16.9.9", "ztun0"},           // a listed prefix with host bits
      {"8.8.8.8", "zup0"},               // not listed: main table
      {"10.1.2.3", "zup0"},              // excluded
      {"10.2.3.4 uid 1500", "zup0"},     // excluded user
      {"10.2.3.4 uid 2000", "ztun0"},    // just past the range
      {"10.2.3.4 mark 0x2333", "zup0"},  // the engine's own sockets
      {"2001:db8::1", "ztun0"},          // no IPv6 list: the whole family
  };
  for (const Case& c : cases) EXPECT_EQ(Via(c.args), c.dev) << c.args;
  std::string rules = Out("ip rule");
  EXPECT_NE(rules.find("7000:\tfrom all iif zin0 [detached] lookup main"), std::string::npos) << rules;
  ASSERT_EQ((*dev)->Close(), std::nullopt);
  EXPECT_EQ(Out("ip rule").find("7000:"), std::string::npos);
  EXPECT_EQ(Out("ip route show table 3033"), "");
}

TEST_F(TunDeviceTest, IncludeUidCapturesOnlyThoseUsers) {
  TunOptions o = Base();
  o.include_uid = {{1000, 1000}};
  auto dev = OpenTun(o);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_EQ(Via("1.2.3.4 uid 1000"), "ztun0");
  EXPECT_EQ(Via("1.2.3.4 uid 1001"), "zup0");
  EXPECT_EQ(Via("1.2.3.4"), "zup0");
}

TEST_F(TunDeviceTest, StrictRouteLeavesNothingToFallThrough) {
  TunOptions o = Base();
  o.inet6_address.clear();
  o.strict_route = true;
  auto dev = OpenTun(o);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  // The uplink's own subnet goes into the adapter too, and the family the
  // adapter does not carry cannot leave by the uplink.
  EXPECT_EQ(Via("10.20.0.9"), "ztun0");
  EXPECT_EQ(Via("2001:db8::1"), "unreachable");
  ASSERT_EQ((*dev)->Close(), std::nullopt);
  EXPECT_EQ(Via("2001:db8::1"), "zup0");
}

TEST_F(TunDeviceTest, StaleRulesAndRoutesOfACrashedRunAreCleared) {
  const std::string before = RoutingState();
  // What a run killed with its adapter up leaves: its rules and a route of
  // its table on some other link.
  ASSERT_TRUE(
      Sh("ip rule add priority 9001 lookup 2022 && ip rule add priority 9000 lookup main "
         "suppress_prefixlength 0 && ip -6 rule add priority 9002 unreachable"));
  ASSERT_TRUE(Sh("ip route add 10.99.0.0/16 dev zup0 table 2022"));
  auto dev = OpenTun(Base());
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  std::string rules = Out("ip rule");
  EXPECT_EQ(rules.find("9001:\tfrom all lookup 2022"), rules.rfind("9001:\tfrom all lookup 2022")) << rules;
  EXPECT_EQ(Out("ip route show table 2022").find("10.99.0.0"), std::string::npos);
  ASSERT_EQ((*dev)->Close(), std::nullopt);
  EXPECT_EQ(RoutingState(), before);
}

TEST_F(TunDeviceTest, FailureHalfwayLeavesNothingBehind) {
  const std::string before = RoutingState();
  TunOptions o = Base();
  o.include_interface = {std::string(40, 'x')};  // the kernel refuses the rule
  auto dev = OpenTun(o);
  ASSERT_FALSE(dev.has_value());
  EXPECT_NE(dev.error().Text().find("add rule"), std::string::npos) << dev.error().Text();
  EXPECT_EQ(RoutingState(), before);

  struct Case {
    std::string name;
  } bad[] = {{""}, {"a-name-longer-than-15"}};
  for (const Case& c : bad) {
    TunOptions b = Base();
    b.name = c.name;
    EXPECT_FALSE(OpenTun(b).has_value()) << c.name;
  }
}

TEST_F(TunDeviceTest, DefaultInterfaceSkipsAdaptersAndFollowsChanges) {
  ASSERT_TRUE(
      Sh("ip link add zup1 type veth peer name zup1p && ip link set zup1p up && ip link set zup1 up && ip "
         "addr add 10.30.0.2/24 dev zup1"));
  auto first = FindDefaultInterface();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->name, "zup0");

  // A TUN adapter's default route in the main table is never the answer.
  TunOptions o = Base();
  o.auto_route = false;
  auto dev = OpenTun(o);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  ASSERT_TRUE(Sh("ip route add default dev ztun0 metric 1"));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto mon = StartDefaultInterfaceMonitor([&](const std::optional<DefaultInterface>& d) {
    std::lock_guard lock(mu);
    seen.push_back(d ? d->name : "<lost>");
    cv.notify_all();
  });
  ASSERT_TRUE(mon.has_value()) << mon.error().Text();
  ASSERT_TRUE((*mon)->Current().has_value());
  EXPECT_EQ((*mon)->Current()->name, "zup0");

  auto wait_for = [&](const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty() && seen.back() == name; });
  };
  ASSERT_TRUE(Sh("ip route add default via 10.30.0.1 metric 50"));
  EXPECT_TRUE(wait_for("zup1"));
  ASSERT_TRUE(Sh("ip link del zup1"));
  EXPECT_TRUE(wait_for("zup0"));
  // Both families' defaults go with the link.
  ASSERT_TRUE(Sh("ip link del zup0"));
  EXPECT_TRUE(wait_for("<lost>"));
  EXPECT_EQ((*mon)->Close(), std::nullopt);
}

TEST_F(TunDeviceTest, PacketsOutOfTheAdapterAndCloseWakesTheReader) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    TunOptions o = Base();
    o.auto_route = false;
    o.offload = offload;
    auto dev = OpenTun(o);
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    // With the offload every packet travels behind the kernel's header;
    // this kernel grants the segmentation of both families or neither.
    const TunOffloads off = (*dev)->Offloads();
    EXPECT_EQ(off.header, offload);
    EXPECT_EQ(off.tcp4, off.tcp6);
    if (off.tcp4) {
      EXPECT_TRUE(off.checksum);
    }
    std::vector<uint8_t> header(offload ? kTunOffloadHeader : 0);
    std::vector<uint8_t> wrong(offload ? 0 : kTunOffloadHeader);
    EXPECT_FALSE((*dev)->ReadFrame(wrong, header).has_value());
    // A datagram the system routes into the adapter comes out whole.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ::close(s);
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = (*dev)->ReadFrame(header, buf);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      // Router solicitations and the like may come first.
      if (*n == 20 + 8 + 4 && buf[0] >> 4 == 4 && buf[9] == 17) break;
    }
    EXPECT_EQ(std::memcmp(buf.data() + 28, "ping", 4), 0);
    // No segmentation on a datagram (the first header byte holds the
    // checksum flags, the second the segmentation type).
    if (offload) {
      EXPECT_EQ(header[1], 0);
    }

    std::thread reader([&] {
      auto n = (*dev)->Read(buf);
      EXPECT_FALSE(n.has_value());
      if (!n) EXPECT_TRUE(Is(n.error(), errs::Closed()));
    });
    EXPECT_EQ((*dev)->Close(), std::nullopt);
    reader.join();
    EXPECT_FALSE((*dev)->Write(buf).has_value());
    EXPECT_EQ(Out("ip link show ztun0").find("ztun0:"), std::string::npos);
  }
}

// Answers and monitor messages are parsed without trusting their lengths.
TEST(NetlinkParse, MalformedLengthsEndTheParse) {
  auto msg = [](uint32_t len, uint16_t type, size_t total) {
    std::vector<uint8_t> b(total, 0);
    nlmsghdr h{};
    h.nlmsg_len = len;
    h.nlmsg_type = type;
    std::memcpy(b.data(), &h, std::min(total, sizeof h));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
    size_t messages;
  } cases[] = {
      {"empty", {}, 0},
      {"short header", msg(16, 3, 8), 0},
      {"length below the header", msg(4, 3, 16), 0},
      {"length past the end", msg(64, 3, 32), 0},
      {"exact", msg(16, 3, 16), 1},
      {"trailing partial", msg(16, 3, 20), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(rtnl::SplitMessages(c.buf).size(), c.messages) << c.what;

  // Attributes: one good (8 bytes), then one that claims more than is left.
  std::vector<uint8_t> payload(4 + 8 + 8, 0);
  rtattr a{8, 1};
  std::memcpy(payload.data() + 4, &a, sizeof a);
  rtattr bad{200, 2};
  std::memcpy(payload.data() + 12, &bad, sizeof bad);
  auto attrs = rtnl::SplitAttrs(payload, 4);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].type, 1);
  EXPECT_EQ(attrs[0].value.size(), 4u);
  EXPECT_EQ(rtnl::SplitAttrs(payload, 400).size(), 0u);
  EXPECT_EQ(rtnl::AttrU32(attrs, 1), std::optional<uint32_t>(0));
  EXPECT_EQ(rtnl::AttrU32(attrs, 2), std::nullopt);
}

}  // namespace
}  // namespace zarvo::platform
