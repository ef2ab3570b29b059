/*
 * Checks name lookups from literals and the hosts table down to real DNS queries, and the event
 * queue that hands values between threads. The Lookups fixture swaps the process-wide system
 * resolver and hosts table for fakes, so a result's text shows which source answered. The UDP test
 * talks to a local dnsmasq process, while the system resolver test asks the machine itself.
 * Coroutines are run to completion through Await. Several tests change global switches or the log
 * output and must put them back before they end.
 */
#include "engine/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include "engine/common/async/timeout.h"
#include "engine/component/resolver/event_queue.h"
#include "engine/component/resolver/tests/test_util.h"
#include "engine/log/log.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::resolver {
namespace {

using testutil::IP;
using namespace std::chrono_literals;

using zarvo::testing::Await;

std::string Text(const Result<IPs>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const auto& ip : r.value()) out += (out.empty() ? "" : " ") + ip.ToString();
  return out;
}

// A resolver of plain functions that says who answered.
class Named final : public Resolver {
 public:
  Named(std::string name, bool usable) : name_(std::move(name)), usable_(usable) {}
  // The value is passed through as given. In the case table a resolver returning false here is
  // passed over and the system one answers instead.
  bool Invalid() const override { return usable_; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no"));
  }
  // Each lookup fails with the resolver's name and a suffix for the method, so "given ip4" proves
  // both which resolver was reached and through which call.
  Task<Result<IPs>> LookupIP(Context, std::string) override { co_return Fail(Error(name_ + " ip")); }
  Task<Result<IPs>> LookupIPv4(Context, std::string) override { co_return Fail(Error(name_ + " ip4")); }
  Task<Result<IPs>> LookupIPv6(Context, std::string) override { co_return Fail(Error(name_ + " ip6")); }

 private:
  std::string name_;
  bool usable_;
};

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver and the hosts table are process-wide, so the previous resolver is kept here and
    // put back in TearDown. Otherwise later tests would get the fake's errors.
    saved_ = SystemDnsResolver().Load();
    SystemDnsResolver().Store(std::make_shared<Named>("system", true));
    trie::DomainTrie<HostValue> t;
    // One entry mixes plain IPv4, IPv4-mapped IPv6 and IPv6, which lets a single name show the
    // filtering by family and the unmapping of ::ffff:10.1.1.2.
    ASSERT_TRUE(t.Insert("both.hosts", *NewHostValue({"10.1.1.1", "::ffff:10.1.1.2", "fd00::1"})));
    ASSERT_TRUE(t.Insert("v6.hosts", *NewHostValue({"fd00::2"})));
    EngineHosts().Store(std::make_shared<const Hosts>(std::move(t)));
  }
  void TearDown() override {
    SystemDnsResolver().Store(saved_);
    EngineHosts().Store(nullptr);
    SetDisableIPv6(false);
  }
  ResolverPtr saved_;
};

TEST_F(Lookups, OrderOfSources) {
  auto usable = std::make_shared<Named>("given", true);
  auto unusable = std::make_shared<Named>("given", false);
  struct Case {
    int fn;  // 4, 6 or 0 (both)
    const char* host;
    ResolverPtr r;
    bool no_v6;
    const char* want;
  };
  // The rows pin the precedence. An entry without an address of the wanted family falls through to
  // the resolver, as v6.hosts does for IPv4. The IPv6 switch refuses an IPv6 lookup even for a
  // name in the table, yet a lookup of both families still returns fd00::1 from the table; with
  // the switch on, only the resolver question narrows to IPv4.
  const Case cases[] = {
      {4, "both.hosts", usable, false, "10.1.1.1 10.1.1.2"},
      {4, "v6.hosts", usable, false, "error: given ip4"},
      {4, "::ffff:1.2.3.4", usable, false, "1.2.3.4"},
      {4, "2001:db8::1", usable, false, "error: ip version error"},
      {4, "name.test", unusable, false, "error: system ip4"},
      {4, "name.test", nullptr, false, "error: system ip4"},
      {6, "both.hosts", usable, false, "fd00::1"},
      {6, "both.hosts", usable, true, "error: ipv6 disabled"},
      {6, "1.2.3.4", usable, false, "error: ip version error"},
      {6, "::ffff:1.2.3.4", usable, false, "error: ip version error"},
      {6, "2001:db8::1", usable, false, "2001:db8::1"},
      {6, "name.test", usable, false, "error: given ip6"},
      {0, "both.hosts", usable, true, "10.1.1.1 10.1.1.2 fd00::1"},
      {0, "name.test", usable, false, "error: given ip"},
      {0, "name.test", usable, true, "error: given ip4"},
      {0, "name.test", unusable, true, "error: system ip4"},
      {0, "::ffff:1.2.3.4", unusable, false, "1.2.3.4"},
      {0, "name.test", nullptr, false, "error: system ip"},
  };
  for (const auto& c : cases) {
    // Set again for each row, so no row depends on the one before it.
    SetDisableIPv6(c.no_v6);
    Result<IPs> r;
    if (c.fn == 4) r = Await(LookupIPv4WithResolver(Context::Background(), c.host, c.r));
    else if (c.fn == 6) r = Await(LookupIPv6WithResolver(Context::Background(), c.host, c.r));
    else r = Await(LookupIPWithResolver(Context::Background(), c.host, c.r));
    EXPECT_EQ(Text(r), c.want) << c.fn << " " << c.host;
  }
}

