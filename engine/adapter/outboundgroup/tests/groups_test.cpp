#include <atomic>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/outboundgroup/tests/test_util.h"
#include "engine/common/once/latch.h"
#include "engine/common/value/json.h"
#include "tests/support/coro.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::outboundgroup {
namespace {

using testutil::Names;
using namespace std::chrono_literals;
using VT = constant::provider::VehicleType;
using zarvo::testing::Await;

const std::string kUrl = "https://test.example/generate_204";

// A member whose health and delay the test sets.
class Member final : public zarvo::testing::StubProxy {
 public:
  Member(std::string name, constant::AdapterType type = constant::AdapterType::Vmess)
      : StubProxy(std::move(name)), type_(type) {}
  std::atomic<bool> alive{true};
  std::atomic<uint16_t> delay{100};
  std::atomic<bool> udp{true};
  std::optional<std::string> dialError;
  std::atomic<int> tests{0};
  bool reviveOnTest = false;

  constant::AdapterType Type() const override { return type_; }
  bool SupportUDP() const override { return udp.load(); }
  bool AliveForTestUrl(const std::string&) const override { return alive.load(); }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return alive.load() ? delay.load() : 65535; }
  Task<Result<uint16_t>> URLTest(constant::Context, std::string, utils::IntRanges<uint16_t>) override {
    ++tests;
    if (reviveOnTest) alive.store(true);
    co_return delay.load();
  }
  Task<Result<constant::ConnPtr>> DialContext(constant::Context, MetadataPtr) override {
    if (dialError) co_return Fail(Error(*dialError));
    auto ex = co_await boost::asio::this_coro::executor;
    co_return outbound::NewConn(outbound::detail::NewDropConn(ex, 1s), *this);
  }

 private:
  constant::AdapterType type_;
};

// A provider whose list the test replaces.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> list, VT vt = VT::File)
      : name_(std::move(name)), list_(std::move(list)), vt_(vt) {}
  std::atomic<int> touches{0}, checks{0};
  std::shared_ptr<once::Latch> checked = std::make_shared<once::Latch>();

  void Replace(std::vector<ProxyPtr> list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
    ++version_;
  }
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  VT VehicleType() const override { return vt_; }
  int64_t Count() const override { return static_cast<int64_t>(Proxies().size()); }
  Task<void> HealthCheck() override {
    ++checks;
    checked->Release();
    co_return;
  }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return list_;
  }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, uint32_t) override {}
  void Touch() override { ++touches; }
  uint32_t Version() const override {
    std::lock_guard lk(mu_);
    return version_;
  }
  Result<std::string> MarshalJSON() const override { return "{}"; }
  Result<void> Close() override { return {}; }

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::vector<ProxyPtr> list_;
  uint32_t version_ = 0;
  VT vt_;
};

std::shared_ptr<Member> M(std::string name, constant::AdapterType t = constant::AdapterType::Vmess) {
  return std::make_shared<Member>(std::move(name), t);
}

GroupCommonOption Opt(std::string name) {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = kUrl;
  return o;
}

ProxyPtr Fallback() { return adapter::NewProxy(outbound::NewCompatible()); }

// ---- members ----

TEST(GroupBase, MembersFollowProviderVersions) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{M("a"), M("b")});
  auto g = NewSelector("", Fallback(), {pd}, Opt("g"));
  ASSERT_TRUE(g);
  EXPECT_EQ(Names((*g)->Proxies()), (std::vector<std::string>{"a", "b"}));
  pd->Replace({M("c")});
  EXPECT_EQ(Names((*g)->Proxies()), (std::vector<std::string>{"c"}));
  int before = pd->touches.load();
  (void)(*g)->groupMembers(true);
  EXPECT_EQ(pd->touches.load(), before + 1);
}

