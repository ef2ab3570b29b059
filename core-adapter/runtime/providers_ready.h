// Provider readiness and the proxy index.
//
// Every provider of an applied configuration is wrapped so that the core's
// once-only post-apply step runs before the first provider loads, and so
// that the executor's own load and the core's wait share one load and its
// result. The proxy index is the process-wide lookup of every proxy by
// name (static proxies and provider nodes), read by many request threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/once/latch.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::runtime {

// The post-apply step shared by the wrappers of one apply: runs at most
// once, whichever provider or hook reaches it first.
class BeforeInit {
 public:
  explicit BeforeInit(std::function<void()> step) : step_(std::move(step)) {}
  void Run();

 private:
  std::once_flag once_;
  std::function<void()> step_;
};
using BeforeInitPtr = std::shared_ptr<BeforeInit>;

// The remembered result of one load; concurrent first callers wait for it.
class ReadyLoad {
 public:
  // The first call runs before->Run() and then load; every call returns
  // the stored result.
  static async::Task<Result<void>> Initial(std::shared_ptr<ReadyLoad> self, BeforeInitPtr before,
                                           std::function<async::Task<Result<void>>()> load);

 private:
  std::atomic<bool> started_{false};
  once::Latch done_;
  std::optional<Error> err_;  // written before done_ is released
};

class ReadyProxyProvider final : public constant::provider::ProxyProvider {
 public:
  ReadyProxyProvider(constant::provider::ProxyProviderPtr inner, BeforeInitPtr before);
  const constant::provider::ProxyProviderPtr& Inner() const { return inner_; }

  async::Task<Result<void>> Initial() override;
  std::string Name() const override { return inner_->Name(); }
  constant::provider::ProviderType Type() const override { return inner_->Type(); }
  async::Task<Result<void>> Update() override { return inner_->Update(); }
  constant::provider::VehicleType VehicleType() const override { return inner_->VehicleType(); }
  int64_t Count() const override { return inner_->Count(); }
  async::Task<void> HealthCheck() override { return inner_->HealthCheck(); }
  std::string HealthCheckURL() const override { return inner_->HealthCheckURL(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return inner_->Proxies(); }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               uint32_t interval) override {
    inner_->RegisterHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
  }
  void Touch() override { inner_->Touch(); }
  uint32_t Version() const override { return inner_->Version(); }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  Result<void> Close() override { return inner_->Close(); }

 private:
  constant::provider::ProxyProviderPtr inner_;
  BeforeInitPtr before_;
  std::shared_ptr<ReadyLoad> load_ = std::make_shared<ReadyLoad>();
};

class ReadyRuleProvider final : public constant::provider::RuleProvider {
 public:
  ReadyRuleProvider(constant::provider::RuleProviderPtr inner, BeforeInitPtr before);
  const constant::provider::RuleProviderPtr& Inner() const { return inner_; }

  async::Task<Result<void>> Initial() override;
  std::string Name() const override { return inner_->Name(); }
  constant::provider::ProviderType Type() const override { return inner_->Type(); }
  async::Task<Result<void>> Update() override { return inner_->Update(); }
  constant::provider::VehicleType VehicleType() const override { return inner_->VehicleType(); }
  constant::provider::RuleBehavior Behavior() const override { return inner_->Behavior(); }
  int64_t Count() const override { return inner_->Count(); }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    return inner_->Match(m, helper);
  }
  std::shared_ptr<const void> Strategy() const override { return inner_->Strategy(); }
  // Closes the wrapped provider when it can be closed.
  Result<void> Close();
  // The wrapped provider's own JSON form, else {"name", "count"}.
  std::string MarshalJSON() const;

 private:
  constant::provider::RuleProviderPtr inner_;
  BeforeInitPtr before_;
  std::shared_ptr<ReadyLoad> load_ = std::make_shared<ReadyLoad>();
};

// Replaces every proxy and rule provider of cfg with its ready wrapper, all
// sharing one post-apply step. Call before the apply.
void wrapConfigProviders(config::Config& cfg, std::function<void()> beforeInit);

// Waits until every provider of cfg has loaded (proxy providers, then rule
// providers; no time limit of its own) and returns the first failure as
// PROVIDER_LOAD_FAILED. Blocks: call from a plain thread (the executor's
// before-running hook), never from an engine I/O thread.
Result<void> waitForProviders(const config::Config& cfg);

// Closes every provider of a configuration that is dropped; errors ignored.
void closeConfigProviders(const config::Config& cfg);

using ProxyMembers = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProxyMembersPtr = std::shared_ptr<const ProxyMembers>;

// The lookup of every proxy by name: the configuration's own proxies and
// every provider's nodes (a node replaces a static proxy of its name).
class ProxyIndex {
 public:
  ProxyIndex(config::ProxyMap statics, config::ProviderMap providers);
  // The merged view, rebuilt only when a provider's version changed since
  // the last call; otherwise the cached map itself.
  ProxyMembersPtr Members();

 private:
  std::mutex mu_;
  ProxyMembersPtr static_;
  config::ProviderMap providers_;
  std::map<std::string, uint32_t, std::less<>> versions_;
  ProxyMembersPtr members_;
};
using ProxyIndexPtr = std::shared_ptr<ProxyIndex>;

// The process-wide index: replaced as a whole by each successful start,
// hot reload and rename, cleared by a stop.
void publishProxyIndex(ProxyIndexPtr index);
ProxyIndexPtr currentProxyIndex();
// Every proxy by name, or none when no index is published. Callers only
// read the shared map.
ProxyMembersPtr allProxies();
// The proxy of that name in allProxies(), or none.
constant::ProxyPtr proxyNamed(std::string_view name);

}  // namespace zarvo::coreadapter::runtime
