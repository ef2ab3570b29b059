// Rule providers: named, reloadable rule sets that RULE-SET rules consult.
// A rule-set provider loads its content through a vehicle (a local file, a
// download) or the rule-set bundle; an inline provider holds the list from
// the configuration. Every load builds a whole new strategy and publishes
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
#include <thread>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/value.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/provider/strategy.h"
#include "platform/filewatch.h"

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

// A local file as the content's source.
class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  async::Task<Result<constant::provider::VehicleContent>> Read(async::Context ctx, utils::HashType old) override;
  VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return "file://" + path_; }
  // Creates the folder (0755) when missing and writes the file (0644).
  Result<void> Write(std::string_view bytes) override;

 private:
  std::string path_;
};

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
 public:
  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::seconds interval,
                  VehiclePtr vehicle, BundleOpener opener, ParseFunc parse);
  ~RuleSetProvider() override;

  // The local file, else the bundle entry, else the vehicle; the error of
  // the last way tried. On failure the previous strategy stays.
  async::Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  // Reads the vehicle and loads what changed.
  async::Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return vehicle_->Type(); }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  std::shared_ptr<const void> Strategy() const override { return strategy_.load(); }
  std::shared_ptr<const RuleStrategy> CurrentStrategy() const { return strategy_.load(); }
  const VehiclePtr& GetVehicle() const { return vehicle_; }
  RuleFormat Format() const { return format_; }
  std::chrono::seconds Interval() const { return interval_; }
  text::Time UpdatedAt() const;
  // Stops loading: later Initial and Update calls do nothing.
  void Close();
  std::string MarshalJSON() const;

  // Loads content: unchanged (same digest, or no bytes) only touches the
  // update time (and the local file when writing) and gives false;
  // otherwise parses into a new strategy, writes the bytes through the
  // vehicle when asked, publishes and gives true. Public for the resource
  // fetcher.
  Result<bool> LoadBytes(std::string_view bytes, bool write, std::optional<text::Time> updated = std::nullopt);
  // Installs a strategy filled elsewhere (the configured payload).
  void Publish(std::shared_ptr<const RuleStrategy> s);

 private:
  static async::Task<Result<void>> DoInitial(std::shared_ptr<RuleSetProvider> self);
  // A file vehicle's file is watched: every change is loaded (logged, never
  // returned).
  void StartWatch();
  void RefreshFile();
  static async::Task<Result<void>> DoUpdate(std::shared_ptr<RuleSetProvider> self);
  Result<std::shared_ptr<RuleStrategy>> ParseContent(std::string_view bytes) const;

  std::string name_;
  RuleBehavior behavior_;
  RuleFormat format_;
  std::chrono::seconds interval_;
  VehiclePtr vehicle_;
  BundleOpener opener_;
  ParseFunc parse_;
  std::atomic<std::shared_ptr<const RuleStrategy>> strategy_;
  std::atomic<bool> closed_{false};
  std::mutex watch_mu_;
  std::unique_ptr<platform::FileWatcher> watcher_;
  std::atomic<std::thread::id> watch_thread_{};
  mutable std::mutex mu_;  // the load lock; guards hash_ and updated_
  utils::HashType hash_;
  bool has_hash_ = false;
  text::Time updated_;
};

class InlineProvider final : public constant::provider::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload, ParseFunc parse);
  async::Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  // Sets the update time to now; nothing is read again.
  async::Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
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

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    std::chrono::seconds interval, VehiclePtr vehicle,
                                                    BundleOpener opener, ParseFunc parse,
                                                    const std::vector<std::string>& payload);
std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseFunc parse);

// One entry of the configuration's rule-providers map. Errors in this
// order: the decoder's, the behaviour's, the format's, then the vehicle
// type's ("unsupported vehicle type: %s") and the not-safe-path error.
Result<RuleProviderPtr> ParseRuleProvider(std::string_view name, const value::Mapping& options, ParseFunc parse,
                                          BundleOpenerFactory bundle);

}  // namespace zarvo::rules::provider
