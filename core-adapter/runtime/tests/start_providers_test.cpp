// Provider readiness (one shared load per provider, the post-apply step
// before the first load, the first failure named) and the proxy index.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/common/once/latch.h"
#include "engine/constant/path/path.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::runtime {
namespace {

using namespace protocol;

using async::Task;
namespace cp = constant::provider;

// Each call builds a new direct outbound, so two proxies with the same name are still different
// pointers. The index tests rely on this to tell which of two "a" entries won.
constant::ProxyPtr named(std::string name) {
  outbound::DirectOption o;
  o.Name = std::move(name);
  return adapter::NewProxy(outbound::NewDirectWithOption(o));
}

// Shared by both fakes: a load that counts, may fail and may wait for a
// gate; what ran first is written to a shared trace.
struct Load {
  // Empty means the load succeeds; otherwise this becomes the text of the error it returns.
  std::string fail;
  // Null lets the load finish at once; a latch holds it until the test releases it.
  std::shared_ptr<once::Latch> gate;
  std::atomic<int> loads{0};
  std::shared_ptr<std::vector<std::string>> trace;
  std::string name;
  // Guards the shared trace. It must be set whenever trace is, because Run locks it without a
  // check of its own.
  std::shared_ptr<std::mutex> mu;

  // Counts and traces before waiting at the gate, so a test can see that a load has begun while it
  // is still held back. The failure is decided only after the gate opens.
  Task<Result<void>> Run() {
    ++loads;
    if (trace) {
      // The lock ends with this block and is never held across the co_await below, where the post
      // step or another load may need it.
      std::lock_guard lk(*mu);
      trace->push_back("load " + name);
    }
    if (gate) co_await gate->AsyncWait();
    if (!fail.empty()) co_return Fail(Error(fail));
    co_return Result<void>{};
  }
};

struct FakeProxyProvider final : cp::ProxyProvider {
  explicit FakeProxyProvider(std::string n) { load.name = std::move(n); }
  Task<Result<void>> Initial() override { return load.Run(); }
  std::string Name() const override { return load.name; }
  cp::ProviderType Type() const override { return cp::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::File; }
  // Takes nodesMu through Proxies(), so it must not be called with that mutex held.
  int64_t Count() const override { return static_cast<int64_t>(Proxies().size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  // Returns a copy made under the lock, so a list already handed out is not touched by a later
  // SetNodes.
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lk(nodesMu);
    return nodes;
  }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, uint32_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return version.load(); }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  // The nodes are replaced before the version is raised, both under the lock. A reader that sees
  // the new version and then asks for Proxies() therefore cannot get the old list.
  void SetNodes(std::vector<constant::ProxyPtr> n) {
    std::lock_guard lk(nodesMu);
    nodes = std::move(n);
    ++version;
  }

  mutable Load load;
  mutable std::mutex nodesMu;
  std::vector<constant::ProxyPtr> nodes;
  std::atomic<uint32_t> version{1};
  std::atomic<int> closes{0};
};

struct FakeRuleProvider final : cp::RuleProvider {
  explicit FakeRuleProvider(std::string n) { load.name = std::move(n); }
  Task<Result<void>> Initial() override { return load.Run(); }
  std::string Name() const override { return load.name; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::File; }
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Domain; }
  // A fixed count that the JSON expectation of the wrapper test repeats.
  int64_t Count() const override { return 3; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return false; }
  std::shared_ptr<const void> Strategy() const override { return nullptr; }
  mutable Load load;
};

// Joins code and message with one space, which is the form the expected strings use. A plain error
// gets a marker in front, so it cannot pass for an API error and the mismatch shows its text.
std::string apiCodeAndMessage(const Error& e) {
  const APIError* a = AsAPIError(e);
  return a ? a->code + " " + a->message : "(no api error) " + e.Text();
}

TEST(WaitForProviders, NoProvidersReturnsAtOnce) {
  config::Config cfg;
  EXPECT_TRUE(waitForProviders(cfg));
}

