// Flow records from SOCKS targets and HTTP hosts, additions order, the LAN
// filter, skip-auth, listen-address checks and the loop back-off.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "platform/socket.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

namespace zarvo::inbound {
namespace {

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }
netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

TEST(ParseSocksAddr, Targets) {
  struct Case {
    std::vector<uint8_t> target;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {{1, 10, 0, 0, 1, 0x01, 0xbb}, "", "10.0.0.1", 443},
      {{3, 13, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', '.', '.', 0, 80}, "example.com", "", 80},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53}, "", "10.0.0.1", 53},
      {{4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "", "2001:db8::1", 53},
      {{9, 1, 2, 3}, "", "", 0},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    ParseSocksAddr(c.target, m);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.ToString() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(ParseHTTPAddr, Hosts) {
  struct Case {
    std::string in, remote;
  };
  for (const auto& c : std::vector<Case>{{"example.com", "example.com:80"},
                                         {"example.com.:8080", "example.com:8080"},
                                         {"[2001:db8::1]:443", "[2001:db8::1]:443"},
                                         {"[2001:db8::1]", "[2001:db8::1]:80"},
                                         {"10.0.0.1:443", "10.0.0.1:443"}}) {
    constant::Metadata m;
    ParseHTTPAddr(c.in, m);
    EXPECT_EQ(m.RemoteAddress(), c.remote) << c.in;
  }
}

// A datagram with or without the inbound address.
class FakePacket : public constant::UDPPacket {
 public:
  net::ConstBytes Data() const override { return {}; }
  void Drop() override {}
  constant::NetAddr LocalAddr() const override { return netip::AddrPort(IP("192.0.2.7"), 5353); }
  async::Task<Result<size_t>> WriteBack(net::ConstBytes, netip::AddrPort) override { co_return size_t{0}; }
};
class FakePacketIn final : public FakePacket, public constant::UDPPacketInAddr {
 public:
  netip::AddrPort InAddr() const override { return {IP("127.0.0.1"), 7890}; }
};

TEST(Constructors, PacketAndAdditions) {
  const std::vector<uint8_t> target{1, 8, 8, 8, 8, 0, 53};
  FakePacket plain;
  auto m = NewPacket(target, plain, constant::Type::SOCKS5, {});
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->SrcIP, IP("192.0.2.7"));
  EXPECT_EQ(m->SrcPort, 5353);
  EXPECT_FALSE(m->InIP.IsValid());
  EXPECT_EQ(m->InPort, 0);
  ASSERT_NE(m->RawDstAddr.AddrPort(), nullptr);
  EXPECT_EQ(m->RawDstAddr.AddrPort()->ToString(), "8.8.8.8:53");

  FakePacketIn in;
  // The caller's additions run after the constructor's own.
  m = NewPacket(target, in, constant::Type::TUNNEL,
                {WithSrcAddr(netip::AddrPort(IP("10.1.1.1"), 1)), WithInName("fwd"), WithSpecialProxy("p"),
                 WithInUser("u"), WithSpecialRules("r"), WithDstAddr(netip::AddrPort(IP("1.1.1.1"), 2)),
                 Placeholder()});
  EXPECT_EQ(m->SrcIP, IP("10.1.1.1"));
  EXPECT_EQ(m->SrcPort, 1);
  EXPECT_EQ(m->InIP, IP("127.0.0.1"));
  EXPECT_EQ(m->InPort, 7890);
  EXPECT_EQ(m->InName, "fwd");
  EXPECT_EQ(m->InUser, "u");
  EXPECT_EQ(m->SpecialProxy, "p");
  EXPECT_EQ(m->SpecialRules, "r");
  EXPECT_EQ(m->RemoteAddress(), "1.1.1.1:2");
}

TEST(Filter, LanAndSkipAuth) {
  SetAllowedIPs({P("0.0.0.0/0"), P("::/0")});
  SetDisAllowedIPs({P("192.168.1.0/24")});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(netip::AddrPort(IP("192.168.1.5"), 1000)));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(netip::AddrPort(IP("10.0.0.2"), 1000)));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(netip::AddrPort(IP("::ffff:10.0.0.2"), 1000)));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(constant::NetAddr(net::CustomAddr("pipe", "pipe"))));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(constant::NetAddr()));
  SetAllowedIPs({});  // an empty allowed list refuses every peer
  EXPECT_FALSE(IsRemoteAddrDisAllowed(netip::AddrPort(IP("10.0.0.2"), 1000)));
  SetDisAllowedIPs({});

