#include "engine/adapter/outboundgroup/groups.h"

namespace zarvo::outboundgroup {

using detail::FindByName;

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option) {
  auto g = detail::Make<Selector>(detail::BaseFrom(option, constant::AdapterType::Selector,
                                                   std::move(emptyFallback), std::move(providers)));
  if (!g) return g;
  (*g)->selected_.Store(std::move(defaultSelected));
  return g;
}

ProxyPtr Selector::pick(const Metadata*, bool touch) const {
  auto list = membersOrFallbackShared(touch);
  if (auto p = FindByName(*list, selected_.Load())) return p;
  return list->front();
}

void Selector::ForceSet(std::string name) { selected_.Store(std::move(name)); }

Task<Result<void>> Selector::Set(std::string name) {
  if (!FindByName(membersOrFallback(false), name)) co_return Fail(Error("proxy not exist"));
  ForceSet(std::move(name));
  co_return Result<void>{};
}

std::string Selector::ZarvoSelected() const { return selected_.Load(); }

void Selector::addJSON(value::Mapping& m) const {
  m.Set("testUrl", testUrl_ == DefaultTestURL() ? std::string() : testUrl_);
}

}  // namespace zarvo::outboundgroup
