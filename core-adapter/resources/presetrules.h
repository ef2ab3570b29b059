// Preset rule providers: an inline provider of the profile that names a
// download source (x-zarvo-builtin-source) becomes a wrapper that keeps the
// inline provider's identity and matches with whichever content is current:
// the cached download when it is usable, else the inline payload. A new
// download swaps the content of the running wrapper in place.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core-adapter/resources/remoterules.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::config {
struct Config;
}

namespace zarvo::coreadapter::resources {

struct builtInRuleStrategy {
  constant::provider::RuleProviderPtr provider;
};

class builtInRuleProvider final : public constant::provider::RuleProvider {
 public:
  builtInRuleProvider(constant::provider::RuleProviderPtr wrapped, std::string path);

  // The inline provider's own identity and life.
  async::Task<Result<void>> Initial() override { return wrapped_->Initial(); }
  std::string Name() const override { return wrapped_->Name(); }
  constant::provider::ProviderType Type() const override { return wrapped_->Type(); }
  async::Task<Result<void>> Update() override { return wrapped_->Update(); }
  constant::provider::VehicleType VehicleType() const override { return wrapped_->VehicleType(); }
  constant::provider::RuleBehavior Behavior() const override { return wrapped_->Behavior(); }
  // The current content, read without a lock: a swap takes effect for the
  // next match, one in progress ends on what it started with.
  int64_t Count() const override { return current_.load()->provider->Count(); }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    return current_.load()->provider->Match(m, helper);
  }
  std::shared_ptr<const void> Strategy() const override { return current_.load()->provider->Strategy(); }

  const std::string& Path() const { return path_; }
  void Publish(constant::provider::RuleProviderPtr provider);

 private:
  constant::provider::RuleProviderPtr wrapped_;
  std::string path_;
  std::atomic<std::shared_ptr<const builtInRuleStrategy>> current_;
};

// The content as an inline provider named after the request, with the
// request's behavior; "规则集没有可用规则" when it holds no rule.
Result<constant::provider::RuleProviderPtr> parseBuiltInRuleProvider(std::string_view content,
                                                                     const remoteRuleRequest& r);

// The preset check of a profile's inline provider with a source, then the
// wrapper in its place (a missing or unusable cache keeps the inline
// payload; it never fails the parse).
Result<void> installBuiltInRuleProvider(config::Config& cfg, const std::string& homeDir, const std::string& name,
                                        const std::string& source, const value::Mapping& entry);

// The preset of that name in a configuration's providers (looked through
// the ready wrapper) whose cache file is exactly path; none otherwise.
std::shared_ptr<builtInRuleProvider> findBuiltInRules(const constant::provider::RuleProviderTable& providers,
                                                      std::string_view name, std::string_view path);

}  // namespace zarvo::coreadapter::resources