TEST(GroupBase, FiltersAndExclusions) {
  auto list = std::vector<ProxyPtr>{M("US 1"), M("HK 1"), M("US 2")};
  auto file = std::make_shared<FakeProvider>("f", list);
  auto o = Opt("g");
  o.Filter = "HK`US";
  auto g = NewSelector("", Fallback(), {file}, o);
  ASSERT_TRUE(g);
  EXPECT_EQ(Names((*g)->Proxies()), (std::vector<std::string>{"HK 1", "US 1", "US 2"}));

  auto twin = std::make_shared<FakeProvider>("f2", std::vector<ProxyPtr>{M("US 1"), M("HK 1"), M("US 2")});
  auto g2 = NewSelector("", Fallback(), {file, twin}, o);
  EXPECT_EQ(Names((*g2)->Proxies()), (std::vector<std::string>{"HK 1", "US 1", "US 2"}));

  // A literal list is never filtered by `filter`; exclusions apply to it.
  auto literal = std::make_shared<FakeProvider>("g", std::vector<ProxyPtr>{M("JP"), M("SG", constant::AdapterType::Trojan)},
                                                VT::Compatible);
  auto lo = Opt("g");
  lo.Filter = "HK";
  lo.ExcludeFilter = "^JP$";
  auto g3 = NewSelector("", Fallback(), {literal, file}, lo);
  EXPECT_EQ(Names((*g3)->Proxies()), (std::vector<std::string>{"SG", "HK 1"}));
  lo.ExcludeFilter = "";
  lo.ExcludeType = "vmess|Trojan";
  auto g4 = NewSelector("", Fallback(), {literal, file}, lo);
  EXPECT_EQ(Names((*g4)->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));

  auto trailing = Opt("g");
  trailing.Filter = "HK`";
  auto g5 = NewSelector("", Fallback(), {file}, trailing);
  EXPECT_EQ(Names((*g5)->Proxies()), (std::vector<std::string>{"HK 1", "US 1", "US 2"}));

  auto ss = Opt("g");
  ss.ExcludeType = "ss";
  auto g6 = NewSelector("", Fallback(), {std::make_shared<FakeProvider>("s", std::vector<ProxyPtr>{M("x", constant::AdapterType::Shadowsocks)})}, ss);
  EXPECT_EQ(Names((*g6)->Proxies()), (std::vector<std::string>{"x"}));

  auto bad = Opt("g");
  bad.Filter = "(";
  EXPECT_FALSE(NewSelector("", Fallback(), {file}, bad));
}

// ---- select ----

TEST(Selector, Choices) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{M("a"), M("b")});
  auto g = *NewSelector("", Fallback(), {pd}, Opt("g"));
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(g->ZarvoSelected(), "");
  auto g2 = *NewSelector("nobody", Fallback(), {pd}, Opt("g"));
  EXPECT_EQ(g2->Now(), "a");
  EXPECT_EQ(g2->ZarvoSelected(), "nobody");
  auto set = Await(g->Set("b"));
  EXPECT_TRUE(set);
  EXPECT_EQ(g->Now(), "b");
  auto missing = Await(g->Set("zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "proxy not exist");
  g->ForceSet("later");
  EXPECT_EQ(g->Now(), "a");
  pd->Replace({M("a"), M("later")});
  EXPECT_EQ(g->Now(), "later");

  auto empty = *NewSelector("", Fallback(), {std::make_shared<FakeProvider>("e", std::vector<ProxyPtr>{})}, Opt("g"));
  EXPECT_TRUE(Await(empty->Set("COMPATIBLE")));

  auto o = Opt("g");
  o.DisableUDP = true;
  o.URL = "";
  auto noudp = *NewSelector("", Fallback(), {pd}, o);
  EXPECT_FALSE(noudp->SupportUDP());
  EXPECT_TRUE(g->SupportUDP());
  auto j = noudp->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"all":["a","later"],"emptyFallback":"COMPATIBLE","hidden":false,"icon":"","now":"a","testUrl":"","type":"Selector"})");
  auto j2 = g->MarshalJSON();
  EXPECT_NE(j2->find("\"testUrl\":\"" + kUrl + "\""), std::string::npos);
}

