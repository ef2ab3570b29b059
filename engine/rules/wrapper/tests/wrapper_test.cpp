#include "engine/rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::rules::wrapper {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using Clock = std::chrono::system_clock;

// Matches flows whose host is "hit"; counts its own tests.
class HostRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "TARGET"; }
  constant::RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    tests.fetch_add(1);
    return m.Host == "hit" ? constant::RuleMatch{true, "TARGET"} : constant::RuleMatch{};
  }
  std::string Payload() const override { return "payload"; }
  std::vector<std::string> ProviderNames() const override { return {"provider"}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }
  mutable std::atomic<int> tests{0};
};

Metadata Flow(std::string host) {
  Metadata m;
  m.Host = std::move(host);
  return m;
}

Clock::time_point At(int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

TEST(RuleWrapper, ForwardsTheRule) {
  auto rule = std::make_shared<HostRule>();
  auto w = NewRuleWrapper(rule);
  EXPECT_EQ(w->Adapter(), "TARGET");
  EXPECT_EQ(w->Payload(), "payload");
  EXPECT_EQ(w->ProviderNames(), std::vector<std::string>{"provider"});
  EXPECT_EQ(w->RuleType(), constant::RuleType::DomainKeyword);
  EXPECT_EQ(w->Unwrap(), rule);
  // A rule that was never tested reports zero counts at the Unix epoch.
  EXPECT_EQ(w->HitCount(), 0u);
  EXPECT_EQ(w->MissCount(), 0u);
  EXPECT_EQ(w->HitAt(), Clock::time_point{});
  EXPECT_EQ(w->MissAt(), Clock::time_point{});
  EXPECT_FALSE(w->IsDisabled());
}

TEST(RuleWrapper, CountsHitsAndMissesWithTheWalksTime) {
  auto rule = std::make_shared<HostRule>();
  auto w = NewRuleWrapper(rule);
  RuleMatchHelper h;
  h.Now = At(1'700'000'000'123'456'789);
  Metadata hit = Flow("hit"), miss = Flow("miss");

  auto a = w->Match(hit, h);
  EXPECT_TRUE(a.matched);
  EXPECT_EQ(a.adapter, "TARGET");
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 0u);
  EXPECT_EQ(w->HitAt(), h.Now);
  EXPECT_EQ(w->MissAt(), Clock::time_point{});

  h.Now = At(1'700'000'001'000'000'000);
  EXPECT_FALSE(w->Match(miss, h).matched);
  EXPECT_FALSE(w->Match(miss, h).matched);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_EQ(w->MissAt(), h.Now);
  EXPECT_EQ(w->HitAt(), At(1'700'000'000'123'456'789));
  EXPECT_EQ(rule->tests.load(), 3);
}

// Without a walk time the wrapper reads the clock itself.
TEST(RuleWrapper, ReadsTheClockWhenTheWalkHasNoTime) {
  auto w = NewRuleWrapper(std::make_shared<HostRule>());
  Metadata hit = Flow("hit");
  const auto before = Clock::now();
  w->Match(hit, RuleMatchHelper{});
  w->Miss();
  const auto after = Clock::now();
  EXPECT_GE(w->HitAt(), before);
  EXPECT_LE(w->HitAt(), after);
  EXPECT_GE(w->MissAt(), before);
  EXPECT_LE(w->MissAt(), after);
  w->Hit(At(5));
  EXPECT_EQ(w->HitCount(), 2u);
  EXPECT_EQ(w->HitAt(), At(5));  // one thread: the stamp stored last
}

TEST(RuleWrapper, DisabledNeverMatchesNorCounts) {
  auto rule = std::make_shared<HostRule>();
  auto w = NewRuleWrapper(rule);
  RuleMatchHelper h;
  h.Now = At(42);
  Metadata hit = Flow("hit");
  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  auto a = w->Match(hit, h);
  EXPECT_FALSE(a.matched);
  EXPECT_EQ(a.adapter, "");
  EXPECT_EQ(rule->tests.load(), 0);  // the rule is not even tested
  EXPECT_EQ(w->HitCount(), 0u);
  EXPECT_EQ(w->MissCount(), 0u);
  EXPECT_EQ(w->HitAt(), Clock::time_point{});
  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(hit, h).matched);
  EXPECT_EQ(w->HitCount(), 1u);
}

