// The TUN inbound: its parsers and hijack rule, New's failures and retry
// rule, and real adapters. This binary enters a network namespace of its
// own as it loads, so every adapter, rule and route stays there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/common/value/yaml.h"
#include "engine/component/resolver/relay.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/listener.h"
#include "engine/listener/sing_tun/sing_tun.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::sing_tun {
namespace {

const bool kTunNamespace = ::unshare(CLONE_NEWNET) == 0;

using testing::LogCapture;

netip::Prefix Pfx(const char* s) { return *netip::ParsePrefix(s); }

TEST(Parsers, Ranges) {
  struct Case {
    std::vector<std::string> in;
    std::string err;  // empty: ok
    std::vector<Range> out;
  } cases[] = {
      {{"1000"}, "missing ':' in range: 1000", {}},
      {{":5"}, "missing range start: :5", {}},
      {{"5:"}, "missing range end: 5:", {}},
      {{"0x10:0x20"}, "", {{7, 7}, {16, 32}}},
      {{"0o10:0b11", "010:11"}, "", {{7, 7}, {8, 3}, {8, 11}}},
      {{"x:1"}, "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax", {}},
      {{"1:4294967296"},
       "parse range end: strconv.ParseUint: parsing \"4294967296\": value out of range",
       {}},
  };
  for (const Case& c : cases) {
    auto r = ParseRanges({7}, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in[0] << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out) << c.in[0];
    } else {
      ASSERT_FALSE(r.has_value()) << c.in[0];
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(Parsers, MacAndDnsHijack) {
  for (const char* ok :
       {"00:00:5e:00:53:01", "00-00-5E-00-53-01", "0000.5e00.5301", "02:00:5e:10:00:00:00:01"})
    EXPECT_TRUE(ParseMAC(ok).has_value()) << ok;
  for (const char* bad : {"00:00:5e:00:53", "00:00:5e:00:53:0g", "00:00-5e:00:53:01", "0000.5e00-5301", ""}) {
    auto r = ParseMAC(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), std::string("address ") + bad + ": invalid MAC address");
  }
  struct Case {
    const char* in;
    const char* out;
  } hijack[] = {
      {"any:53", "0.0.0.0:53"}, {"udp://1.1.1.1:53", "1.1.1.1:53"}, {"tcp://[::1]:5353", "[::1]:5353"}};
  for (const Case& c : hijack) {
    auto r = ParseDnsHijack(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->ToString(), c.out);
  }
  EXPECT_FALSE(ParseDnsHijack("abc").has_value());
}

TEST(Handler, HijackRule) {
  auto handler = [](std::vector<const char*> entries) {
    std::vector<netip::AddrPort> l;
    for (const char* e : entries) l.push_back(*netip::ParseAddrPort(e));
    return ListenerHandler(nullptr, l, {}, {}, false, nullptr);
  };
  struct Case {
    std::vector<const char*> entries;
    const char* dst;
    bool hijack;
  } cases[] = {
      {{"0.0.0.0:53"}, "8.8.8.8:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},  // any family
      {{"0.0.0.0:53"}, "8.8.8.8:5353", false},
      {{"0.0.0.0:5353"}, "8.8.8.8:5353", false},  // unspecified: port 53 only
      {{"0.0.0.0:5353"}, "9.9.9.9:53", true},
      {{"198.18.0.2:53"}, "198.18.0.2:53", true},
      {{"198.18.0.2:53"}, "198.18.0.1:53", false},
      {{}, "1.1.1.1:53", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(handler(c.entries).ShouldHijackDns(*netip::ParseAddrPort(c.dst)), c.hijack) << c.dst;
}

// New fails on these before it opens anything.
TEST(New, ErrorsBeforeTheAdapter) {
  auto tunnel = std::make_shared<testing::FlowRecorder>();
  struct Case {
    std::function<void(lconfig::Tun&)> set;
    std::string err;
  } cases[] = {
      {[](auto& t) { t.IncludeUIDRange = {"1000"}; }, "parse include_uid_range: missing ':' in range: 1000"},
      {[](auto& t) { t.ExcludeUIDRange = {":5"}; }, "parse exclude_uid_range: missing range start: :5"},
      {[](auto& t) { t.ExcludeSrcPortRange = {"5:"}; },
       "parse exclude_src_port_range: missing range end: 5:"},
      {[](auto& t) { t.ExcludeDstPortRange = {"a:b"}; },
       "parse exclude_dst_port_range: parse range start: strconv.ParseUint: parsing \"a\": invalid syntax"},
      {[](auto& t) { t.IncludeMACAddress = {"zz"}; },
       "parse include_mac_address: address zz: invalid MAC address"},
      {[](auto& t) { t.ExcludeMACAddress = {"zz"}; },
       "parse exclude_mac_address: address zz: invalid MAC address"},
      {[](auto& t) { t.DNSMode = "fake-ip"; }, "invalid dns-mode: fake-ip"},
      {[](auto& t) { t.DNSHijack = {"abc"}; }, "parse dns-hijack url error: "},
  };
  for (const Case& c : cases) {
    lconfig::Tun t;
    t.Enable = true;
    c.set(t);
    auto l = New(tunnel, {}, t);
    ASSERT_FALSE(l.has_value()) << c.err;
    EXPECT_EQ(l.error().Text().rfind(c.err, 0), 0u) << l.error().Text();
  }
}

TEST(New, AdapterAttemptsFollowTheOneSecondRule) {
  auto tunnel = std::make_shared<testing::FlowRecorder>();
  lconfig::Tun t;
  t.Inet4Address = {Pfx("198.18.0.1/30")};
  // Each attempt takes `took` on a manual clock.
  auto run = [&](std::chrono::milliseconds took, int& calls) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    Seams s;
    s.now = [now] { return *now; };
    s.open = [now, took,
              &calls](const platform::TunOptions&) -> Result<std::unique_ptr<platform::TunDevice>> {
      ++calls;
      *now += took;
      return Fail(Error("device busy"));
    };
    return New(tunnel, {}, t, s);
  };
  {
    LogCapture logs;
    int calls = 0;
    auto r = run(std::chrono::milliseconds(500), calls);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.error().Text(), "configure tun interface: device busy");
    EXPECT_EQ(logs.Count("Start Tun interface timeout"), 0u);
  }
  {
    LogCapture logs;
    int calls = 0;
    auto r = run(std::chrono::seconds(2), calls);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(r.error().Text(), "configure tun interface: device busy");
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(logs.Has("Start Tun interface timeout: device busy [retrying " + std::to_string(i) + "/3]"))
          << logs.All();
  }
  // Nothing stays behind: the DNS address went back off the blacklist.
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

class TunNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kTunNamespace) ZARVO_SKIP_OR_FAIL_IN_CI("network namespaces are refused here (unshare)");
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) ZARVO_SKIP_OR_FAIL_IN_CI("/dev/net/tun is not usable");
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
  static lconfig::Tun Record() {
    lconfig::Tun t;
    t.Enable = true;
    t.Stack = constant::TUNStack::System;
    t.Inet4Address = {Pfx("198.18.0.1/30")};
    t.Inet6Address = {Pfx("fdfe:dcba:9876::1/126")};
    return t;
  }
  // A TCP flow and a datagram through a TUN with this stack.
  void FlowsOf(constant::TUNStack stack, bool gso);
  std::shared_ptr<testing::FlowRecorder> tunnel_ = std::make_shared<testing::FlowRecorder>();
};

TEST_F(TunNs, RecordAddressTextAndDnsBlacklist) {
  lconfig::Tun t = Record();
  t.AutoRedirect = true;
  auto l = New(tunnel_, {}, t);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Name(), "Orvo");
  EXPECT_EQ((*l)->Config().Device, "Orvo");
  EXPECT_EQ((*l)->Config().GSOMaxSize, 65536u);
  EXPECT_FALSE((*l)->Config().AutoRedirect);
  EXPECT_EQ((*l)->Config().MTU, 0u);  // the record keeps its zero
  EXPECT_EQ((*l)->Address(),
            "Orvo([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: false, auto redir: false, "
            "ip stack: System, dns mode: ");
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  EXPECT_EQ((*l)->Close(), std::nullopt);
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_NE(std::system("ip link show Orvo >/dev/null 2>&1"), 0);
}