TEST(IP4P, DecodesOnlyWhileSwitchedOn) {
  std::vector<std::string> logged;
  std::mutex mu;
  log::SetLevel(log::LogLevel::Debug);
  // The callback refers to the local vector and mutex, so the output must be replaced before the
  // test returns. It keeps just the lines mentioning IP4P because other code may log as well.
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    if (line.find("IP4P") != std::string_view::npos) logged.emplace_back(line);
  });
  auto ip4p = IP("2001:0:1:2:3:1f90:c000:207");
  // While the switch is off the address comes back unchanged and nothing is logged, which the
  // count of one line below relies on.
  EXPECT_EQ(LookupIP4P(ip4p, "443").first, ip4p);
  SetIP4PEnable(true);
  auto [ip, port] = LookupIP4P(ip4p, "443");
  EXPECT_EQ(ip.ToString(), "192.0.2.7");
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(LookupIP4P(IP("2001:db8::1"), "53").second, "53");
  EXPECT_EQ(LookupIP4P(IP("1.2.3.4"), "53").first.ToString(), "1.2.3.4");
  SetIP4PEnable(false);
  // The globals are restored ahead of the ASSERT, which would leave the function early on failure
  // and keep a callback to dead locals installed.
  log::SetOutput(log::DiscardWriter());
  log::SetLevel(log::LogLevel::Info);
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Convert IP4P address 2001:0:1:2:3:1f90:c000:207 to 192.0.2.7:8080"), std::string::npos)
      << logged[0];
}

TEST(UdpResolver, AsksDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  uint16_t port = 0;
  auto dns = zarvo::testing::StartDnsmasq(
      {"--address=/dual.test/127.0.0.1", "--address=/dual.test/::1", "--address=/nx.test/"}, &port);
  ASSERT_TRUE(dns);
  auto r = NewUdpResolver({netip::Addr::V4Loopback(), port});
  Result<IPs> both;
  // The server may not be answering yet when its process has started. Up to 100 tries of at most
  // 200ms, with 20ms between them, wait for the first success.
  for (int i = 0; i < 100; ++i) {
    both = Await(async::Timeout(200ms, r->LookupIP(Context::Background(), "dual.test")));
    if (both) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Text(both), "127.0.0.1 ::1");
  EXPECT_EQ(Text(Await(r->LookupIPv4(Context::Background(), "dual.test"))), "127.0.0.1");
  // The trailing dot is dropped when the question is built, so this asks for the same name as the
  // line before.
  EXPECT_EQ(Text(Await(r->LookupIPv6(Context::Background(), "dual.test."))), "::1");
  auto missing = Await(r->LookupIPv4(Context::Background(), "nx.test"));
  EXPECT_EQ(Text(missing), "error: lookup nx.test: no such host");
  // The lookup error is told apart by type, not by its text.
  const DNSError* record = missing ? nullptr : As<DNSError>(missing.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "nx.test");
  EXPECT_TRUE(record->notFound);
  EXPECT_EQ(Text(Await(r->LookupIPv6(Context::Background(), "1.2.3.4"))), "error: ip version error");
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  cancel();
  // The cancellation is still recognised by Is after the query code has wrapped it in a "lookup
  // ..." error.
  EXPECT_TRUE(Is(Await(r->LookupIP(ctx, "dual.test")).error(), errs::Canceled()));
}

TEST(SystemResolver, LiteralsLocalhostAndCancel) {
  auto sys = NewSystemResolver();
  EXPECT_EQ(Text(Await(sys->LookupIP(Context::Background(), "::ffff:1.2.3.4"))), "1.2.3.4");
  auto lo = Await(sys->LookupIPv4(Context::Background(), "localhost"));
  ASSERT_TRUE(lo) << lo.error().Text();
  // Only the loopback property is checked, as the exact address depends on the machine's own
  // configuration.
  EXPECT_TRUE(lo->at(0).IsLoopback());
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(Await(sys->LookupIP(ctx, "localhost")).error(), errs::Canceled()));
}

TEST(EventQueue, ReceiveEndsOnCancellationAndLosesNothing) {
  auto q = std::make_shared<detail::EventQueue<int>>();
  // The queue is passed to the coroutine lambdas as a parameter, not captured. Parameters live in
  // the coroutine frame, while captures live in the lambda object, which for the inner one is gone
  // before the coroutine is awaited.
  Await([](std::shared_ptr<detail::EventQueue<int>> q) -> Task<void> {
    // Nothing queued: a time-out around the consumer ends the wait at once.
    auto receive = [](std::shared_ptr<detail::EventQueue<int>> q) -> Task<Result<int>> {
      auto v = co_await q->Receive();
      if (!v) co_return Fail(Error("cancelled"));
      co_return *v;
    }(q);
    auto waited = co_await async::Timeout(5ms, std::move(receive));
    CO_ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Text(), "i/o timeout");
    // A cancelled wait takes nothing: later events come in order.
    CO_ASSERT_TRUE(q->Push(1));
    CO_ASSERT_TRUE(q->Push(2));
    auto a = co_await q->Receive();
    auto b = co_await q->Receive();
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);
  }(q));
  // Producers on other threads wake the consumer.
  std::thread producer([q] { q->Push(3); });
  // The push may land before or after this wait begins; both orders must deliver the 3.
  auto c = Await(q->Receive());
  producer.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 3);
  q->Push(4);
  // Close hands back what was never received, here the single 4, and from then on Push reports
  // false.
  EXPECT_EQ(q->Close().size(), 1u);
  EXPECT_FALSE(q->Push(5));
}

}  // namespace
}  // namespace zarvo::resolver
