// The provider of a fixed list of proxies: a group's literal `proxies`, the
// global group's members. Its list never changes (version 0).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/provider/healthcheck.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::provider {

// Apart from its name and list, every changing part of the provider's state lives in the checker,
// to which the health check methods forward.
class CompatibleProvider final : public constant::provider::ProxyProvider,
                                 public std::enable_shared_from_this<CompatibleProvider> {
 public:
  // hc must not be null: most methods and the destructor use it without a test.
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(hc)) {}
  ~CompatibleProvider() override;

  // Starts the health check's periodic task when it has an interval.
  Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  // Goes through the same check as the periodic task, so overlapping calls from both sides are
  // merged.
  Task<void> HealthCheck() override { return healthCheck_->check(); }
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  // Returns a copy of the vector, which the caller may change without touching the provider's
  // list.
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               uint32_t interval) override {
    healthCheck_->registerHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
  }
  // In lazy mode this is what keeps the periodic checks going; without a touch within the interval
  // they are skipped.
  void Touch() override { healthCheck_->touch(); }
  uint32_t Version() const override { return 0; }
  Result<std::string> MarshalJSON() const override;
  Result<void> Close() override;

  // The reference lasts as long as the provider; copy the pointer to keep the checker longer.
  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 private:
  std::string name_;
  // Const after construction, so concurrent readers need no lock.
  const std::vector<constant::ProxyPtr> proxies_;
  HealthCheckPtr healthCheck_;
};

// "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);

}  // namespace zarvo::provider