// Where systemd-resolved runs (its runtime folder exists), the adapter's
// DNS addresses and "~." go to resolvectl at start and a revert at Close;
// a stand-in resolvectl records its arguments.
TEST_F(TunNs, ResolvedGetsTheDnsAddressesUntilClose) {
  namespace fs = std::filesystem;
  zarvo::testing::TempDir scratch;
  const fs::path root = scratch.path();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "resolve");
  std::string log = (root / "calls.log").string();
  std::ofstream(root / "bin" / "resolvectl")
      << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << log << "'\necho >> '" << log
      << "'\n";
  fs::permissions(root / "bin" / "resolvectl", fs::perms::owner_all);
  auto calls = [&] {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  Seams seams;
  seams.resolved.runtimeDir = (root / "resolve").string();
  seams.resolved.path = (root / "bin").string();
  lconfig::Tun t = Record();
  t.Device = "rsvtun";
  auto l = New(tunnel_, {}, t, seams);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(calls(), "[dns][rsvtun][198.18.0.2][fdfe:dcba:9876::2]\n[domain][rsvtun][~.]\n");
  EXPECT_FALSE((*l)->Close().has_value());
  EXPECT_FALSE((*l)->Close().has_value());
  EXPECT_EQ(calls(),
            "[dns][rsvtun][198.18.0.2][fdfe:dcba:9876::2]\n[domain][rsvtun][~.]\n[revert][rsvtun]\n");
}