  SetSkipAuthPrefixes({});
  EXPECT_FALSE(SkipAuthRemoteAddr(netip::AddrPort(IP("127.0.0.1"), 1)));
  SetSkipAuthPrefixes({P("127.0.0.0/8")});
  EXPECT_TRUE(SkipAuthRemoteAddr(netip::AddrPort(IP("::ffff:127.0.0.1"), 1)));
  EXPECT_FALSE(SkipAuthRemoteAddr(netip::AddrPort(IP("10.0.0.1"), 1)));
  SetSkipAuthPrefixes({});
}

TEST(Listen, AddressesAreNeverResolved) {
  struct Case {
    std::string network, address, want;
  };
  for (const auto& c : std::vector<Case>{{"tcp6", "localhost:7890", "[::1]:7890"},
                                         {"tcp", "localhost:7890", "127.0.0.1:7890"},
                                         {"udp", ":53", ":53"},
                                         {"tcp", "10.0.0.1:1", "10.0.0.1:1"},
                                         {"unix", "example.com:1", "example.com:1"},
                                         {"tcp", "no-port", "no-port"}}) {
    auto r = PreResolve(c.network, c.address);
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(*r, c.want);
  }
  auto bad = PreResolve("tcp", "example.com:80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid network address: example.com:80");

  ListenConfig lc;
  auto refused = lc.ListenNow("tcp", "example.com:0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid network address: example.com:0");
  // An empty host listens on both families.
  auto any = lc.ListenNow("tcp", ":0");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_TRUE((*any)->Addr().addr().Is6());
  (*any)->Close();
}

TEST(Listen, RoutingMarkFailureFailsTheListen) {
  if (!platform::RoutingMarkSupported()) GTEST_SKIP() << "no routing marks on this system";
  ListenConfig lc(1234);
  auto l = lc.ListenNow("tcp", "127.0.0.1:0");
  if (l) {
    // Allowed (CAP_NET_ADMIN): the mark is on the socket.
    (*l)->Close();
    SUCCEED();
  } else {
    EXPECT_NE(l.error().Text().find("operation not permitted"), std::string::npos) << l.error().Text();
  }
}

// The protocol of a socket (SO_PROTOCOL).
int Protocol(int fd) {
  int v = 0;
  socklen_t l = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &l);
  return v;
}

// With the switch on, a listener speaks multipath TCP to a multipath
// client; with it off, the same client gets plain TCP.
TEST(Listen, MultipathTcpFollowsTheSwitch) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (probe < 0) GTEST_SKIP() << "this kernel refuses multipath TCP sockets";
  ::close(probe);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    SetMPTCP(on);
    ListenConfig lc;
    auto l = lc.ListenNow("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*l)->Addr().port());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
    auto c = testing::Await((*l)->Accept());
    ASSERT_TRUE(c) << c.error().Text();
    auto* tcp = dynamic_cast<net::TcpConn*>(c->get());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(Protocol(static_cast<int>(tcp->Socket().native_handle())), on ? IPPROTO_MPTCP : IPPROTO_TCP);
    (*c)->Close();
    ::close(fd);
    (*l)->Close();
  }
  SetMPTCP(false);
}

// A system that refuses multipath TCP (switched off in a network namespace
// of this test's own) gets plain TCP listeners, and one warning.
TEST(Listen, MultipathRefusedFallsBackToPlainTcp) {
  std::string skip;
  testing::LogCapture log;
  std::thread t([&] {
    // Namespaces belong to the thread: the sockets below open in this one.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "network namespaces are refused here (unshare: CAP_SYS_ADMIN missing)";
      return;
    }
    std::ofstream off("/proc/sys/net/mptcp/enabled");
    if (!(off << "0" << std::flush)) {
      skip = "multipath TCP cannot be switched off here";
      return;
    }
    SetMPTCP(true);
    ListenConfig lc;
    for (int i = 0; i < 2; ++i) {
      auto l = lc.ListenNow("tcp", "0.0.0.0:0");
      EXPECT_TRUE(l) << l.error().Text();
      if (l) (*l)->Close();
    }
    SetMPTCP(false);
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(log.Count("multipath TCP is not available"), 1u) << log.All();
}

TEST(Backoff, ShortageWaitsAndDoubles) {
  LoopBackoff b("accept test");
  const Error transient = Error::FromErrno(ECONNABORTED);
  const Error shortage = Error::FromErrno(EMFILE);
  EXPECT_EQ(b.Failed(transient).count(), 0);
  EXPECT_EQ(b.Failed(Error("closed")).count(), 0);
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(b.Failed(shortage).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Succeeded();
  EXPECT_EQ(b.Failed(Error::FromErrno(ENOBUFS)).count(), 5);
}

}  // namespace
}  // namespace zarvo::inbound
