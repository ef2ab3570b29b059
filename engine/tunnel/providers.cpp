// The tunnel's rule-provider table and rule-update events.
#include "engine/tunnel/tunnel.h"

#include "engine/tunnel/internal.h"

namespace zarvo::tunnel {

// The indexes are built before the lock is taken, so flows being matched wait only for the
// pointers to be swapped, however long the lists are.
Task<void> Tunnel::UpdateRules(RuleList rules, SubRuleSets subRules, RuleProviderTable providers) {
  auto indexed = std::make_shared<const RuleIndexes>(std::move(rules), std::move(subRules));
  // Match holds the read side for its whole walk, so it never sees the rules, sub-rules and
  // indexes of two different updates.
  auto held = co_await configLock_.HoldWrite();
  StoreRules(std::move(indexed));
  ruleProviders_.store(std::make_shared<const RuleProviderTable>(std::move(providers)));
}

void Tunnel::UpdateRulesBlocking(RuleList rules, SubRuleSets subRules, RuleProviderTable providers) {
  auto indexed = std::make_shared<const RuleIndexes>(std::move(rules), std::move(subRules));
  // Blocks the calling thread instead of suspending a task. The unlock is explicit, so an early
  // return added below must release the lock too.
  configLock_.LockBlocking();
  StoreRules(std::move(indexed));
  ruleProviders_.store(std::make_shared<const RuleProviderTable>(std::move(providers)));
  configLock_.Unlock();
}

namespace {

// Owns a reference to the tunnel, so the tunnel lives at least as long as the view.
class ProviderView final : public constant::provider::Tunnel {
 public:
  explicit ProviderView(TunnelPtr t) : t_(std::move(t)) {}
  constant::provider::RuleProviderTablePtr RuleProviders() const override { return t_->RuleProviders(); }
  constant::provider::RuleUpdateEvents& RuleUpdateCallback() override { return t_->RuleUpdateCallback(); }

 private:
  TunnelPtr t_;
};

}  // namespace

std::shared_ptr<constant::provider::Tunnel> RuleProviderView(TunnelPtr t) {
  return std::make_shared<ProviderView>(std::move(t));
}

}  // namespace zarvo::tunnel