TEST(Selector, DialAppendsTheGroup) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{M("a")});
  auto g = adapter::NewProxy(*NewSelector("", Fallback(), {pd}, Opt("g")));
  auto c = Await([](ProxyPtr g) -> Task<Result<constant::ConnPtr>> {
    auto bg = async::Context::Background();
    auto m = std::make_shared<Metadata>();
    co_return co_await g->DialContext(bg, m);
  }(g));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"a", "g"}));
  (*c)->Close();
}

// ---- fallback ----

TEST(Fallback, FirstAliveAndFixedMember) {
  auto a = M("A"), b = M("B"), c = M("C");
  a->alive = false;
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{a, b, c});
  auto g = *NewFallback(Fallback(), {pd}, Opt("g"));
  EXPECT_EQ(g->Now(), "B");
  g->ForceSet("C");
  EXPECT_EQ(g->Now(), "C");
  c->alive = false;
  EXPECT_EQ(g->Now(), "B");
  EXPECT_EQ(g->ZarvoFixed(), "");
  b->alive = false;
  g->ForceSet("B");
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(g->ZarvoFixed(), "");

  // Set tests a dead member first, then stores it.
  a->reviveOnTest = true;
  EXPECT_TRUE(Await(g->Set("A")));
  EXPECT_EQ(a->tests.load(), 1);
  EXPECT_EQ(g->ZarvoFixed(), "A");
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(Await(g->Set("Z")).error().Text(), "proxy not exist");
  auto j = g->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"all":["A","B","C"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","fixed":"A","hidden":false,"icon":"","now":"A","testUrl":")" +
                    kUrl + R"(","type":"Fallback"})");
}

TEST(Fallback, FailedDialsStartAHealthCheck) {
  auto a = M("A");
  a->dialError = "dial tcp 127.0.0.1:1: i/o timeout";
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{a});
  auto o = Opt("g");
  o.MaxFailedTimes = 2;
  auto g = *NewFallback(Fallback(), {pd}, o);
  auto proxy = adapter::NewProxy(g);
  auto dial = [&] {
    return Await([](ProxyPtr g) -> Task<Result<constant::ConnPtr>> {
      auto bg = async::Context::Background();
      auto m = std::make_shared<Metadata>();
      co_return co_await g->DialContext(bg, m);
    }(proxy));
  };
  EXPECT_FALSE(dial());
  EXPECT_FALSE(dial());
  pd->checked->Wait();
  EXPECT_EQ(pd->checks.load(), 1);

  // "connection refused" checks at once, without counting.
  auto b = M("B");
  b->dialError = "dial tcp 127.0.0.1:1: connect: connection refused";
  auto pd2 = std::make_shared<FakeProvider>("pd2", std::vector<ProxyPtr>{b});
  auto g2 = adapter::NewProxy(*NewFallback(Fallback(), {pd2}, Opt("g2")));
  proxy = g2;
  EXPECT_FALSE(dial());
  pd2->checked->Wait();
  EXPECT_EQ(pd2->checks.load(), 1);

  // Outbounds that reach no server are never counted.
  auto d = M("D", constant::AdapterType::Direct);
  d->dialError = "boom";
  auto pd3 = std::make_shared<FakeProvider>("pd3", std::vector<ProxyPtr>{d});
  auto fb3 = *NewFallback(Fallback(), {pd3}, o);
  proxy = adapter::NewProxy(fb3);
  EXPECT_FALSE(dial());
  EXPECT_FALSE(dial());
  EXPECT_EQ(fb3->failedTimesForTesting(), 0);
}

// A stream whose handshake rides on its first write, which fails with
// `err` (or succeeds when empty).
class EarlyConn final : public constant::Conn {
 public:
  EarlyConn(net::Executor ex, std::string err) : ex_(std::move(ex)), err_(std::move(err)) {}
  Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (!err_.empty()) co_return Fail(Error(err_));
    co_return b.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedHandshake() const override { return true; }
  std::string RemoteDestination() const override { return ""; }