TEST(WaitForProviders, FirstFailureIsNamedAfterEveryLoadEnded) {
  struct Case {
    // An empty failure text means that this provider loads successfully.
    std::vector<std::pair<std::string, std::string>> proxies, rules;  // name, failure
    // Empty means the wait must succeed. Where p1 and p2 both fail, either may be named, but r1 is
    // not accepted although it fails too: a proxy provider's failure goes before a rule
    // provider's.
    std::vector<std::string> want;                                    // any of these
  };
  const std::vector<Case> cases = {
      {{{"p1", ""}}, {{"r1", ""}}, {}},
      {{{"p1", ""}}, {{"r1", "http 404"}}, {"PROVIDER_LOAD_FAILED 规则集合 r1 加载失败：http 404"}},
      {{{"p1", "bad yaml"}, {"p2", "timeout"}},
       {{"r1", "http 404"}},
       {"PROVIDER_LOAD_FAILED 代理集合 p1 加载失败：bad yaml", "PROVIDER_LOAD_FAILED 代理集合 p2 加载失败：timeout"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    // Typed pointers to the fakes are kept here because the map entries are replaced by wrappers,
    // while the load counters stay on the fakes.
    std::vector<std::shared_ptr<FakeProxyProvider>> ps;
    std::vector<std::shared_ptr<FakeRuleProvider>> rs;
    for (const auto& [n, f] : c.proxies) {
      ps.push_back(std::make_shared<FakeProxyProvider>(n));
      ps.back()->load.fail = f;
      cfg.Providers[n] = ps.back();
    }
    for (const auto& [n, f] : c.rules) {
      rs.push_back(std::make_shared<FakeRuleProvider>(n));
      rs.back()->load.fail = f;
      cfg.RuleProviders[n] = rs.back();
    }
    wrapConfigProviders(cfg, {});
    auto r = waitForProviders(cfg);
    // The counts are checked before the result, so they hold for failing cases too: in the last
    // one p1, p2 and r1 must each have been loaded once, whichever failure is reported.
    for (const auto& p : ps) EXPECT_EQ(p->load.loads.load(), 1);
    for (const auto& p : rs) EXPECT_EQ(p->load.loads.load(), 1);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), apiCodeAndMessage(r.error())), c.want.end()) << apiCodeAndMessage(r.error());
    EXPECT_TRUE(AsAPIError(r.error())->retryable);
  }
}

TEST(WaitForProviders, ConcurrentCallersShareOneLoadAndThePostStepRunsFirst) {
  auto trace = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto slow = std::make_shared<FakeProxyProvider>("slow");
  auto rule = std::make_shared<FakeRuleProvider>("rules");
  // Keeps the slow load running until the test has seen it start, which gives the two threads
  // below time to meet on it.
  slow->load.gate = std::make_shared<once::Latch>();
  slow->load.fail = "gone";
  for (Load* l : {&slow->load, &rule->load}) {
    l->trace = trace;
    l->mu = mu;
  }
  config::Config cfg;
  cfg.Providers["slow"] = slow;
  cfg.RuleProviders["rules"] = rule;
  std::atomic<int> steps{0};
  // The step locks the same mutex as the loads, so its place in the trace can be compared with
  // theirs.
  wrapConfigProviders(cfg, [&] {
    ++steps;
    std::lock_guard lk(*mu);
    trace->push_back("post step");
  });
  // The executor's own load and the core's wait at the same time.
  auto wrapped = cfg.Providers["slow"];
  Result<void> engineSide;
  // Starts only the one provider, through its wrapper, while the other thread waits for the whole
  // configuration. Either may arrive first and begin the load.
  std::thread engine([&] { engineSide = zarvo::testing::Await(wrapped->Initial()); });
  Result<void> waited;
  std::thread core([&] { waited = waitForProviders(cfg); });
  while (slow->load.loads.load() == 0) std::this_thread::yield();
  // Released only after a load has been counted. The second caller may join before or after this
  // point, and the load count must be one in both cases.
  slow->load.gate->Release();
  engine.join();
  core.join();
  EXPECT_EQ(slow->load.loads.load(), 1);
  EXPECT_EQ(rule->load.loads.load(), 1);
  EXPECT_EQ(steps.load(), 1);
  ASSERT_FALSE(trace->empty());
  // Only the first entry is checked, since the order of the two loads after it depends on the
  // threads.
  EXPECT_EQ(trace->front(), "post step");
  // The caller of Initial gets the provider's own error, while waitForProviders turns the same
  // failure into an API error that names the provider.
  ASSERT_FALSE(engineSide);
  EXPECT_EQ(engineSide.error().Text(), "gone");
  ASSERT_FALSE(waited);
  EXPECT_EQ(apiCodeAndMessage(waited.error()), "PROVIDER_LOAD_FAILED 代理集合 slow 加载失败：gone");
  // A later call answers from the remembered result.
  EXPECT_EQ(zarvo::testing::Await(wrapped->Initial()).error().Text(), "gone");
  // A failure is remembered like a success: calling Initial again does not start a second load.
  EXPECT_EQ(slow->load.loads.load(), 1);
}

