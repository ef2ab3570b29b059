// Rule providers: named, reloadable rule sets that RULE-SET rules consult.
// A rule-set provider's content is kept current by the resource fetcher
// (first load from the local file, the rule-set bundle or the vehicle, then
// a file watch or a periodic pull with back-off); an inline provider holds
// the list from the configuration. Every load builds a whole new strategy and publishes
// it as one unit: a match sees the old or the new one, never a mix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/value.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/provider/strategy.h"

namespace zarvo::rules::provider {

using constant::provider::BundleOpener;
using constant::provider::BundleOpenerFactory;
using constant::provider::RuleProviderPtr;
using constant::provider::Vehicle;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;

// "domain", "ipcidr", "classical"; "unsupported behavior type: %s".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// "" and "yaml", "text", "hrs"; "unsupported format type: %s".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

// A local file as the content's source: the resource fetcher's own.
using FileVehicle = resource::FileVehicle;

// How http providers make their download vehicle: the resource package's
// HTTPVehicle unless a maker is installed (tests); nullptr restores it.
struct HTTPVehicleOptions {
  std::string url, path, proxy;
  std::map<std::string, std::vector<std::string>> header;
  std::chrono::milliseconds timeout{};
  int64_t sizeLimit = 0;
};
using HTTPVehicleMaker = std::function<VehiclePtr(const HTTPVehicleOptions&)>;
void SetHTTPVehicleMaker(HTTPVehicleMaker maker);

class RuleSetProvider final : public constant::provider::RuleProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
  struct Token {};

 public:
  using StrategyPtr = std::shared_ptr<const RuleStrategy>;

  // Made by NewRuleSetProvider, which also makes its fetcher.
  RuleSetProvider(Token, std::string name, RuleBehavior behavior, RuleFormat format,
                  std::chrono::seconds interval, VehiclePtr vehicle);
  ~RuleSetProvider() override;

  // The fetcher's first load: the local file, else the bundle entry, else
  // the vehicle; then the file watch or the periodic pull. On failure the
  // previous strategy stays.
  async::Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  // One pull now; loads what changed.
  async::Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return vehicle_->Type(); }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  std::shared_ptr<const void> Strategy() const override { return strategy_.load(); }
  StrategyPtr CurrentStrategy() const { return strategy_.load(); }
  const VehiclePtr& GetVehicle() const { return vehicle_; }
  RuleFormat Format() const { return format_; }
  std::chrono::seconds Interval() const { return interval_; }
  text::Time UpdatedAt() const;
  // Stops the watch or the pull task; later Initial and Update calls do
  // nothing.
  void Close();
  std::string MarshalJSON() const;

  // Loads bytes through the fetcher: unchanged ones (same digest) only
  // touch the update time and give false; others are parsed into a new
  // strategy, written through the vehicle when asked, published, and give
  // true.
  Result<bool> LoadBytes(std::string_view bytes, bool write);
  // Installs a strategy filled elsewhere (the configured payload).
  void Publish(StrategyPtr s);

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, RuleBehavior, RuleFormat,
                                                             std::chrono::seconds, VehiclePtr, BundleOpener,
                                                             ParseFunc, const std::vector<std::string>&);
  // The fetcher's on-update: the new strategy serves from now on.
  void apply(const StrategyPtr& s);

  std::string name_;
  RuleBehavior behavior_;
  RuleFormat format_;
  std::chrono::seconds interval_;
  VehiclePtr vehicle_;
  std::atomic<StrategyPtr> strategy_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<resource::Fetcher<StrategyPtr>> fetcher_;
};

class InlineProvider final : public constant::provider::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload, ParseFunc parse);
  async::Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  // Sets the update time to now; nothing is read again.
  async::Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return strategy_->Count(); }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    return strategy_->Match(m, helper);
  }
  std::shared_ptr<const void> Strategy() const override { return strategy_; }
  std::string MarshalJSON() const;

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::vector<std::string> payload_;
  std::shared_ptr<const RuleStrategy> strategy_;
  mutable std::mutex mu_;
  text::Time updated_;
};

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior,
                                                    RuleFormat format, std::chrono::seconds interval,
                                                    VehiclePtr vehicle, BundleOpener opener, ParseFunc parse,
                                                    const std::vector<std::string>& payload);
std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseFunc parse);

// One entry of the configuration's rule-providers map. Errors in this
// order: the decoder's, the behaviour's, the format's, then the vehicle
// type's ("unsupported vehicle type: %s") and the not-safe-path error.
Result<RuleProviderPtr> ParseRuleProvider(std::string_view name, const value::Mapping& options,
                                          ParseFunc parse, BundleOpenerFactory bundle);

}  // namespace zarvo::rules::provider
