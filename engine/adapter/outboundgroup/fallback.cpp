#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/async/context.h"

namespace zarvo::outboundgroup {

using detail::FindByName;

Result<std::shared_ptr<Fallback>> NewFallback(ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option) {
  return detail::Make<Fallback>(detail::BaseFrom(option, constant::AdapterType::Fallback,
                                                 std::move(emptyFallback), std::move(providers)));
}

ProxyPtr Fallback::pick(const Metadata*, bool touch) const {
  auto list = membersOrFallback(touch);
  auto fixed = selected_.Load();
  if (!fixed.empty()) {
    for (auto& p : list)
      if (p->Name() == fixed && p->AliveForTestUrl(testUrl_)) return p;
    // Forget a dead fixed member, unless a Set replaced it meanwhile.
    selected_.CompareAndSwap(fixed, std::string());
  }
  for (auto& p : list)
    if (p->AliveForTestUrl(testUrl_)) return p;
  return list.front();
}

void Fallback::ForceSet(std::string name) { selected_.Store(std::move(name)); }

Task<Result<void>> Fallback::Set(std::string name) {
  return DoSet(shared_from_this(), this, std::move(name));
}

Task<Result<void>> Fallback::DoSet(std::shared_ptr<outbound::ProxyAdapter> self, Fallback* f,
                                   std::string name) {
  (void)self;
  auto p = FindByName(f->membersOrFallback(false), name);
  if (!p) co_return Fail(Error("proxy not exist"));
  if (!p->AliveForTestUrl(f->testUrl_)) {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(5));
    auto ranges = utils::NewUnsignedRanges<uint16_t>(f->expectedStatus_);
    utils::IntRanges<uint16_t> expected = ranges ? *ranges : utils::IntRanges<uint16_t>{};
    (void)co_await p->URLTest(ctx, f->testUrl_, expected);
    cancel();
  }
  f->ForceSet(std::move(name));
  co_return Result<void>{};
}

void Fallback::addJSON(value::Mapping& m) const {
  m.Set("fixed", selected_.Load());
  addTestJSON(m);
}

}  // namespace zarvo::outboundgroup
