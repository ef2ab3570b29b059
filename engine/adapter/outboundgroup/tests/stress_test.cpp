// Dials, retires, selections and health checks on one group from several
// threads at once (run under ThreadSanitizer by scripts/test.sh).
#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/common/once/latch.h"

namespace zarvo::outboundgroup {
namespace {

struct Work {
  std::atomic<int> left{0};
  once::Latch done;
  std::atomic<int> dials{0}, refused{0};
};

Task<void> Dialer(std::shared_ptr<adapter::Proxy> g, std::shared_ptr<Work> w, int rounds) {
  auto bg = async::Context::Background();
  for (int i = 0; i < rounds; ++i) {
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto c = co_await g->DialContext(bg, m);
    if (c) {
      ++w->dials;
      (*c)->Close();
    } else {
      ++w->refused;
    }
  }
  if (w->left.fetch_sub(1) == 1) w->done.Release();
}

Task<void> Switcher(std::shared_ptr<adapter::Proxy> g, std::shared_ptr<Selector> sel, std::vector<std::string> names,
                    std::shared_ptr<Work> w, int rounds, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    auto name = names[rng() % names.size()];
    auto set = co_await sel->Set(name);
    EXPECT_TRUE(set);
    co_await g->ZarvoRetireGroupConnections(name);
  }
  if (w->left.fetch_sub(1) == 1) w->done.Release();
}

Task<void> Checker(std::shared_ptr<provider::CompatibleProvider> pd, std::shared_ptr<Selector> sel,
                   std::shared_ptr<Work> w, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await pd->HealthCheck();
    (void)sel->MarshalJSON();
    (void)sel->Now();
  }
  if (w->left.fetch_sub(1) == 1) w->done.Release();
}

TEST(GroupStress, DialsRetiresSetsAndChecks) {
  std::vector<constant::ProxyPtr> members;
  std::vector<std::string> names;
  for (const char* n : {"a", "b", "c", "d"}) {
    outbound::RejectOption o;
    o.Name = n;
    members.push_back(adapter::NewProxy(outbound::NewRejectWithOption(o)));
    names.push_back(n);
  }
  auto hc = provider::NewHealthCheck(members, "http://127.0.0.1:1/", 1000, 0, false, {});
  auto pd = *provider::NewCompatibleProvider("g", members, hc);
  GroupCommonOption opt;
  opt.Name = "g";
  auto sel = *NewSelector("", adapter::NewProxy(outbound::NewCompatible()), {pd}, opt);
  auto g = adapter::NewProxy(sel);

  auto& rt = async::Runtime::Default();
  auto w = std::make_shared<Work>();
  constexpr int kWorkers = 4;
  w->left.store(3 * kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    async::Spawn(rt.NextExecutor(), Dialer(g, w, 300));
    async::Spawn(rt.NextExecutor(), Switcher(g, sel, names, w, 100, 7 + i));
    async::Spawn(rt.NextExecutor(), Checker(pd, sel, w, 20));
  }
  w->done.Wait();
  EXPECT_EQ(w->dials.load() + w->refused.load(), kWorkers * 300);
  EXPECT_EQ(g->Tracker()->LiveForTesting(), 0u);
  hc->close();
}

}  // namespace
}  // namespace zarvo::outboundgroup