TEST_F(TunNs, StacksByName) {
  struct Case {
    constant::TUNStack stack;
    std::string congestion;
    std::string err;
    bool warns = false;
  } cases[] = {{constant::TUNStack::Mixed, "", ""},
               {constant::TUNStack::GVisor, "reno", ""},
               {constant::TUNStack::Mips, "", ""},
               {constant::TUNStack::GVisor, "bbr", "", true},
               {static_cast<constant::TUNStack>(9), "", "unknown stack: unknown"}};
  for (const Case& c : cases) {
    LogCapture logs;
    lconfig::Tun t = Record();
    t.Stack = c.stack;
    t.CongestionController = c.congestion;
    auto l = New(tunnel_, {}, t);
    EXPECT_EQ(logs.Count("[TUN] unknown congestion controller bbr, using cubic"), c.warns ? 1u : 0u);
    if (c.err.empty()) {
      EXPECT_TRUE(l.has_value()) << l.error().Text();
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().Text(), c.err);
    }
    // Either way the adapter is gone afterwards.
    if (l) (*l)->Close();
    EXPECT_NE(std::system("ip link show Orvo >/dev/null 2>&1"), 0);
  }
}

TEST_F(TunNs, OneAutoDetectTunAtATime) {
  lconfig::Tun a = Record();
  a.AutoDetectInterface = true;
  auto first = New(tunnel_, {}, a);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto installed = dialer::GlobalInterfaceFinder().Load();
  ASSERT_NE(installed, nullptr);
  lconfig::Tun b = a;
  b.Device = "second";
  b.Inet4Address = {Pfx("198.19.0.1/30")};
  b.Inet6Address.clear();
  auto second = New(tunnel_, {}, b);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::GlobalInterfaceFinder().Load(), installed);
  // Its own name is never the answer: with only the adapter about, the
  // finder says "<invalid>".
  EXPECT_EQ(installed->FindInterfaceName(*netip::ParseAddr("198.18.0.2")), "<invalid>");
  EXPECT_EQ((*first)->Close(), std::nullopt);
  EXPECT_EQ(dialer::GlobalInterfaceFinder().Load(), nullptr);
}

TEST_F(TunNs, FlowsReachTheTunnelWithTheirEnds) {
  for (bool gso : {false, true})
    for (auto stack : {constant::TUNStack::System, constant::TUNStack::GVisor}) {
      SCOPED_TRACE(std::string(constant::String(stack)) + (gso ? " gso" : ""));
      tunnel_ = std::make_shared<testing::FlowRecorder>();
      FlowsOf(stack, gso);
    }
}