// Every concurrent test is counted, from threads that own a shard and from
// threads beyond the shards alike, while readers sum at the same time.
TEST(RuleWrapper, ConcurrentTestsAreAllCounted) {
  auto w = NewRuleWrapper(std::make_shared<HostRule>());
  const size_t threads = detail::OwnedSlots() + 6;
  const int per_thread = 5000;
  std::atomic<size_t> ready{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      uint64_t now = w->HitCount() + w->MissCount();
      EXPECT_GE(now, last);  // sums never go back
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      Metadata hit = Flow("hit"), miss = Flow("miss");
      RuleMatchHelper h;
      h.Now = At(static_cast<int64_t>(t + 1) * 1000);
      for (int i = 0; i < per_thread; ++i) w->Match(i % 3 == 0 ? hit : miss, h);
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  reader.join();
  const uint64_t hits_per_thread = (per_thread + 2) / 3;
  EXPECT_EQ(w->HitCount(), threads * hits_per_thread);
  EXPECT_EQ(w->MissCount(), threads * (per_thread - hits_per_thread));
  // One of the stamps stored (threads sharing a shard overwrite each
  // other's, as concurrent stores do).
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(w->HitAt().time_since_epoch()).count();
  EXPECT_EQ(at % 1000, 0) << at;
  EXPECT_GE(at, 1000);
  EXPECT_LE(at, static_cast<int64_t>(threads) * 1000);
}

// Threads give their shard back when they end; a later thread takes it over
// and the counts stay exact.
TEST(RuleWrapper, ShardsPassFromEndedThreads) {
  auto w = NewRuleWrapper(std::make_shared<HostRule>());
  for (int round = 0; round < 100; ++round) {
    std::thread([&] {
      // With one slot per processor, a lone new thread always finds one
      // free (the main thread may hold another).
      if (detail::OwnedSlots() > 1) {
        EXPECT_TRUE(detail::ThisThreadSlot().owned);
      }
      for (int i = 0; i < 10; ++i) w->Hit(At(1));
    }).join();
  }
  EXPECT_EQ(w->HitCount(), 1000u);
}

// Statistics places are reused as rule lists are rebuilt: a new wrapper
// starts from zero whatever its place counted before, and wrappers in
// different places (beyond one block of them) never share counts.
TEST(RuleWrapper, NewWrappersStartFromZero) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<RuleWrapper>> list;
    for (int i = 0; i < 2500; ++i) list.push_back(NewRuleWrapper(std::make_shared<HostRule>()));
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i]->HitCount(), 0u) << round << " " << i;
      ASSERT_EQ(list[i]->MissCount(), 0u) << round << " " << i;
      ASSERT_EQ(list[i]->HitAt(), Clock::time_point{}) << round << " " << i;
    }
    std::thread other([&] {
      for (size_t i = 0; i < list.size(); i += 2) list[i]->Miss(At(7));
    });
    other.join();
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t k = 0; k < i % 5; ++k) list[i]->Hit(At(static_cast<int64_t>(i) + 1));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i]->HitCount(), i % 5) << i;
      ASSERT_EQ(list[i]->MissCount(), i % 2 == 0 ? 1u : 0u) << i;
      ASSERT_EQ(list[i]->HitAt(), i % 5 ? At(static_cast<int64_t>(i) + 1) : Clock::time_point{}) << i;
    }
  }
}

TEST(AtomicTime, ReadsStoresAndText) {
  AtomicTime t;
  EXPECT_EQ(t.Load().UnixNano(), 0);  // the epoch
  text::Time when = text::Time::Unix(1'700'000'000, 123'456'789);
  t.Store(when);
  EXPECT_TRUE(t.Load().Equal(when));
  EXPECT_EQ(t.Load().Location().Name(), text::Location::Local().Name());

  const std::string s = t.MarshalText();
  EXPECT_NE(s.find(".123456789"), std::string::npos) << s;
  AtomicTime back;
  ASSERT_TRUE(back.UnmarshalText(s).has_value());
  EXPECT_EQ(back.UnixNano(), when.UnixNano());

  // A bad text leaves the stored time alone.
  for (std::string_view bad : {"", "yesterday", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20"}) {
    EXPECT_FALSE(back.UnmarshalText(bad).has_value()) << bad;
    EXPECT_EQ(back.UnixNano(), when.UnixNano()) << bad;
  }
  text::Time later = when.Add(std::chrono::seconds(1));
  EXPECT_TRUE(back.Swap(later).Equal(when));
  EXPECT_TRUE(back.Load().Equal(later));
}

}  // namespace
}  // namespace zarvo::rules::wrapper
