// The DHCP client's refresh rule with a scripted discovery, interface and
// clock, and end to end against dnsmasq's DHCP and DNS server on the far end
// of a veth pair in network namespaces the test makes.
#include "engine/dns/dhcp_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/common/net/notifier.h"
#include "engine/component/iface/iface.h"
#include "engine/dns/tests/system_client_test_util.h"
#include "engine/dns/tests/test_util.h"
#include "tests/support/coro.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::dns {
namespace {

using testutil::IP;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IPs = std::vector<netip::Addr>;

// A discovery the test answers: each call waits until the test releases it
// with a result.
struct Discovery {
  struct State {
    std::mutex mu;
    int calls = 0;
    std::vector<Result<IPs>> answers;  // one per call, in order
    net::Notifier changed;              // for the discovery's coroutines
    std::condition_variable started;    // for the test's thread
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  static Task<Result<IPs>> Run(std::shared_ptr<State> st, Context ctx) {
    size_t mine;
    {
      std::lock_guard lk(st->mu);
      mine = st->calls++;
      st->changed.Notify();
      st->started.notify_all();
    }
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(st->mu);
        if (st->answers.size() > mine) co_return st->answers[mine];
        gen = st->changed.Generation();
      }
      if (ctx.Done()) co_return Fail(Error("DHCP not responding"));
      co_await st->changed.Wait(gen);
    }
  }
  DhcpDiscoverer Fn() const {
    auto s = st;
    return [s](Context ctx, std::string) { return Run(s, std::move(ctx)); };
  }
  void Answer(Result<IPs> r) {
    std::lock_guard lk(st->mu);
    st->answers.push_back(std::move(r));
    st->changed.Notify();
  }
  int Calls() {
    std::lock_guard lk(st->mu);
    return st->calls;
  }
  // Waits (bounded) until the n-th call has started.
  bool WaitCalls(int n) {
    std::unique_lock lk(st->mu);
    return st->started.wait_for(lk, 20s, [&] { return st->calls >= n; });
  }
};

Result<Msg> AskWithin(const ClientPtr& c, Clock::duration limit = 20s) {
  return testing::Await([](ClientPtr c, Clock::duration limit) -> Task<Result<Msg>> {
    Msg q;
    dnsmsg::SetQuestion(q, "dhcp.test.", dnsmsg::TypeA);
    auto [ctx, cancel] = async::WithTimeout(Context::Background(), limit);
    auto r = co_await c->ExchangeContext(ctx, std::move(q));
    cancel();
    co_return r;
  }(c, limit));
}

class DhcpClientTest : public ::testing::Test {
 protected:
  ClientPtr Make() {
    DhcpClientOptions o;
    o.ifaceName = "eth9";
    o.makeUdp = maker_.Fn();
    o.batch = testutil::AskInTurn;
    o.discover = discovery_.Fn();
    o.ifaceAddr = [this](const std::string& name) -> Result<netip::Prefix> {
      std::lock_guard lk(mu_);
      EXPECT_EQ(name, "eth9");
      ++checks_;
      return prefix_;
    };
    o.now = [this] {
      std::lock_guard lk(mu_);
      return now_;
    };
    return NewDhcpClient(std::move(o));
  }
  void Advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  void SetPrefix(Result<netip::Prefix> p) {
    std::lock_guard lk(mu_);
    prefix_ = std::move(p);
  }

  std::mutex mu_;
  Clock::time_point now_ = Clock::now();
  Result<netip::Prefix> prefix_ = netip::Prefix(IP("192.168.7.20"), 24);
  int checks_ = 0;
  Discovery discovery_;
  testutil::Maker maker_;
};

TEST_F(DhcpClientTest, FirstExchangeWaitsAndLaterOnesUseTheLearnedServers) {
  auto c = Make();
  EXPECT_EQ(c->Address(), "");
  std::thread answer([&] {
    ASSERT_TRUE(discovery_.WaitCalls(1));
    discovery_.Answer(IPs{IP("192.168.7.1"), IP("2001:db8::53")});
  });
  auto r = AskWithin(c);
  answer.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(c->Address(), "udp://192.168.7.1:53,udp://[2001:db8::53]:53");
  ASSERT_EQ(maker_.Count(), 2u);
  EXPECT_EQ((*maker_.made)[0].proxy, "eth9");  // queries leave through the interface

  // Within the hour: no new discovery; the interface is checked every 20 s.
  Advance(19s);
  ASSERT_TRUE(AskWithin(c));
  EXPECT_EQ(checks_, 1);
  Advance(2s);
  ASSERT_TRUE(AskWithin(c));
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(discovery_.Calls(), 1);

  // After an hour a refresh starts; the old servers answer meanwhile.
  Advance(1h);
  ASSERT_TRUE(AskWithin(c));
  ASSERT_TRUE(discovery_.WaitCalls(2));
  ASSERT_TRUE(AskWithin(c));  // still the old ones, refresh still running
  EXPECT_EQ(discovery_.Calls(), 2);
  discovery_.Answer(IPs{IP("192.168.7.2")});
  (void)testing::WaitUntil([&] { return c->Address() == "udp://192.168.7.2:53"; });
  EXPECT_EQ(c->Address(), "udp://192.168.7.2:53");

  // A new prefix is noticed at the next check and asks for new servers.
  SetPrefix(netip::Prefix(IP("10.1.0.5"), 16));
  Advance(21s);
  ASSERT_TRUE(AskWithin(c));
  ASSERT_TRUE(discovery_.WaitCalls(3));
  discovery_.Answer(IPs{});  // no servers at all
  (void)testing::WaitUntil([&] { return c->Address().empty(); });
  auto none = AskWithin(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "all DNS requests failed");
}