void TunNs::FlowsOf(constant::TUNStack stack, bool gso) {
  lconfig::Tun t = Record();
  t.Stack = stack;
  t.GSO = gso;
  t.AutoRoute = true;
  t.RouteAddress = {Pfx("10.78.0.0/16")};
  std::optional<platform::TunOptions> opened;
  Seams seams;
  seams.open = [&opened](const platform::TunOptions& o) {
    opened = o;
    return platform::OpenTun(o);
  };
  auto l = New(tunnel_, {}, t, seams);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->offload, gso);
  EXPECT_EQ(opened->offload_max_size, 65536u);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  ::inet_pton(AF_INET, "10.78.1.2", &to.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char b[8];
  EXPECT_EQ(::recv(s, b, sizeof b, 0), 2);
  ::close(s);
  auto tcp = tunnel_->TCP();
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].Type, constant::Type::TUN);
  EXPECT_EQ(tcp[0].DstIP.ToString(), "10.78.1.2");
  EXPECT_EQ(tcp[0].DstPort, 443);
  EXPECT_EQ(tcp[0].SrcIP.ToString(), "198.18.0.1");
  EXPECT_EQ(tcp[0].InName, "DEFAULT-TUN");

  // A datagram, and its answer from another address.
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  to.sin_port = htons(9000);
  ASSERT_EQ(::sendto(u, "hey", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  EXPECT_EQ(::recvfrom(u, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl), 3);
  EXPECT_EQ(ntohs(from.sin_port), 53);
  ::close(u);
  auto udp = tunnel_->UDP();
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].DstIP.ToString(), "10.78.1.2");
  EXPECT_EQ((*l)->Close(), std::nullopt);
}

TEST_F(TunNs, NamedInboundCarriesItsAdditions) {
  LogCapture logs;
  auto entry = value::ParseYAML(
      "{name: tun-in, type: tun, stack: system, device: ztn1, inet4-address: [198.18.0.1/30], auto-route: "
      "true, "
      "route-address: [10.79.0.0/16], rule: sub1, proxy: DIRECT}");
  ASSERT_TRUE(entry.has_value());
  auto in = linbound::ParseListener(entry->AsMapping());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  ASSERT_TRUE((*in)->Listen(tunnel_).has_value());
  EXPECT_TRUE(logs.Has("Tun[tun-in] proxy listening at: ztn1([198.18.0.1/30],[]), mtu: 9000")) << logs.All();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "10.79.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char b[8];
  EXPECT_EQ(::recv(s, b, sizeof b, 0), 2);
  ::close(s);
  auto tcp = tunnel_->TCP();
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].InName, "tun-in");
  EXPECT_EQ(tcp[0].SpecialRules, "sub1");
  EXPECT_EQ(tcp[0].SpecialProxy, "DIRECT");
  EXPECT_TRUE((*in)->Close().has_value());
  EXPECT_EQ((*in)->Address(),
            "ztn1([198.18.0.1/30],[]), mtu: 9000, auto route: true, auto redir: false, ip stack: "
            "System, dns mode: ");
}

// Without a stack key the named inbound runs its default, the userspace
// stack named "mips".
TEST_F(TunNs, NamedInboundDefaultsToTheUserspaceStack) {
  LogCapture logs;
  auto entry = value::ParseYAML(
      "{name: tun-mips, type: tun, device: ztn2, inet4-address: [198.18.0.1/32], auto-route: true, "
      "route-address: [10.80.0.0/16]}");
  ASSERT_TRUE(entry.has_value());
  auto in = linbound::ParseListener(entry->AsMapping());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  ASSERT_TRUE((*in)->Listen(tunnel_).has_value()) << logs.All();
  EXPECT_NE((*in)->Address().find("ip stack: Mips"), std::string::npos) << (*in)->Address();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8443);
  ::inet_pton(AF_INET, "10.80.3.4", &to.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char b[8];
  EXPECT_EQ(::recv(s, b, sizeof b, 0), 2);
  ::close(s);
  auto tcp = tunnel_->TCP();
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].InName, "tun-mips");
  EXPECT_EQ(tcp[0].DstIP.ToString(), "10.80.3.4");
  EXPECT_EQ(tcp[0].DstPort, 8443);
  (void)(*in)->Close();
}

