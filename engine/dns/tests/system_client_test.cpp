// The system client over a resolver configuration file of the test's own:
// refresh rule, disabling and dropping, blacklist, defaults, and a real
// exchange with dnsmasq on a private loopback address's port 53.
#include "engine/dns/system_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine/component/resolver/relay.h"
#include "engine/dns/tests/system_client_test_util.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::dns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<Msg> Ask(const ClientPtr& c, std::string name = "example.com.") {
  return testing::Await([](ClientPtr c, std::string name) -> Task<Result<Msg>> {
    Msg q;
    dnsmsg::SetQuestion(q, std::move(name), dnsmsg::TypeA);
    auto [ctx, cancel] = async::WithTimeout(Context::Background(), 10s);
    auto r = co_await c->ExchangeContext(ctx, std::move(q));
    cancel();
    co_return r;
  }(c, std::move(name)));
}

class SystemClientTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  ClientPtr Make(std::vector<ClientPtr> defaults = {}) {
    SystemClientOptions o;
    o.makeUdp = maker_.Fn();
    o.batch = testutil::AskInTurn;
    o.readServers = ResolvConfReader(path_);
    o.defaultNS = std::move(defaults);
    o.now = [this] { return now_; };
    return NewSystemClient(std::move(o));
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("resolv.conf");
  testutil::Maker maker_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(SystemClientTest, RefreshesEvery300sDisablesAndDropsAtThe14thMiss) {
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  auto c = Make();
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  EXPECT_EQ(maker_.Count(), 2u);

  Write("nameserver 192.0.2.1\n");
  now_ += 300s;  // not more than 300 s: no refresh
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  now_ += 1s;
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53)");  // 1st miss
  for (int miss = 2; miss <= 13; ++miss) {
    now_ += 301s;
    EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53)") << miss;
  }
  // Listed again before the 14th miss: the same client is back in use.
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  now_ += 301s;
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  EXPECT_EQ(maker_.Count(), 2u);

  Write("nameserver 192.0.2.1\n");
  for (int miss = 1; miss <= 14; ++miss) {
    now_ += 301s;
    EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53)") << miss;
  }
  // Dropped at the 14th: listing it again makes a new client.
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  now_ += 301s;
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  EXPECT_EQ(maker_.Count(), 3u);
}

TEST_F(SystemClientTest, SkipsBlacklistedAndSiteLocalAndKeepsZones) {
  resolver::AddSystemDnsBlacklist({"192.0.2.3"});
  Write("nameserver 192.0.2.3\nnameserver fec0:0:0:ffff::1\nnameserver fe80::1%12\nnameserver 192.0.2.4\n");
  auto c = Make();
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.4:53,udp://[fe80::1%12]:53)");
  resolver::RemoveSystemDnsBlacklist({"192.0.2.3"});
}

TEST_F(SystemClientTest, DefaultsStandInWhileNothingIsUsable) {
  auto def1 = std::make_shared<testutil::FakeClient>("192.0.2.53:53");
  auto def2 = std::make_shared<testutil::FakeClient>("192.0.2.54:53");
  // No file at all: the read fails.
  auto bare = Make();
  auto r = Ask(bare);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("resolv.conf"), std::string::npos) << r.error().Text();

  auto c = Make({def1, def2});
  EXPECT_EQ(c->Address(), "system[defaultNS](udp://192.0.2.53:53,udp://192.0.2.54:53)");
  ASSERT_TRUE(Ask(c));
  EXPECT_EQ(def1->queries.load(), 1);

  // A file without servers is read again at the next call, not 300 s later.
  Write("search example\n");
  EXPECT_EQ(c->Address(), "system[defaultNS](udp://192.0.2.53:53,udp://192.0.2.54:53)");
  Write("nameserver 192.0.2.9\n");
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.9:53)");
  ASSERT_TRUE(Ask(c));
  EXPECT_EQ(def1->queries.load(), 1);
}

TEST_F(SystemClientTest, AsksTheListedServerOnPort53) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  if (::geteuid() != 0) GTEST_SKIP() << "port 53 needs root";
  // A private loopback address of this process, so nothing else holds its port 53.
  const std::string ip = fmt::format("127.53.{}.{}", (::getpid() >> 8) & 0xff, (::getpid() & 0xff) | 1);
  std::optional<testing::Peer> dnsmasq;
  {
    auto p = testing::Peer::Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                                   "--no-hosts", "--port=53", "--bind-interfaces", "--listen-address=" + ip,
                                   "--address=/system.test/192.0.2.77"});
    ASSERT_TRUE(p);
    dnsmasq.emplace(std::move(*p));
  }
  ASSERT_TRUE(testutil::WaitUdpPort(dnsmasq->pid(), 53));
  Write("# injected\nnameserver " + ip + "\nsearch test\n");
  maker_.real = true;
  auto c = Make();
  auto r = Ask(c, "system.test.");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].As<dnsmsg::A>()->addr.ToString(), "192.0.2.77");
  EXPECT_EQ(c->Address(), "system(udp://" + ip + ":53)");
}

}  // namespace
}  // namespace zarvo::dns
