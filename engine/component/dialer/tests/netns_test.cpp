// Interface binding shown for real: the test makes two network namespaces
// joined by two veth pairs and runs the inner cases inside the first one
// (this binary again, under `ip netns exec`).
//
//   ns A: zva0 10.200.0.1/24  <-->  ns B: zvb0 10.200.0.2/24 (socat echo :7000)
//         zvc0 10.201.0.1/24  <-->        zvd0 10.201.0.2/24
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/tests/helpers.h"
#include "engine/component/iface/iface.h"
#include "platform/socket.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"

namespace zarvo::dialer {
namespace {

using namespace std::chrono_literals;
using testing::Await;

// The outer test sets this variable on the command line of its child, which is how the same binary
// tells the two runs apart.
bool Inner() { return std::getenv("ZARVO_NETNS_INNER") != nullptr; }

TEST(InterfaceBinding, InNetworkNamespaces) {
  // The child's filter already leaves this test out; the skip also stops it from nesting when the
  // variable is set by hand.
  if (Inner()) GTEST_SKIP() << "inner run";
  ZARVO_REQUIRE_PROGRAM("socat");
  zarvo::testing::NetnsLab lab;
  const std::string a = lab.Add("zvA"), b = lab.Add("zvB");
  // Order matters: a veth pair must exist before its ends get addresses, and both ends must be up
  // before the link carries traffic.
  lab.Run({
      "ip -n " + a + " link add zva0 type veth peer name zvb0 netns " + b,
      "ip -n " + a + " link add zvc0 type veth peer name zvd0 netns " + b,
      "ip -n " + a + " addr add 10.200.0.1/24 dev zva0",
      "ip -n " + a + " addr add 10.201.0.1/24 dev zvc0",
      "ip -n " + b + " addr add 10.200.0.2/24 dev zvb0",
      "ip -n " + b + " addr add 10.201.0.2/24 dev zvd0",
      "ip -n " + a + " link set zva0 up",
      "ip -n " + a + " link set zvc0 up",
      "ip -n " + b + " link set zvb0 up",
      "ip -n " + b + " link set zvd0 up",
  });
  ZARVO_REQUIRE_NETNS(lab);
  // With fork, socat goes on listening after a connection ends. The inner cases need that, since
  // each probe in SetUp and each dial connects anew.
  auto echo = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", b, "socat", "TCP4-LISTEN:7000,bind=10.200.0.2,reuseaddr,fork", "EXEC:cat"});
  ASSERT_TRUE(echo);
  // The path goes through this process's pid because /proc/self would name whichever program
  // resolves it. Standard error is merged in so that the failure messages below show all the
  // child's output.
  std::string cmd = fmt::format("ZARVO_NETNS_INNER=1 ip netns exec {} /proc/{}/exe --gtest_filter='NetnsInner.*' 2>&1",
                                a, getpid());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipe is read to its end first; closing it earlier could cut the child off in the middle of
  // its output.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

// --- Inner cases, run inside namespace A ------------------------------------

class NetnsInner : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so an ordinary run never dials these
  // addresses.
  void SetUp() override {
    if (!Inner()) GTEST_SKIP() << "runs inside the namespace only";
    iface::FlushCache();
    // Wait for the echo peer in the other namespace.
    for (int i = 0; i < 100; ++i) {
      auto c = Await(DialContext(Context::Background(), "tcp", kPeer));
      if (c) {
        (*c)->Close();
        return;
      }
      // Up to 100 tries with a 50 ms pause after each failure give the peer at least 5 s to start
      // listening.
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the echo peer in the other namespace did not come up";
  }
  // Reads the options back from the socket itself, so the checks see what the kernel holds and not
  // what the dial asked for. The connection must be a net::TcpConn, as the cast is not checked.
  static platform::SocketOptionsView Opts(const net::ConnPtr& c) {
    auto* tcp = dynamic_cast<net::TcpConn*>(c.get());
    return *platform::ReadSocketOptions(static_cast<platform::SocketHandle>(tcp->Socket().native_handle()));
  }
  // Lies in the /24 of zva0, so plain routing leaves through that interface.
  static constexpr const char* kPeer = "10.200.0.2:7000";
};

TEST_F(NetnsInner, BindsToTheNamedInterface) {
  auto c = Await(DialContext(Context::Background(), "tcp", kPeer, {WithInterface("zva0")}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Opts(*c).bound_device, "zva0");
  EXPECT_EQ((*c)->LocalAddr().addr().ToString(), "10.200.0.1");
  (*c)->Close();

  // Bound to the other interface, the flow leaves through it (Linux then
  // takes the destination as on-link there), with that interface's address.
  auto other = Await(DialContext(Context::Background(), "tcp", kPeer, {WithInterface("zvc0")}));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(Opts(*other).bound_device, "zvc0");
  EXPECT_EQ((*other)->LocalAddr().addr().ToString(), "10.201.0.1");
  (*other)->Close();

  // The process-wide name and the interface finder apply when the dial has
  // no name of its own.
  GlobalInterfaceName().Store("zvc0");
  auto global = Await(DialContext(Context::Background(), "tcp", kPeer));
  // Cleared before the assertion, which returns from the test on failure and would leave the name
  // set for later cases in this process.
  GlobalInterfaceName().Store("");
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_EQ(Opts(*global).bound_device, "zvc0");
  (*global)->Close();
  // With the global name cleared, the same dial must leave the device unset again.
  auto unbound = Await(DialContext(Context::Background(), "tcp", kPeer));
  ASSERT_TRUE(unbound);
  EXPECT_EQ(Opts(*unbound).bound_device, "");
  (*unbound)->Close();

  struct Finder : InterfaceFinder {
    std::string FindInterfaceName(const netip::Addr& a) override {
      asked = a.ToString();
      return "zva0";
    }
    std::string asked;
  };
  auto finder = std::make_shared<Finder>();
  // The swap succeeds only if no finder is installed yet.
  ASSERT_TRUE(GlobalInterfaceFinder().CompareAndSwap(nullptr, finder));
  auto found = Await(DialContext(Context::Background(), "tcp", kPeer));
  // Taken out before the dial's result is checked, so a failed dial does not leave the finder
  // behind.
  ASSERT_TRUE(GlobalInterfaceFinder().CompareAndSwap(finder, nullptr));
  ASSERT_TRUE(found) << found.error().Text();
  // The finder is asked about the destination address alone, without its port.
  EXPECT_EQ(finder->asked, "10.200.0.2");
  EXPECT_EQ(Opts(*found).bound_device, "zva0");
  (*found)->Close();
}

TEST_F(NetnsInner, FallbackBindUsesTheInterfaceAddress) {
  auto c = Await(DialContext(Context::Background(), "tcp", kPeer, {WithInterface("zva0"), WithFallbackBind(true)}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr().addr().ToString(), "10.200.0.1");
  // Fallback binding sets the local address and no device, unlike the zva0 dial in the case above.
  EXPECT_EQ(Opts(*c).bound_device, "");
  (*c)->Close();

  // A "udp" listen picks the first IPv4 address and keeps the given port.
  netip::AddrPort peer(*netip::ParseAddr("10.200.0.2"), 7001);
  // Nothing is sent to the peer, so port 7001 needs no listener. The peer is in zva0's subnet, yet
  // the expected address is zvc0's: it comes from the named interface, not from the route.
  auto pc = Await(ListenPacket(Context::Background(), "udp", ":40123", peer,
                               {WithInterface("zvc0"), WithFallbackBind(true)}));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ((*pc)->LocalAddr().ToString(), "10.201.0.1:40123");
  (*pc)->Close();
}

TEST_F(NetnsInner, ListenPacketBindsForAGlobalPeer) {
  netip::AddrPort peer(*netip::ParseAddr("10.200.0.2"), 7001);
  // The peer is a global unicast address, the kind of destination the binding step acts on;
  // loopback and link-local ones are left alone.
  auto pc = Await(ListenPacket(Context::Background(), "udp", "", peer, {WithInterface("zva0")}));
  ASSERT_TRUE(pc) << pc.error().Text();
  auto* udp = dynamic_cast<net::UdpConn*>(pc->get());
  auto o = platform::ReadSocketOptions(static_cast<platform::SocketHandle>(udp->Socket().native_handle()));
  EXPECT_EQ(o->bound_device, "zva0");
  (*pc)->Close();
}

}  // namespace
}  // namespace zarvo::dialer