TEST(WaitForProviders, WrappersPassThroughAndCloseReachesTheProvider) {
  auto p = std::make_shared<FakeProxyProvider>("nodes");
  p->SetNodes({named("a")});
  // The quotes in the name check that the JSON text is escaped. The map key "x" differs from the
  // name on purpose, and the JSON must carry the name.
  auto r = std::make_shared<FakeRuleProvider>("set \"x\"");
  config::Config cfg;
  cfg.Providers["nodes"] = p;
  cfg.RuleProviders["x"] = r;
  wrapConfigProviders(cfg, {});
  wrapConfigProviders(cfg, {});  // wrapping twice keeps one layer
  auto* wp = dynamic_cast<ReadyProxyProvider*>(cfg.Providers["nodes"].get());
  auto* wr = dynamic_cast<ReadyRuleProvider*>(cfg.RuleProviders["x"].get());
  ASSERT_TRUE(wp && wr);
  // With two layers, Inner() would return the first wrapper instead of the fake, so this
  // comparison proves that the second wrapping changed nothing.
  EXPECT_EQ(wp->Inner(), p);
  EXPECT_EQ(wr->Inner(), r);
  EXPECT_EQ(wp->Name(), "nodes");
  EXPECT_EQ(wp->Version(), p->Version());
  EXPECT_EQ(wp->Proxies().size(), 1u);
  EXPECT_EQ(wr->MarshalJSON(), R"({"name":"set \"x\"","count":3})");
  EXPECT_TRUE(wr->Close());
  // Closing goes through the configuration's wrapper and must reach the fake exactly once.
  closeConfigProviders(cfg);
  EXPECT_EQ(p->closes.load(), 1);
}

TEST(ProxyIndex, NodesOverStaticsRebuiltOnlyOnANewVersion) {
  auto p = std::make_shared<FakeProxyProvider>("sub");
  auto staticA = named("a");
  auto nodeA = named("a");
  p->SetNodes({nodeA, named("b")});
  config::ProxyMap statics{{"a", staticA}, {"DIRECT", named("DIRECT")}};
  config::ProviderMap providers{{"sub", p}};
  publishProxyIndex(std::make_shared<ProxyIndex>(statics, providers));

  auto first = allProxies();
  ASSERT_TRUE(first);
  // The provider's a and b plus the static DIRECT make three; the static "a" shares its key with
  // the node and adds nothing.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(first->at("a"), nodeA);  // the provider's node wins
  // Unchanged versions: the very same map.
  EXPECT_EQ(allProxies().get(), first.get());

  p->SetNodes({named("c")});
  auto second = allProxies();
  // first is still held here, so the new map cannot have been given the old one's address and
  // comparing pointers is meaningful.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->count("c"), 1u);
  EXPECT_EQ(second->count("b"), 0u);
  // The provider no longer has an "a", so the static proxy it covered shows through again.
  EXPECT_EQ(second->at("a"), staticA);
  EXPECT_EQ(first->count("b"), 1u);  // a reader's map never changes under it

  // The published index outlives a test, so it is taken down here; readers then get null.
  publishProxyIndex(nullptr);
  EXPECT_EQ(allProxies(), nullptr);
}

