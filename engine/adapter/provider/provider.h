// Proxy providers of the configuration's `proxy-providers`: file and HTTP
// providers whose content the resource fetcher keeps current, inline ones
// written in the document, and the parse function that turns content (a
// proxies document or a share-link list, possibly age-encrypted) into
// proxies through the name and type filters and the per-proxy override.
// HTTP providers also remember the `subscription-userinfo` their server
// sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/provider/healthcheck.h"
#include "engine/adapter/provider/override/override.h"
#include "engine/common/text/time.h"
#include "engine/common/value/value.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::adapter {
class Proxy;
}
namespace zarvo::cachefile {
class CacheFile;
}
namespace zarvo::resource {
template <class T>
class Fetcher;
}

namespace zarvo::provider {

using ProxyList = std::vector<constant::ProxyPtr>;

// ---- subscription information ----

// What a subscription server reports of its account; 0 for what it leaves
// out.
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
};

// A decimal integer, else a number truncated toward zero (clamped to the
// 64-bit range); "failed to parse value '%s'" otherwise.
Result<int64_t> parseValue(std::string_view text);
// Reads "upload=1; download=2; total=3; expire=4" (any case, spaces
// ignored); a bad value is logged and skipped.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

// Where the subscription text is kept: cachefile::Cache() unless set.
void SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache);

// ---- the parse function ----

// Called for every proxy a provider builds (the core installs its
// node-entry retry); an error closes the proxy and fails the content.
using ProxyHook = std::function<std::optional<Error>(const std::shared_ptr<adapter::Proxy>& proxy,
                                                     const value::Mapping& mapping, const constant::TunnelPtr& tunnel)>;
void SetProviderProxyHook(ProxyHook hook);
ProxyHook ProviderProxyHook();

using ProxiesParser = std::function<Result<ProxyList>(std::string_view bytes)>;

// Errors: "invalid excludeFilter regex: %w", "invalid filter regex: %w",
// "invalid age-secret-key: %w".
Result<ProxiesParser> NewProxiesParser(std::string name, constant::TunnelPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       std::optional<override::OverrideSchema> override, std::string ageKey);

// ---- providers ----

// The subscription text an HTTP provider's downloads report; shared with
// its vehicle, which feeds it every response.
class SubscriptionSlot {
 public:
  explicit SubscriptionSlot(std::string name) : name_(std::move(name)) {}
  // Stores a non-empty header text in the cache file and takes it.
  void OnResponseHeader(std::string_view text);
  void Set(SubscriptionInfo info) { info_.store(std::make_shared<const SubscriptionInfo>(info)); }
  std::shared_ptr<const SubscriptionInfo> Get() const { return info_.load(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::atomic<std::shared_ptr<const SubscriptionInfo>> info_;
};

// The record part file, HTTP and inline providers share.
class baseProvider : public constant::provider::ProxyProvider {
 public:
  baseProvider(std::string name, HealthCheckPtr hc) : name_(std::move(name)), healthCheck_(std::move(hc)) {}
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  int64_t Count() const override;
  Task<void> HealthCheck() override { return healthCheck_->check(); }
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  ProxyList Proxies() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               uint32_t interval) override {
    healthCheck_->registerHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
  }
  void Touch() override { healthCheck_->touch(); }
  uint32_t Version() const override;
  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 protected:
  // The JSON object with the given updatedAt and optional subscription
  // information, keys in the order the API documents.
  Result<std::string> marshal(const text::Time& updatedAt, const SubscriptionInfo* info) const;
  // Starts the periodic health check when it has an interval.
  void startHealthCheck() const;

  std::string name_;
  HealthCheckPtr healthCheck_;
  mutable std::shared_mutex mutex_;
  ProxyList proxies_;
  uint32_t version_ = 0;
};

// A file or HTTP provider.
class ProxySetProvider final : public baseProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  ProxySetProvider(std::string name, HealthCheckPtr hc, std::shared_ptr<SubscriptionSlot> slot);
  // Closes as Close() unless that ran.
  ~ProxySetProvider() override;

  // Health check task, the fetcher's first load, the stored subscription
  // text; then ends the connections made through an earlier provider of
  // this name.
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override;
  Result<std::string> MarshalJSON() const override;
  Result<void> Close() override;

  std::shared_ptr<const SubscriptionInfo> subscriptionInfo() const { return slot_->Get(); }
  // The fetcher's on-update: a new list, a new version, one health check.
  void setProxies(ProxyList proxies);
  resource::Fetcher<ProxyList>& fetcher() const { return *fetcher_; }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
      std::string, std::chrono::nanoseconds, const std::vector<value::Value>&, ProxiesParser,
      constant::provider::VehiclePtr, HealthCheckPtr, std::shared_ptr<SubscriptionSlot>);
  static Task<Result<void>> DoInitial(std::shared_ptr<ProxySetProvider> self);
  static Task<Result<void>> DoUpdate(std::shared_ptr<ProxySetProvider> self);

  std::shared_ptr<SubscriptionSlot> slot_;
  std::shared_ptr<resource::Fetcher<ProxyList>> fetcher_;
  std::atomic<bool> closed_{false};
};

class InlineProvider final : public baseProvider {
 public:
  using baseProvider::baseProvider;
  ~InlineProvider() override { healthCheck_->close(); }
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  Result<std::string> MarshalJSON() const override;
  Result<void> Close() override;

 private:
  friend Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string, const std::vector<value::Value>&,
                                                                    ProxiesParser, HealthCheckPtr);
  text::Time updateAt_;
};

// The payload, if any, is parsed first and becomes the list until the first
// content is applied. slot: the HTTP vehicle's subscription reader target
// (made here when none is given).
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                              const std::vector<value::Value>& payload,
                                                              ProxiesParser parser,
                                                              constant::provider::VehiclePtr vehicle,
                                                              HealthCheckPtr hc,
                                                              std::shared_ptr<SubscriptionSlot> slot = nullptr);
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const std::vector<value::Value>& payload,
                                                          ProxiesParser parser, HealthCheckPtr hc);

// One entry of `proxy-providers`. Errors: the decoder's, the status
// ranges', the parse function's, path::ErrNotSafePath, and
// "unsupport vehicle type: <type>".
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(std::string name, const value::Mapping& mapping,
                                                                constant::TunnelPtr tunnel);
const Error& ErrUnsupportVehicleType();

}  // namespace zarvo::provider
