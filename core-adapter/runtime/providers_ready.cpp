/*
 * Makes the providers of a configuration load once and lets a plain thread wait for them, and
 * keeps the process-wide name lookup of proxies. Each wrapper owns its load state and shares one
 * pre-load step with the others, so repeated calls to Initial end in the same stored result. The
 * wait spawns the loads on the runtime and collects them through futures. The index is independent
 * of this: it sits in an atomic slot and serves a merged map that is rebuilt when provider
 * versions move.
 */
#include "core-adapter/runtime/providers_ready.h"

#include <future>
#include <vector>

#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/rules/provider/provider.h"

namespace zarvo::coreadapter::runtime {

using async::Task;

void BeforeInit::Run() {
  // A provider that arrives while the step is running blocks here until it has finished, so its
  // own load cannot start ahead of the step.
  std::call_once(once_, [this] {
    if (step_) step_();
  });
}

Task<Result<void>> ReadyLoad::Initial(std::shared_ptr<ReadyLoad> self, BeforeInitPtr before,
                                      std::function<Task<Result<void>>()> load) {
  // Exactly one caller sees false and does the load. The others read err_ only after the latch
  // opens, which is why it needs no lock. self is held by value in the coroutine frame, so the
  // state outlives a wrapper dropped during the load.
  if (self->started_.exchange(true)) {
    co_await self->done_.AsyncWait();
  } else {
    if (before) before->Run();
    auto run = load();
    auto r = co_await std::move(run);
    if (!r) self->err_ = r.error();
    self->done_.Release();
  }
  if (self->err_) co_return Fail(*self->err_);
  co_return Result<void>{};
}

ReadyProxyProvider::ReadyProxyProvider(constant::provider::ProxyProviderPtr inner, BeforeInitPtr before)
    : inner_(std::move(inner)), before_(std::move(before)) {}

Task<Result<void>> ReadyProxyProvider::Initial() {
  // The closure captures a copy of the pointer and not this, so the load does not depend on the
  // wrapper staying alive.
  auto inner = inner_;
  return ReadyLoad::Initial(load_, before_, [inner] { return inner->Initial(); });
}

ReadyRuleProvider::ReadyRuleProvider(constant::provider::RuleProviderPtr inner, BeforeInitPtr before)
    : inner_(std::move(inner)), before_(std::move(before)) {}

Task<Result<void>> ReadyRuleProvider::Initial() {
  auto inner = inner_;
  return ReadyLoad::Initial(load_, before_, [inner] { return inner->Initial(); });
}

Result<void> ReadyRuleProvider::Close() {
  // A wrapped provider that is not a RuleSetProvider is left as it is, and the call still
  // succeeds.
  if (auto* set = dynamic_cast<rules::provider::RuleSetProvider*>(inner_.get())) set->Close();
  return {};
}

std::string ReadyRuleProvider::MarshalJSON() const {
  if (auto* set = dynamic_cast<const rules::provider::RuleSetProvider*>(inner_.get())) return set->MarshalJSON();
  if (auto* in = dynamic_cast<const rules::provider::InlineProvider*>(inner_.get())) return in->MarshalJSON();
  return "{\"name\":" + value::QuoteJSON(inner_->Name()) + ",\"count\":" + std::to_string(inner_->Count()) + "}";
}

void wrapConfigProviders(config::Config& cfg, std::function<void()> beforeInit) {
  auto before = std::make_shared<BeforeInit>(std::move(beforeInit));
  // A provider that is already wrapped is skipped, so a second call keeps its first step and its
  // remembered load instead of nesting wrappers.
  for (auto& [name, p] : cfg.Providers)
    if (p && !dynamic_cast<ReadyProxyProvider*>(p.get())) p = std::make_shared<ReadyProxyProvider>(p, before);
  for (auto& [name, p] : cfg.RuleProviders)
    if (p && !dynamic_cast<ReadyRuleProvider*>(p.get())) p = std::make_shared<ReadyRuleProvider>(p, before);
}

namespace {

// Starts p's Initial on the runtime; the future holds its result.
template <class P>
std::future<Result<void>> startInitial(P p) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto f = done->get_future();
  // The lambda captures nothing and takes p and done as parameters, because a coroutine copies its
  // parameters into its frame, while captures would die with the temporary lambda at the end of
  // this statement.
  async::Spawn(async::Runtime::Default().NextExecutor(),
               [](P p, std::shared_ptr<std::promise<Result<void>>> done) -> Task<void> {
                 auto init = p->Initial();
                 auto r = co_await std::move(init);
                 done->set_value(std::move(r));
               }(std::move(p), done));
  return f;
}

}  // namespace

