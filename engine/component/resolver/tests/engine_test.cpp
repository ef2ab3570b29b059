// The one-address lookup the pipeline uses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "engine/component/resolver/resolver.h"
#include "engine/component/resolver/tests/test_util.h"

namespace zarvo::resolver {
namespace {

using testutil::IP;

// Answers every lookup with a fixed list.
class Fixed final : public Resolver {
 public:
  explicit Fixed(IPs ips) : ips_(std::move(ips)) {}
  bool Invalid() const override { return true; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no"));
  }
  // The three lookups ignore the family asked for and give the same list, so any ordering or
  // filtering by family that a test sees was done by the function under test.
  Task<Result<IPs>> LookupIP(Context, std::string) override { co_return ips_; }
  Task<Result<IPs>> LookupIPv4(Context, std::string) override { co_return ips_; }
  Task<Result<IPs>> LookupIPv6(Context, std::string) override { co_return ips_; }

 private:
  IPs ips_;
};

// Runs the coroutine on a runtime of its own and blocks the test thread on the future until it has
// finished, so the runtime outlives the work it carries.
Result<netip::Addr> Resolve(std::string host, ResolverPtr r) {
  async::Runtime rt(1);
  auto t = ResolveIPWithResolver(Context::Background(), std::move(host), std::move(r));
  return boost::asio::co_spawn(rt.ExecutorAt(0), std::move(t), boost::asio::use_future).get();
}

TEST(ResolveIPWithResolver, PicksAnIPv4AddressUnchangedElseIPv6) {
  // The IPv4 group holds the mapped address as it came.
  auto a = Resolve("a.example", std::make_shared<Fixed>(IPs{IP("2001:db8::1"), IP("::ffff:192.0.2.1")}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ToString(), "::ffff:192.0.2.1");
  auto b = Resolve("b.example", std::make_shared<Fixed>(IPs{IP("2001:db8::1")}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ToString(), "2001:db8::1");
  // The pick is random, so one pass proves little. If the IPv6 address were in the draw with an
  // even chance of one in three, twenty passes would miss it only about three times in ten
  // thousand.
  for (int i = 0; i < 20; ++i) {
    auto c = Resolve("c.example", std::make_shared<Fixed>(IPs{IP("2001:db8::1"), IP("10.0.0.1"), IP("10.0.0.2")}));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ToString() == "10.0.0.1" || c->ToString() == "10.0.0.2") << c->ToString();
  }
}

TEST(ResolveIPWithResolver, NoAddressIsNotFoundByIdentity) {
  auto r = Resolve("a.example", std::make_shared<Fixed>(IPs{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "couldn't find ip: a.example");
  EXPECT_TRUE(Is(r.error(), ErrIPNotFound()));
  // An error made afresh with the same text does not match: the test is for the one shared error
  // object, which the wrapped error above still carries.
  EXPECT_FALSE(Is(Error("couldn't find ip"), ErrIPNotFound()));
}

// Says when it was told to reset, and answers ECH lookups with its name.
class Resetting final : public Resolver {
 public:
  Resetting(std::string name, bool usable) : name_(std::move(name)), usable_(usable) {}
  // True means usable in this interface, so the flag is passed on without negation.
  bool Invalid() const override { return usable_; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no"));
  }
  Task<Result<IPs>> LookupIP(Context, std::string) override { co_return IPs{}; }
  Task<Result<IPs>> LookupIPv4(Context, std::string) override { co_return IPs{}; }
  Task<Result<IPs>> LookupIPv6(Context, std::string) override { co_return IPs{}; }
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return std::vector<uint8_t>(name_.begin(), name_.end());
  }
  // A promise can be fulfilled only once and throws on a second try, so each instance supports a
  // single reset.
  void ResetConnection() override { reset.set_value(); }
  std::promise<void> reset;

 private:
  std::string name_;
  bool usable_;
};

TEST(Front, ResetConnectionAndECHChoice) {
  async::Runtime rt(1);
  // The slots are shared by the whole process. The system resolver is kept here and put back at
  // the end, and the engine slot is emptied again, so later tests find the state they expect.
  auto saved = SystemDnsResolver().Load();
  auto sys = std::make_shared<Resetting>("system", true);
  auto engine = std::make_shared<Resetting>("engine", true);
  SystemDnsResolver().Store(sys);
  EngineResolver().Store(engine);
  auto sys_done = sys->reset.get_future();
  auto engine_done = engine->reset.get_future();
  ResetConnection();
  // Both resets run off the caller; a generous limit only guards a hang.
  EXPECT_EQ(sys_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(engine_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // An unusable resolver and a null one both fall back to the system resolver. The engine resolver
  // is still installed under its own name during these lookups, so a fallback to it would show as
  // "engine".
  struct Case {
    ResolverPtr r;
    std::string_view want;
  };
  const Case cases[] = {
      {std::make_shared<Resetting>("given", true), "given"},
      {std::make_shared<Resetting>("given", false), "system"},
      {nullptr, "system"},
  };
  for (const auto& c : cases) {
    auto t = ResolveECHWithResolver(Context::Background(), "a.example", c.r);
    auto got = boost::asio::co_spawn(rt.ExecutorAt(0), std::move(t), boost::asio::use_future).get();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
  }
  EngineResolver().Store(nullptr);
  SystemDnsResolver().Store(saved);
}

// Needs the service and enhancer slots to be empty. The error is the bare shared one, without a
// host name after it, because a raw message was asked and not a name.
TEST(EmptySlots, ServeMsgAndFindHostByIP) {
  async::Runtime rt(1);
  auto t = ServeMsg(Context::Background(), std::vector<uint8_t>{0, 1});
  auto r = boost::asio::co_spawn(rt.ExecutorAt(0), std::move(t), boost::asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "couldn't find ip");
  EXPECT_TRUE(Is(r.error(), ErrIPNotFound()));
  EXPECT_FALSE(FindHostByIP(IP("198.18.0.1")));
}

TEST(ResolveOne, FamilyOrderOfEachFunction) {
  async::Runtime rt(1);
  using Fn = Task<Result<netip::Addr>> (*)(Context, std::string, ResolverPtr);
  // Each case calls one function on a Fixed list; want is the address expected, or the error text
  // when the list is empty.
  struct Case {
    Fn fn;
    IPs answer;
    std::string_view want;
  };
  // The first case lists the mapped address ahead of the IPv6 one and still wants the IPv6 one, so
  // the order of groups decides and not the order of the list. The second shows the fallback to
  // IPv4 when the IPv6 group is empty.
  const Case cases[] = {
      {&ResolveIPPrefer6WithResolver, {IP("::ffff:192.0.2.1"), IP("2001:db8::1")}, "2001:db8::1"},
      {&ResolveIPPrefer6WithResolver, {IP("::ffff:192.0.2.1")}, "::ffff:192.0.2.1"},
      {&ResolveIPv4WithResolver, {IP("10.0.0.9")}, "10.0.0.9"},
      {&ResolveIPv6WithResolver, {IP("2001:db8::9")}, "2001:db8::9"},
      {&ResolveIPv4WithResolver, {}, "couldn't find ip: a.example"},
      {&ResolveIPv6WithResolver, {}, "couldn't find ip: a.example"},
      {&ResolveIPPrefer6WithResolver, {}, "couldn't find ip: a.example"},
  };
  for (const auto& c : cases) {
    auto t = c.fn(Context::Background(), "a.example", std::make_shared<Fixed>(c.answer));
    auto r = boost::asio::co_spawn(rt.ExecutorAt(0), std::move(t), boost::asio::use_future).get();
    // Address and error text share one string, so a single comparison covers both outcomes.
    std::string got = r ? r->ToString() : r.error().Text();
    EXPECT_EQ(got, c.want);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrIPNotFound()));
    }
  }
}

}  // namespace
}  // namespace zarvo::resolver
