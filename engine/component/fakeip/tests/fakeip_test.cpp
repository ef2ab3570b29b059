#include "engine/component/fakeip/fakeip.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::fakeip {
namespace {

netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }
netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

PoolPtr MemPool(std::string_view prefix, int64_t size = 1000) {
  auto p = New(P(prefix), size, false);
  EXPECT_TRUE(p.has_value()) << prefix;
  return p ? *p : nullptr;
}

TEST(Pool, RangeBounds) {
  struct Case {
    std::string_view prefix;
    std::string_view gateway, first, last;  // empty first: New fails
  };
  const Case cases[] = {
      {"198.18.0.0/16", "198.18.0.1", "198.18.0.4", "198.18.255.255"},
      {"198.18.0.1/16", "198.18.0.1", "198.18.0.4", "198.18.255.255"},  // host bits ignored
      {"10.0.0.0/29", "10.0.0.1", "10.0.0.4", "10.0.0.7"},
      {"10.0.0.0/30", "", "", ""},
      {"10.0.0.0/31", "", "", ""},
      {"10.0.0.0/32", "", "", ""},
      {"255.255.255.252/29", "255.255.255.249", "255.255.255.252", "255.255.255.255"},
      {"fdfe:dcba:9876::1/64", "fdfe:dcba:9876::1", "fdfe:dcba:9876::4", "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"},
      {"fdfe::/126", "", "", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff8/125", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff9",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    auto p = New(P(c.prefix), 10, false);
    if (c.first.empty()) {
      ASSERT_FALSE(p.has_value()) << c.prefix;
      EXPECT_TRUE(Is(p.error(), ErrInvalidIPNet())) << c.prefix;
      EXPECT_EQ(p.error().Text(), "ipnet don't have valid ip");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ((*p)->Gateway(), A(c.gateway)) << c.prefix;
    EXPECT_EQ((*p)->First(), A(c.first)) << c.prefix;
    EXPECT_EQ((*p)->Last(), A(c.last)) << c.prefix;
    EXPECT_EQ((*p)->IPNet(), P(c.prefix)) << c.prefix;
    EXPECT_EQ((*p)->Lookup("a.test"), A(c.first)) << c.prefix;
  }
  EXPECT_FALSE(New(netip::Prefix(), 10, false).has_value());
}

TEST(Pool, AscendingAndCaseFolded) {
  auto p = MemPool("198.18.0.0/16");
  EXPECT_EQ(p->Lookup("one.test"), A("198.18.0.4"));
  EXPECT_EQ(p->Lookup("two.test"), A("198.18.0.5"));
  EXPECT_EQ(p->Lookup("three.test"), A("198.18.0.6"));
  EXPECT_EQ(p->Lookup("ONE.Test"), A("198.18.0.4"));
  EXPECT_EQ(p->Lookup("four.test"), A("198.18.0.7"));  // no allocation above
  EXPECT_EQ(p->LookBack(A("198.18.0.4")), "one.test");
  EXPECT_TRUE(p->Exist(A("198.18.0.6")));
  EXPECT_FALSE(p->Exist(A("198.18.0.8")));
  EXPECT_FALSE(p->LookBack(A("198.18.0.8")).has_value());
}

TEST(Pool, WrapsAndEvictsOldOwner) {
  auto p = MemPool("10.0.0.0/29");
  const std::vector<std::string> want = {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.4", "10.0.0.5"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p->Lookup("h" + std::to_string(i + 1)), A(want[i])) << i;
  }
  EXPECT_TRUE(p->State().cycle);
  EXPECT_EQ(p->LookBack(A("10.0.0.4")), "h4");
  EXPECT_EQ(p->LookBack(A("10.0.0.6")), "h3");
  // h1 lost its address to h4 and gets the next one in turn.
  EXPECT_EQ(p->Lookup("h1"), A("10.0.0.6"));
  EXPECT_EQ(p->LookBack(A("10.0.0.6")), "h1");
  EXPECT_EQ(p->Lookup("h3"), A("10.0.0.4"));  // h3 was evicted by h1
  EXPECT_FALSE(p->Exist(A("10.0.0.7")));       // last, never handed out
}

TEST(Pool, MemoryStoreEvictsBothDirections) {
  auto p = MemPool("198.18.0.0/16", 2);
  p->Lookup("h1");
  p->Lookup("h2");
  p->Lookup("h3");
  EXPECT_FALSE(p->LookBack(A("198.18.0.4")).has_value());
  EXPECT_EQ(p->Lookup("h1"), A("198.18.0.7"));
}

// Lookups from many threads: every host gets one address, no two hosts
// share one, and reverse lookups agree.
TEST(Pool, ConcurrentLookupsHandOutDistinctAddresses) {
  auto p = MemPool("198.18.0.0/16", 10000);
  constexpr int kThreads = 4, kHosts = 500;
  std::vector<std::vector<netip::Addr>> got(kThreads, std::vector<netip::Addr>(kHosts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks for every host, in its own order (a step prime to
      // the number of hosts visits them all).
      constexpr int kSteps[kThreads] = {1, 3, 7, 9};
      for (int i = 0; i < kHosts; ++i) {
        int h = (i * kSteps[t]) % kHosts;
        got[static_cast<size_t>(t)][static_cast<size_t>(h)] = p->Lookup("h" + std::to_string(h) + ".test");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<netip::Addr> distinct;
  for (int h = 0; h < kHosts; ++h) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[static_cast<size_t>(t)][static_cast<size_t>(h)], got[0][static_cast<size_t>(h)]);
    distinct.insert(got[0][static_cast<size_t>(h)]);
    EXPECT_EQ(p->LookBack(got[0][static_cast<size_t>(h)]), "h" + std::to_string(h) + ".test");
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kHosts));
  EXPECT_EQ(*distinct.begin(), A("198.18.0.4"));
  EXPECT_EQ(*distinct.rbegin(), A("198.18.1.247"));  // 4 + 499 = 503 = 1 * 256 + 247
}

TEST(Pool, FlushRestartsAtFirst) {
  auto p = MemPool("10.0.0.0/29");
  for (int i = 0; i < 4; ++i) p->Lookup("h" + std::to_string(i));
  ASSERT_TRUE(p->FlushFakeIP().has_value());
  EXPECT_EQ(p->State(), (PoolState{A("10.0.0.3"), false}));
  EXPECT_FALSE(p->Exist(A("10.0.0.4")));
  EXPECT_EQ(p->Lookup("x"), A("10.0.0.4"));
}

TEST(Pool, CloneFromKeepsAddressesStable) {
  auto old = MemPool("198.18.0.0/16");
  old->Lookup("a.test");
  old->Lookup("b.test");
  auto same = MemPool("198.18.0.0/16");
  same->CloneFrom(*old);
  EXPECT_EQ(same->Lookup("b.test"), A("198.18.0.5"));
  EXPECT_EQ(same->Lookup("c.test"), A("198.18.0.6"));  // continues, no reuse

  // Another range: the mappings are copied, the position is not.
  auto other = MemPool("198.19.0.0/16");
  other->CloneFrom(*old);
  EXPECT_EQ(other->State().offset, A("198.19.0.3"));

  // A persistent pool is not a memory store's target.
  auto persistent = *New(P("198.18.0.0/16"), std::make_shared<MemoryFakeIpStore>());
  persistent->CloneFrom(*old);
  EXPECT_FALSE(persistent->LookBack(A("198.18.0.4")).has_value());
  EXPECT_EQ(persistent->State().offset, A("198.18.0.5"));
}

TEST(Pool, PersistentStateContinuesAfterRestart) {
  auto bucket = std::make_shared<MemoryFakeIpStore>();
  {
    auto p = *New(P("198.18.0.0/16"), bucket);
    p->Lookup("a.test");
    p->Lookup("b.test");
    p->StoreState();
  }
  auto p = *New(P("198.18.0.0/16"), bucket);
  EXPECT_EQ(p->LookBack(A("198.18.0.4")), "a.test");
  EXPECT_EQ(p->Lookup("c.test"), A("198.18.0.6"));

  // A different range of the same family finds the position outside it.
  auto moved = *New(P("10.0.0.0/8"), bucket);
  EXPECT_EQ(moved->Lookup("a.test"), A("10.0.0.4"));
  EXPECT_FALSE(bucket->GetByHost("c.test").has_value());
}

TEST(Pool, PersistentMappingsWithoutStateAreFlushed) {
  auto bucket = std::make_shared<MemoryFakeIpStore>();
  bucket->PutByIP(A("198.18.0.4"), "stale.test");
  bucket->PutByHost("stale.test", A("198.18.0.4"));
  auto p = *New(P("198.18.0.0/16"), bucket);
  EXPECT_FALSE(bucket->GetByHost("stale.test").has_value());
  EXPECT_EQ(p->Lookup("fresh.test"), A("198.18.0.4"));

  // Mappings that do not include the first address are kept.
  auto other = std::make_shared<MemoryFakeIpStore>();
  other->PutByIP(A("198.18.0.9"), "kept.test");
  other->PutByHost("kept.test", A("198.18.0.9"));
  auto q = *New(P("198.18.0.0/16"), other);
  EXPECT_EQ(q->Lookup("kept.test"), A("198.18.0.9"));
}

TEST(Pool, PersistentWrappedStateSurvives) {
  auto bucket = std::make_shared<MemoryFakeIpStore>();
  {
    auto p = *New(P("10.0.0.0/29"), bucket);
    for (int i = 0; i < 4; ++i) p->Lookup("h" + std::to_string(i));
    p->StoreState();
  }
  auto p = *New(P("10.0.0.0/29"), bucket);
  EXPECT_EQ(p->State(), (PoolState{A("10.0.0.4"), true}));
  EXPECT_EQ(p->Lookup("next"), A("10.0.0.5"));
  EXPECT_EQ(p->LookBack(A("10.0.0.5")), "next");  // h1 evicted: the range has wrapped
}

// The pool's position is kept apart from host keys: names that look like
// state keys are ordinary names, and looking them up neither reads nor
// disturbs the saved position.
TEST(Pool, StateIsOutOfReachOfHostNames) {
  const std::vector<std::string> names = {"key-offset-fake-ip", "key-cycle-fake-ip", "KEY-OFFSET-FAKE-IP"};
  auto bucket = std::make_shared<MemoryFakeIpStore>();
  {
    auto p = *New(P("10.0.0.0/28"), bucket);
    EXPECT_EQ(p->Lookup("a.test"), A("10.0.0.4"));
    EXPECT_EQ(p->Lookup(names[0]), A("10.0.0.5"));
    EXPECT_EQ(p->Lookup(names[1]), A("10.0.0.6"));
    EXPECT_EQ(p->Lookup(names[2]), A("10.0.0.5"));  // the same name, folded
    p->StoreState();
    // Saving the state changed no host's address.
    EXPECT_EQ(p->Lookup(names[0]), A("10.0.0.5"));
    EXPECT_EQ(p->LookBack(A("10.0.0.6")), names[1]);
  }
  EXPECT_EQ(bucket->GetPoolState(), (PoolState{A("10.0.0.6"), false}));
  auto p = *New(P("10.0.0.0/28"), bucket);
  EXPECT_EQ(p->State(), (PoolState{A("10.0.0.6"), false}));  // not wrapped
  EXPECT_EQ(p->Lookup(names[1]), A("10.0.0.6"));
  EXPECT_EQ(p->Lookup("b.test"), A("10.0.0.7"));
  ASSERT_TRUE(p->FlushFakeIP().has_value());
  EXPECT_FALSE(bucket->GetPoolState().has_value());  // the flush clears the state too
}

TEST(Pool, CacheFileBucketsByFamily) {
  EXPECT_EQ(BucketName(P("198.18.0.0/16")), "fakeip");
  EXPECT_EQ(BucketName(P("fdfe::/64")), "fakeip6");
  EXPECT_EQ(BucketName(netip::Prefix()), "fakeip");
  std::vector<std::string> opened;
  auto bucket = std::make_shared<MemoryFakeIpStore>();
  SetFakeIpStoreOpener([&](std::string_view name) {
    opened.emplace_back(name);
    return bucket;
  });
  auto p4 = *New(P("198.18.0.0/16"), 10, true);
  auto p6 = *New(P("fdfe::/64"), 10, true);
  SetFakeIpStoreOpener(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"fakeip", "fakeip6"}));
  p4->Lookup("x.test");
  EXPECT_EQ(bucket->GetByHost("x.test"), A("198.18.0.4"));
}

struct NameMatcher : constant::DomainMatcher {
  explicit NameMatcher(std::string n) : name(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return d == name; }
  std::string name;
};

struct SuffixRule : constant::Rule {
  SuffixRule(std::string s, std::string t) : suffix(std::move(s)), target(std::move(t)) {}
  std::string Adapter() const override { return target; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override {
    EXPECT_FALSE(h.ResolveIP);
    EXPECT_FALSE(h.FindProcess);
    EXPECT_FALSE(m.DstIP.IsValid());
    bool ok = m.Host.size() >= suffix.size() && m.Host.ends_with(suffix);
    return {ok, ok ? target : std::string()};
  }
  std::string Payload() const override { return suffix; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
  std::string suffix, target;
};

TEST(Skipper, Modes) {
  auto m = std::make_shared<NameMatcher>("a.example");
  Skipper white{{}, {m}, constant::FilterMode::WhiteList};
  EXPECT_TRUE(white.ShouldSkipped("b.test"));
  EXPECT_FALSE(white.ShouldSkipped("a.example"));
  Skipper black{{}, {m}, constant::FilterMode::BlackList};
  EXPECT_FALSE(black.ShouldSkipped("b.test"));
  EXPECT_TRUE(black.ShouldSkipped("a.example"));
  Skipper rule_without_rules{{}, {m}, constant::FilterMode::Rule};
  EXPECT_TRUE(rule_without_rules.ShouldSkipped("a.example"));
  EXPECT_FALSE(Skipper{}.ShouldSkipped("a.example"));

  Skipper rules{{std::make_shared<SuffixRule>(".example", "fake-ip"), std::make_shared<SuffixRule>("a.example", "real-ip"),
                 std::make_shared<SuffixRule>(".test", "real-ip")},
                {},
                constant::FilterMode::Rule};
  EXPECT_FALSE(rules.ShouldSkipped("a.example"));  // the first match decides
  EXPECT_TRUE(rules.ShouldSkipped("b.test"));
  EXPECT_FALSE(rules.ShouldSkipped("c.other"));  // no match: keep fake
}

}  // namespace
}  // namespace zarvo::fakeip