namespace {

// How much of a failed load's error text a reply carries.
constexpr size_t kCauseBytes = 512;

}  // namespace

Result<void> waitForProviders(const config::Config& cfg) {
  // Every load starts at once; the answer comes after all have ended.
  std::vector<std::pair<std::string, std::future<Result<void>>>> proxies, rules;
  for (const auto& [name, p] : cfg.Providers)
    if (p) proxies.emplace_back(p->Name(), startInitial(p));
  for (const auto& [name, p] : cfg.RuleProviders)
    if (p) rules.emplace_back(p->Name(), startInitial(p));
  std::optional<Error> first;
  // The cause is shown to the user: its URLs lose their secrets as the log
  // lines do, and what it quotes of a download is bounded.
  auto failed = [&](std::string_view kind, const std::string& name, const Error& cause) {
    first = protocol::NewAPIError("PROVIDER_LOAD_FAILED",
                                  std::string(kind) + " " + text::Excerpt(name) + " 加载失败：" +
                                      text::Excerpt(logs::redactLog(cause.Text()), kCauseBytes),
                                  true);
  };
  // Each future is drained even after a failure. These futures do not wait when destroyed, so an
  // early return would leave loads running behind the caller's back. The reported error is the
  // first in map order, not the first in time.
  for (auto& [name, f] : proxies) {
    auto r = f.get();
    if (!r && !first) failed("代理集合", name, r.error());
  }
  for (auto& [name, f] : rules) {
    auto r = f.get();
    if (!r && !first) failed("规则集合", name, r.error());
  }
  if (first) return Fail(*first);
  return {};
}

void closeConfigProviders(const config::Config& cfg) {
  for (const auto& [name, p] : cfg.Providers)
    if (p) (void)p->Close();
  for (const auto& [name, p] : cfg.RuleProviders) {
    // Handles wrapped and bare providers alike, since a configuration can be dropped before it is
    // wrapped; a null entry fails both casts and is passed over.
    if (auto* ready = dynamic_cast<ReadyRuleProvider*>(p.get())) {
      (void)ready->Close();
    } else if (auto* set = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) {
      set->Close();
    }
  }
}

ProxyIndex::ProxyIndex(config::ProxyMap statics, config::ProviderMap providers)
    : static_(std::make_shared<const ProxyMembers>(statics.begin(), statics.end())), providers_(std::move(providers)) {}

ProxyMembersPtr ProxyIndex::Members() {
  std::lock_guard lk(mu_);
  if (members_) {
    bool same = true;
    for (const auto& [name, p] : providers_) {
      auto v = versions_.find(name);
      // One changed or unrecorded version is enough to rebuild the whole map. With no providers
      // the loop finds nothing, and the first map is reused for good.
      if (v == versions_.end() || v->second != p->Version()) {
        same = false;
        break;
      }
    }
    if (same) return members_;
  }
  // A rebuild fills a new map and leaves the old one untouched, so readers still holding the
  // earlier pointer keep a consistent snapshot.
  auto members = std::make_shared<ProxyMembers>(*static_);
  std::map<std::string, uint32_t, std::less<>> versions;
  for (const auto& [name, p] : providers_) {
    // The version is read before the nodes. If the provider updates in between, newer nodes are
    // filed under the older version and the next call rebuilds; the other order could keep old
    // nodes under the new version.
    versions[name] = p->Version();
    for (const auto& node : p->Proxies())
      if (node) (*members)[node->Name()] = node;
  }
  versions_ = std::move(versions);
  members_ = std::move(members);
  return members_;
}

namespace {
std::atomic<std::shared_ptr<ProxyIndex>>& indexSlot() {
  static std::atomic<std::shared_ptr<ProxyIndex>> slot;
  return slot;
}
}  // namespace

void publishProxyIndex(ProxyIndexPtr index) { indexSlot().store(std::move(index)); }
ProxyIndexPtr currentProxyIndex() { return indexSlot().load(); }

constant::ProxyPtr proxyNamed(std::string_view name) {
  auto all = allProxies();
  if (!all) return nullptr;
  auto it = all->find(name);
  return it == all->end() ? nullptr : it->second;
}

ProxyMembersPtr allProxies() {
  // The local pointer keeps this index alive through Members even if another thread publishes a
  // replacement meanwhile.
  auto index = indexSlot().load();
  if (!index) return nullptr;
  return index->Members();
}

}  // namespace zarvo::coreadapter::runtime