// A named inbound without a dns-hijack key answers DNS to port 53 of any
// address itself; a list it gives replaces that default whole.
TEST_F(TunNs, NamedInboundHijacksDnsUnlessItsListSaysOtherwise) {
  struct Case {
    const char* extra;
    bool hijacked;
  } cases[] = {{"", true}, {", dns-hijack: ['udp://10.81.9.9:53']", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    tunnel_ = std::make_shared<testing::FlowRecorder>();
    auto entry = value::ParseYAML(
        std::string(
            "{name: tun-dns, type: tun, device: ztn3, inet4-address: [198.18.0.1/30], auto-route: true, "
            "route-address: [10.81.0.0/16]") +
        c.extra + "}");
    ASSERT_TRUE(entry.has_value());
    auto in = linbound::ParseListener(entry->AsMapping());
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    ASSERT_TRUE((*in)->Listen(tunnel_).has_value());
    // A standard query for a.test A, id 0x5151.
    const uint8_t query[] = {0x51, 0x51, 0x01, 0x00, 0,   1,   0,   0, 0, 0, 0, 0,
                             1,    'a',  4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, "10.81.3.4", &to.sin_addr);
    ASSERT_EQ(::sendto(u, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof query));
    uint8_t b[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(u, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ::close(u);
    ASSERT_GE(n, 12);
    EXPECT_EQ(b[0], 0x51);
    EXPECT_EQ(b[1], 0x51);
    char at[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, at, sizeof at);
    if (c.hijacked) {
      // The engine's own answer, from the address asked; the tunnel never
      // saw the query.
      EXPECT_TRUE(b[2] & 0x80);
      EXPECT_STREQ(at, "10.81.3.4");
      EXPECT_TRUE(tunnel_->UDP().empty());
    } else {
      // The tunnel's echo of the query itself.
      EXPECT_FALSE(b[2] & 0x80);
      EXPECT_STREQ(at, "192.0.2.9");
      EXPECT_EQ(tunnel_->UDP().size(), 1u);
    }
    (void)(*in)->Close();
  }
}

// The mend of the manager's shutdown: it forgets the last record too, so
// the same enabled record starts a TUN again.
TEST_F(TunNs, ManagerStartsTheSameRecordAfterCleanup) {
  LogCapture logs;
  lconfig::Tun t = Record();
  listener::ReCreateTun(t, tunnel_);
  ASSERT_TRUE(logs.Has("[TUN] Tun adapter listening at: Orvo(")) << logs.All();
  listener::ReCreateTun(t, tunnel_);  // equal: only reloaded
  EXPECT_EQ(logs.Count("[TUN] Tun adapter listening at:"), 1u);
  EXPECT_EQ(listener::GetTunConf().GSOMaxSize, 65536u);
  listener::Cleanup();
  EXPECT_NE(std::system("ip link show Orvo >/dev/null 2>&1"), 0);
  listener::ReCreateTun(t, tunnel_);
  EXPECT_EQ(logs.Count("[TUN] Tun adapter listening at:"), 2u) << logs.All();
  // A failing record is stored disabled; the same record again tries again.
  lconfig::Tun bad = t;
  bad.Inet4Address = {Pfx("198.18.0.1/32")};  // no room for the stack's peer address
  listener::ReCreateTun(bad, tunnel_);
  EXPECT_EQ(logs.Count("Start TUN listening error:"), 1u) << logs.All();
  EXPECT_FALSE(listener::GetTunConf().Enable);
  listener::ReCreateTun(bad, tunnel_);
  EXPECT_EQ(logs.Count("Start TUN listening error:"), 2u) << logs.All();
  listener::Cleanup();
}

}  // namespace
}  // namespace zarvo::sing_tun