 private:
  net::Executor ex_;
  std::string err_;
};

class EarlyMember final : public zarvo::testing::StubProxy {
 public:
  EarlyMember(std::string name, std::string err) : StubProxy(std::move(name)), err_(std::move(err)) {}
  constant::AdapterType Type() const override { return constant::AdapterType::Vless; }
  Task<Result<constant::ConnPtr>> DialContext(constant::Context, MetadataPtr) override {
    auto ex = co_await boost::asio::this_coro::executor;
    constant::ConnPtr c = std::make_shared<EarlyConn>(ex, err_);
    c->AppendToChains(*this);
    co_return c;
  }

 private:
  std::string err_;
};

TEST(GroupBase, FirstWriteIsReported) {
  auto refused = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{std::make_shared<EarlyMember>(
                                                          "A", "write: connection refused")});
  auto g = adapter::NewProxy(*NewFallback(Fallback(), {refused}, Opt("g")));
  auto w = Await([](ProxyPtr g) -> Task<Result<size_t>> {
    auto bg = async::Context::Background();
    auto m = std::make_shared<Metadata>();
    auto c = co_await g->DialContext(bg, m);
    if (!c) co_return Fail(c.error());
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"A", "g"}));
    uint8_t x[1] = {1};
    co_return co_await (*c)->Write(x);
  }(g));
  EXPECT_FALSE(w);
  refused->checked->Wait();  // the failed first write started a health check
  EXPECT_EQ(refused->checks.load(), 1);
}

// ---- url-test ----

TEST(URLTestGroup, FastestWithinTolerance) {
  auto a = M("A"), b = M("B"), c = M("C");
  a->delay = 120;
  b->delay = 100;
  c->delay = 80;
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{a, b, c});
  auto g = *NewURLTest(50, Fallback(), {pd}, Opt("g"));
  EXPECT_EQ(g->Now(), "C");
  c->delay = 140;
  EXPECT_EQ(g->Now(), "C");  // remembered for 10 s
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "C");  // 140 is not more than 100 + 50
  c->delay = 151;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "B");

  // A fixed member is used while alive, even when slower.
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "A");
  a->alive = false;
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "B");
  EXPECT_EQ(g->ZarvoFixed(), "A");
  a->alive = true;
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "A");

  // The current choice leaves the list.
  g->ForceSet("");
  pd->Replace({a, c});
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");

  // Nobody alive: the first member.
  a->alive = false;
  c->alive = false;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");

  EXPECT_EQ(NewURLTest(0, nullptr, {pd}, Opt("g")).error().Text(), "empty fallback proxy not exist");
  auto o = Opt("g");
  o.DisableUDP = true;
  EXPECT_FALSE((*NewURLTest(0, Fallback(), {pd}, o))->SupportUDP());
}

// ---- load-balance ----

