// What providers are to the rest of the engine: their kinds, the vehicles
// their content comes from, and the interfaces rules and the tunnel use.
// Rule providers live in rules/provider; proxy providers with the proxy
// groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/adapters.h"
#include "engine/constant/rule.h"

namespace zarvo::constant::provider {

enum class ProviderType : uint8_t { Proxy = 0, Rule = 1 };
enum class VehicleType : uint8_t { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
enum class RuleBehavior : uint8_t { Domain = 0, IPCIDR = 1, Classical = 2 };
enum class RuleFormat : uint8_t { YamlRule = 0, TextRule = 1, HrsRule = 2 };

// "Proxy", "Rule"; "File", "HTTP", "Compatible", "Inline"; "Domain",
// "IPCIDR", "Classical"; "YamlRule", "TextRule", "HrsRule"; "Unknown" for
// any other value.
std::string_view String(ProviderType t) noexcept;
std::string_view String(VehicleType t) noexcept;
std::string_view String(RuleBehavior b) noexcept;
std::string_view String(RuleFormat f) noexcept;

// Content a vehicle read, with its MD5 digest.
struct VehicleContent {
  std::string bytes;
  utils::HashType hash;
};

// Where a provider's content comes from and where its local copy is kept.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  // The outbound downloads go through ("" for none).
  virtual std::string Proxy() const = 0;
  // Reads the content. A vehicle that can tell the content is unchanged
  // since `old` may answer with no bytes and `old` as the digest.
  virtual async::Task<Result<VehicleContent>> Read(async::Context ctx, utils::HashType old) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores the content as the local copy.
  virtual Result<void> Write(std::string_view bytes) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// An entry of the rule-set bundle, open for reading (rules/bundle).
class BundleEntry {
 public:
  virtual ~BundleEntry() = default;
  // The whole entry.
  virtual Result<std::string> ReadAll() = 0;
  virtual std::chrono::system_clock::time_point ModTime() const = 0;
  // Closes the entry and its archive; both failures joined.
  virtual Result<void> Close() = 0;
};
// Opens the entry anew on every call.
using BundleOpener = std::function<Result<std::unique_ptr<BundleEntry>>()>;
// An opener for a path inside the bundle; none for an empty path.
using BundleOpenerFactory = std::function<BundleOpener(std::string_view path_in_bundle)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual async::Task<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual async::Task<Result<void>> Update() = 0;
  virtual constant::provider::VehicleType VehicleType() const = 0;
};

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  // The current strategy object (rules/provider knows its type); none
  // before one exists.
  virtual std::shared_ptr<const void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using RuleProviderTable = std::map<std::string, RuleProviderPtr, std::less<>>;
using RuleProviderTablePtr = std::shared_ptr<const RuleProviderTable>;

// Every rule-set provider emits itself here after each change of its
// content; listeners (the TUN route sets) refresh.
using RuleUpdateEvents = utils::Callback<RuleProviderPtr>;

// A named, changing list of proxies that groups take members from.
class ProxyProvider : public Provider {
 public:
  virtual int64_t Count() const = 0;
  // Runs one check of the list and returns when it is done.
  virtual async::Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The current list, in order; never changed in place.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Asks the health check to test url too (for the names matching filter).
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                       std::string filter, uint32_t interval) = 0;
  // Marks the provider as used now.
  virtual void Touch() = 0;
  // Changes whenever the list is replaced.
  virtual uint32_t Version() const = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual Result<void> Close() = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// What rule providers need of the tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual RuleProviderTablePtr RuleProviders() const = 0;
  virtual RuleUpdateEvents& RuleUpdateCallback() = 0;
};

}  // namespace zarvo::constant::provider
