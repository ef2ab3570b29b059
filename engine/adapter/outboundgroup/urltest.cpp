#include "engine/adapter/outboundgroup/groups.h"

namespace zarvo::outboundgroup {

using detail::FindByName;

Result<std::shared_ptr<URLTest>> NewURLTest(uint16_t tolerance, ProxyPtr emptyFallback,
                                            std::vector<ProxyProviderPtr> providers,
                                            const GroupCommonOption& option) {
  if (!emptyFallback) return Fail(Error("empty fallback proxy not exist"));
  auto g = detail::Make<URLTest>(detail::BaseFrom(option, constant::AdapterType::URLTest,
                                                  std::move(emptyFallback), std::move(providers)));
  if (!g) return g;
  (*g)->tolerance_ = tolerance;
  return g;
}

ProxyPtr URLTest::choose(bool touch) const {
  auto list = membersOrFallback(touch);
  auto fixed = selected_.Load();
  if (!fixed.empty())
    for (auto& p : list)
      if (p->Name() == fixed && p->AliveForTestUrl(testUrl_)) {
        fastNode_.store(p);
        return p;
      }
  ProxyPtr fastest = list.front();
  uint32_t best = fastest->LastDelayForTestUrl(testUrl_);
  for (size_t i = 1; i < list.size(); ++i) {
    auto& p = list[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    uint32_t d = p->LastDelayForTestUrl(testUrl_);
    if (d < best) {
      fastest = p;
      best = d;
    }
  }
  auto current = fastNode_.load();
  // The sum is taken wide: a tolerance over a minute never wraps.
  bool keep = current && FindByName(list, current->Name()) && current->AliveForTestUrl(testUrl_) &&
              uint32_t(current->LastDelayForTestUrl(testUrl_)) <= best + tolerance_;
  if (!keep) {
    fastNode_.store(fastest);
    return fastest;
  }
  return current;
}

ProxyPtr URLTest::pick(const Metadata*, bool touch) const {
  auto r = fastSingle_.Do([this, touch]() -> Result<ProxyPtr> { return choose(touch); });
  if (r.Shared && touch) Touch();
  if (r.Val) return r.Val;
  return membersOrFallback(false).front();
}

Task<void> URLTest::urlTestHealthCheck() {
  fastSingle_.Reset();
  co_await healthCheck();
  fastSingle_.Reset();
}

void URLTest::ForceSet(std::string name) {
  selected_.Store(std::move(name));
  fastSingle_.Reset();
}

Task<Result<void>> URLTest::Set(std::string name) {
  if (!FindByName(membersOrFallback(false), name)) co_return Fail(Error("proxy not exist"));
  ForceSet(std::move(name));
  co_return Result<void>{};
}

void URLTest::addJSON(value::Mapping& m) const {
  m.Set("fixed", selected_.Load());
  addTestJSON(m);
}

}  // namespace zarvo::outboundgroup