TEST(LoadBalanceGroup, ConstructionErrors) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{M("a")});
  auto bad = NewLoadBalance("round-robin", "dst", Fallback(), {pd}, Opt("g"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported hash-key: dst");
  EXPECT_TRUE(Is(bad.error(), ErrUnsupportedHashKey()));
  auto rr = NewLoadBalance("round-robin", "in-user", Fallback(), {pd}, Opt("g"));
  EXPECT_EQ(rr.error().Text(), "unsupported hash-key: round-robin does not hash");
  auto st = NewLoadBalance("random", "", Fallback(), {pd}, Opt("g"));
  EXPECT_EQ(st.error().Text(), "unsupported strategy: random");
  EXPECT_TRUE(Is(st.error(), ErrUnsupportedStrategy()));
}

TEST(LoadBalanceGroup, JumpHashIsConsistent) {
  for (uint64_t k = 0; k < 2000; k += 7) {
    uint32_t prev = jumpHash(k, 1);
    EXPECT_EQ(prev, 0u);
    for (int32_t n = 2; n < 40; ++n) {
      uint32_t cur = jumpHash(k, n);
      EXPECT_LT(cur, static_cast<uint32_t>(n));
      EXPECT_TRUE(cur == prev || cur == static_cast<uint32_t>(n - 1));
      prev = cur;
    }
  }
}

Metadata Host(std::string host) {
  Metadata m;
  m.Host = std::move(host);
  m.DstPort = 443;
  return m;
}

TEST(LoadBalanceGroup, Keys) {
  EXPECT_EQ(getKey(nullptr), "");
  auto uk = Host("www.example.co.uk");
  EXPECT_EQ(getKey(&uk), "example.co.uk");
  auto ip = Host("10.0.0.1");
  EXPECT_EQ(getKey(&ip), "10.0.0.1");
  Metadata none;
  none.DstIP = *netip::ParseAddr("192.0.2.1");
  EXPECT_EQ(getKey(&none), "192.0.2.1");
  none.SrcIP = *netip::ParseAddr("10.1.1.1");
  EXPECT_EQ(getKeyWithSrcAndDst(&none), "10.1.1.1192.0.2.1");
}

TEST(LoadBalanceGroup, ConsistentHashing) {
  std::vector<ProxyPtr> list;
  std::vector<std::shared_ptr<Member>> members;
  for (int i = 0; i < 8; ++i) {
    members.push_back(M("m" + std::to_string(i)));
    list.push_back(members.back());
  }
  auto pd = std::make_shared<FakeProvider>("pd", list);
  auto g = *NewLoadBalance("", "", Fallback(), {pd}, Opt("g"));
  auto first = g->Unwrap(Host("a.example.com"), true);
  EXPECT_EQ(g->Unwrap(Host("a.example.com"), true), first);
  EXPECT_EQ(g->Unwrap(Host("b.example.com"), true), first);
  // The hashed member dead: another alive one.
  std::static_pointer_cast<Member>(first)->alive = false;
  auto next = g->Unwrap(Host("a.example.com"), true);
  EXPECT_NE(next, first);
  EXPECT_TRUE(next->AliveForTestUrl(kUrl));
  for (auto& m : members) m->alive = false;
  EXPECT_EQ(g->Unwrap(Host("a.example.com"), true)->Name(), "m0");
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_EQ(g->Now(), "");
}

TEST(LoadBalanceGroup, RoundRobin) {
  auto a = M("A"), b = M("B"), c = M("C");
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{a, b, c});
  auto g = *NewLoadBalance("round-robin", "", Fallback(), {pd}, Opt("g"));
  Metadata m;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(g->Unwrap(m, true)->Name());
    (void)g->IsL3Protocol(m);  // no touch: no advance
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));

  auto g2 = *NewLoadBalance("round-robin", "", Fallback(), {pd}, Opt("g2"));
  a->alive = false;
  EXPECT_EQ(g2->Unwrap(m, true)->Name(), "B");
  EXPECT_EQ(g2->Unwrap(m, true)->Name(), "C");
  b->alive = false;
  c->alive = false;
  EXPECT_EQ(g2->Unwrap(m, true)->Name(), "A");
}

TEST(LoadBalanceGroup, StickySessions) {
  std::vector<ProxyPtr> list;
  for (int i = 0; i < 8; ++i) list.push_back(M("m" + std::to_string(i)));
  auto pd = std::make_shared<FakeProvider>("pd", list);
  auto g = *NewLoadBalance("sticky-sessions", "", Fallback(), {pd}, Opt("g"));
  auto m = Host("example.com");
  m.SrcIP = *netip::ParseAddr("10.0.0.2");
  auto first = g->Unwrap(m, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Unwrap(m, true), first);

  auto user = *NewLoadBalance("sticky-sessions", "in-user", Fallback(), {pd}, Opt("g"));
  auto u1 = Host("one.test");
  u1.InUser = "alice";
  auto u2 = Host("two.test");
  u2.InUser = "alice";
  EXPECT_EQ(user->Unwrap(u1, true), user->Unwrap(u2, true));
}

}  // namespace
}  // namespace zarvo::outboundgroup
