// A preset rule set matched on 8 threads (as RULE-SET rules do) while its
// content is republished 100 times a second, beside the same matches with
// no republish, and (-1) the inline provider matched straight, without the
// wrapper. Inputs are made here, fixed, no randomness.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core-adapter/resources/presetrules.h"
#include "engine/constant/metadata.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"

namespace {

using namespace zarvo;
using constant::provider::RuleProviderPtr;

RuleProviderPtr Domains(size_t n, size_t salt) {
  std::vector<std::string> payload;
  payload.reserve(n);
  for (size_t i = 0; i < n; ++i) payload.push_back("+.site" + std::to_string(i * 31 + salt) + ".example");
  return rules::provider::NewInlineProvider("zarvo-preset-bench", constant::provider::RuleBehavior::Domain,
                                            std::move(payload), rules::ParseRule);
}

struct Shared {
  RuleProviderPtr one = Domains(10000, 0), two = Domains(10000, 0);
  std::shared_ptr<coreadapter::resources::builtInRuleProvider> preset =
      std::make_shared<coreadapter::resources::builtInRuleProvider>(one, "/bench.cache");
  std::atomic<bool> stop{false};
  std::thread publisher;
};
Shared* shared = nullptr;

void BM_PresetMatches(benchmark::State& state) {
  const bool republish = state.range(0) > 0, bare = state.range(0) < 0;
  if (state.thread_index() == 0) {
    shared = new Shared();
    if (republish)
      shared->publisher = std::thread([s = shared] {
        for (size_t i = 0; !s->stop.load(); ++i) {
          s->preset->Publish(i % 2 ? s->one : s->two);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  }
  constant::Metadata hit, miss;
  hit.Host = "a.site" + std::to_string(4321 * 31) + ".example";
  miss.Host = "elsewhere.test";
  // The shared inputs are there once the loop has started (its start is
  // the threads' barrier).
  for (auto _ : state) {
    const constant::provider::RuleProvider& target =
        bare ? static_cast<const constant::provider::RuleProvider&>(*shared->one) : *shared->preset;
    benchmark::DoNotOptimize(target.Match(hit, {}));
    benchmark::DoNotOptimize(target.Match(miss, {}));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.thread_index() == 0) {
    shared->stop = true;
    if (shared->publisher.joinable()) shared->publisher.join();
  }
}

}  // namespace

BENCHMARK(BM_PresetMatches)->Arg(-1)->Arg(0)->Arg(100)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