TEST_F(DhcpClientTest, CallerGivingUpLeavesTheRefreshForTheNext) {
  auto c = Make();
  auto early = AskWithin(c, 100ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), errs::ContextDeadline())) << early.error().Text();
  EXPECT_EQ(discovery_.Calls(), 1);
  std::thread answer([&] { discovery_.Answer(IPs{IP("192.168.7.1")}); });
  auto r = AskWithin(c);
  answer.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(discovery_.Calls(), 1);  // one refresh served both
}

TEST_F(DhcpClientTest, ErrorsOfTheInterfaceAndOfDhcp) {
  SetPrefix(Fail(Error("addr not found")));
  auto c = Make();
  auto r = AskWithin(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "addr not found");
  EXPECT_EQ(discovery_.Calls(), 0);

  // The interface gets its address: the next check (20 s on) refreshes.
  SetPrefix(netip::Prefix(IP("192.168.7.20"), 24));
  Advance(21s);
  std::thread answer([&] {
    ASSERT_TRUE(discovery_.WaitCalls(1));
    discovery_.Answer(Fail(Error("DNS option not found")));
  });
  r = AskWithin(c);
  answer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DNS option not found");
  // A DHCP failure stays until the servers expire.
  Advance(30min);
  r = AskWithin(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DNS option not found");
  EXPECT_EQ(discovery_.Calls(), 1);
}

TEST_F(DhcpClientTest, ABriefInterfaceFailureDoesNotOutliveTheInterface) {
  auto c = Make();
  std::thread answer([&] {
    ASSERT_TRUE(discovery_.WaitCalls(1));
    discovery_.Answer(IPs{IP("192.168.7.1")});
  });
  ASSERT_TRUE(AskWithin(c));
  answer.join();
  SetPrefix(Fail(Error("interface not found")));
  Advance(21s);
  auto r = AskWithin(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "interface not found");
  // Back with the same address: the learned servers answer again at the
  // next check, without waiting for the hour to end.
  SetPrefix(netip::Prefix(IP("192.168.7.20"), 24));
  Advance(21s);
  EXPECT_TRUE(AskWithin(c));
  EXPECT_EQ(discovery_.Calls(), 1);
}

// ---- end to end -------------------------------------------------------------------------

//   client ns                        server ns
//   zdq0 10.77.0.2/24  <-- veth -->  zdr0 10.77.0.1/24  dnsmasq: DHCP, DNS on :53
bool Inner() { return std::getenv("ZARVO_DHCP_CLIENT_INNER") != nullptr; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DhcpClientLive, LearnsAndAsksTheServersOfANamespaceLink) {
  if (Inner()) GTEST_SKIP() << "inner run";
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  testing::NetnsLab lab;
  const std::string cns = lab.Add("zdqc"), sns = lab.Add("zdqs");
  lab.Run({"ip -n " + cns + " link add zdq0 address 02:00:5e:7a:00:02 type veth peer name zdr0 netns " + sns,
           "ip -n " + cns + " addr add 10.77.0.2/24 dev zdq0",
           "ip -n " + sns + " addr add 10.77.0.1/24 dev zdr0",
           "ip -n " + cns + " link set zdq0 up",
           "ip -n " + sns + " link set zdr0 up"});
  ZARVO_REQUIRE_NETNS(lab);

  testing::TempDir dir;
  const std::string log = dir.File("dnsmasq.log");
  std::optional<testing::Peer> server;
  {
    auto p = testing::Peer::Start(
        {"ip", "netns", "exec", sns, "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--port=53",
         "--no-resolv", "--no-hosts", "--no-ping", "--interface=zdr0", "--bind-interfaces",
         "--address=/dhcp.test/192.0.2.88", "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,1h",
         "--dhcp-option=option:dns-server,10.77.0.1", "--dhcp-leasefile=" + dir.File("leases"), "--log-dhcp",
         "--log-facility=-"},
        log);
    ASSERT_TRUE(p);
    server.emplace(std::move(*p));
  }
  ASSERT_TRUE(testutil::WaitUdpPort(server->pid(), 67)) << ReadFile(log);
  ASSERT_TRUE(testutil::WaitUdpPort(server->pid(), 53)) << ReadFile(log);

  std::string cmd = fmt::format(
      "ZARVO_DHCP_CLIENT_INNER=1 ip netns exec {} /proc/{}/exe --gtest_filter='DhcpClientInner.*' 2>&1", cns,
      ::getpid());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out << "\n" << ReadFile(log);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DhcpClientInner, AsksTheOfferedServer) {
  if (!Inner()) GTEST_SKIP() << "runs inside the namespace only";
  iface::FlushCache();
  // The DISCOVER is sent once: wait until the link carries frames.
  (void)testing::WaitUntil([] { return ReadFile("/sys/class/net/zdq0/operstate") == "up\n"; });
  testutil::Maker maker;
  maker.real = true;
  DhcpClientOptions o;
  o.ifaceName = "zdq0";
  o.makeUdp = maker.Fn();
  o.batch = testutil::AskInTurn;
  auto c = NewDhcpClient(std::move(o));
  auto r = AskWithin(c);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].As<dnsmsg::A>()->addr.ToString(), "192.0.2.88");
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53");
  ASSERT_EQ(maker.Count(), 1u);
  EXPECT_EQ((*maker.made)[0].proxy, "zdq0");
}

}  // namespace
}  // namespace zarvo::dns