TEST(ProxyIndex, ConcurrentReadersSeeOneMapPerVersion) {
  auto p = std::make_shared<FakeProxyProvider>("sub");
  p->SetNodes({named("n0")});
  publishProxyIndex(std::make_shared<ProxyIndex>(config::ProxyMap{}, config::ProviderMap{{"sub", p}}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto m = allProxies();
        // Each SetNodes replaces a list of one by another list of one, so a null map or any other
        // size would mean that a reader saw a half-built or mixed state.
        if (!m || m->size() != 1) ++bad;
      }
    });
  // Raises the version from 2 to 202 while the readers run, since the first SetNodes already took
  // it from 1 to 2.
  for (int v = 1; v <= 200; ++v) p->SetNodes({named("n" + std::to_string(v))});
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // With the writer finished, the next read must reflect the last version and not an older cached
  // map.
  EXPECT_EQ(allProxies()->count("n200"), 1u);
  publishProxyIndex(nullptr);
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime

namespace zarvo::coreadapter::runtime {
namespace {

using namespace protocol;

// Real rule providers over HTTP from nginx: one serves a classical rule
// list, the other path answers 404.
TEST(WaitForProvidersHTTP, TheFailingRuleProviderIsNamed) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  listenertest::Nginx nginx;
  // Two rules, which is the count expected of the good provider at the end.
  std::ofstream(nginx.dir.File("rules.txt")) << "DOMAIN-SUFFIX,ads.example\nDOMAIN,tracker.example\n";
  const uint16_t port = zarvo::testing::FreeTcpPort();
  ASSERT_TRUE(nginx.Start("  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                          ";\n    location = /rules { alias " + nginx.dir.File("rules.txt") +
                          "; }\n    location / { return 404; }\n  }\n"));
  ASSERT_TRUE(zarvo::testing::WaitForTcpPort(port));
  zarvo::testing::TempDir home;
  // The home directory is shared by the whole process, so the old one is saved and put back once
  // the wait is over.
  const std::string oldHome = path::Path().HomeDir();
  path::Path().SetHomeDir(home.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto cfg = config::Parse("rule-providers:\n"
                           "  good: {type: http, behavior: classical, format: text, url: \"" + base +
                           "/rules\", path: ./good.txt, interval: 0}\n"
                           "  bad: {type: http, behavior: classical, format: text, url: \"" + base +
                           "/missing\", path: ./bad.txt, interval: 0}\n"
                           "rules:\n  - RULE-SET,good,REJECT\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  std::atomic<int> steps{0};
  // No rule refers to "bad", yet its failure must still be reported. The counter shows that two
  // providers cause just one post step.
  wrapConfigProviders(**cfg, [&] { ++steps; });
  auto r = waitForProviders(**cfg);
  path::Path().SetHomeDir(oldHome);
  ASSERT_FALSE(r);
  const std::string msg = apiCodeAndMessage(r.error());
  EXPECT_EQ(msg, "PROVIDER_LOAD_FAILED 规则集合 bad 加载失败：404 Not Found");
  EXPECT_EQ(steps.load(), 1);
  // The good provider is loaded and usable even though the wait as a whole failed.
  EXPECT_EQ((*cfg)->RuleProviders.at("good")->Count(), 2);
  closeConfigProviders(**cfg);
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
