// Proxy groups: outbounds that hand each connection to one of their
// members, gathered from proxy providers through name and type filters.
// select forwards to the member chosen by name, fallback to the first alive
// one, url-test to the fastest, load-balance spreads flows by hashing,
// round robin or sticky sessions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/mutex.h"
#include "engine/common/lru/lru.h"
#include "engine/common/regex/regex.h"
#include "engine/common/singledo/singledo.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::outboundgroup {

using constant::Context;
using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::Task;
using constant::provider::ProxyProviderPtr;

// The `proxy-groups` entry every kind shares (tag "group").
struct GroupCommonOption {
  outbound::BasicOption Basic;
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  int MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  static const structure::RecordInfo& Fields();
};

// The test URL a group gets when neither it nor its providers name one.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// What every group kind answers besides the outbound interface.
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member the group would use now.
  virtual std::string Now() = 0;
  virtual std::vector<ProxyProviderPtr> Providers() const = 0;
  // The members, or the empty-fallback proxy alone.
  virtual std::vector<ProxyPtr> Proxies() = 0;
  virtual void Touch() = 0;
  virtual std::vector<ProxyPtr> ZarvoMembers() = 0;
};

// Groups whose member can be fixed by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(std::string name) = 0;
  // "proxy not exist" when no member has that name.
  virtual Task<Result<void>> Set(std::string name) = 0;
};

// A name read and replaced as a whole from any task.
class AtomicName {
 public:
  std::string Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  // Replaces the name only while it still is `expected`.
  bool CompareAndSwap(const std::string& expected, std::string v) {
    std::lock_guard lk(mu_);
    if (v_ != expected) return false;
    v_ = std::move(v);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int TestTimeout = 0;
  int MaxFailedTimes = 0;
  ProxyPtr EmptyFallback;
  std::vector<ProxyProviderPtr> Providers;
};

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  // Fails when a filter pattern does not compile.
  static Result<void> Init(GroupBase& g, const GroupBaseOption& opt);

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProxyProviderPtr> Providers() const override { return providers_; }
  std::vector<ProxyPtr> Proxies() override { return membersOrFallback(false); }
  void Touch() override;
  std::vector<ProxyPtr> ZarvoMembers() override { return groupMembers(false); }

  std::vector<ProxyPtr> groupMembers(bool touch);
  std::vector<ProxyPtr> membersOrFallback(bool touch) { return *membersOrFallbackShared(touch); }
  // The same lists shared, without a copy (the hot path of every pick).
  using ProxyList = std::shared_ptr<const std::vector<ProxyPtr>>;
  ProxyList groupMembersShared(bool touch);
  ProxyList membersOrFallbackShared(bool touch);
  // The failed-dial accounting; runs in a task of its own.
  using HealthCheckFn = std::function<Task<void>()>;
  void onDialFailed(constant::AdapterType type, const Error& err, HealthCheckFn healthCheck);
  Task<void> healthCheck();

  int failedTimesForTesting() const { return failedTimes_.load(); }

 protected:
  explicit GroupBase(const GroupBaseOption& opt);
  // Dials through member with the accounting and the report of the first
  // write.
  Task<Result<constant::ConnPtr>> dialWithReport(Context ctx, MetadataPtr metadata, ProxyPtr member,
                                                 HealthCheckFn healthCheck);
  // The keys the kinds share: all, emptyFallback, hidden, icon, type.
  value::Mapping commonJSON();
  static Result<std::string> WriteJSON(value::Mapping m);

 private:
  static Task<void> Account(std::shared_ptr<outbound::ProxyAdapter> self, GroupBase* g, Error err,
                            HealthCheckFn healthCheck);

  bool hidden_;
  std::string icon_;
  std::vector<regex::Regexp> filterRegs_;
  std::vector<regex::Regexp> excludeFilterRegs_;
  std::optional<std::vector<std::string>> excludeTypeArray_;
  std::vector<ProxyProviderPtr> providers_;
  async::Mutex failedTestMux_;
  std::atomic<int> failedTimes_{0};
  std::chrono::steady_clock::time_point failedTime_;
  std::atomic<bool> failedTesting_{false};
  int testTimeout_;
  int maxFailedTimes_;
  ProxyPtr emptyFallback_;
  std::mutex getProxiesMutex_;
  std::vector<uint32_t> providerVersions_;
  ProxyList providerProxies_;
  ProxyList fallbackOnly_;
};

// ---- select ----

class Selector final : public GroupBase, public SelectAble {
 public:
  explicit Selector(const GroupBaseOption& opt) : GroupBase(opt) {}

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& m) const override;
  ProxyPtr Unwrap(const Metadata&, bool touch) override { return selectedProxy(touch); }
  Result<std::string> MarshalJSON() const override;
  std::string Now() override { return selectedProxy(false)->Name(); }
  void ForceSet(std::string name) override;
  Task<Result<void>> Set(std::string name) override;
  std::string ZarvoSelected() const;

 private:
  friend Result<std::shared_ptr<Selector>> NewSelector(std::string, ProxyPtr, std::vector<ProxyProviderPtr>,
                                                        const GroupCommonOption&);
  ProxyPtr selectedProxy(bool touch);
  bool disableUDP_ = false;
  AtomicName selected_;
  std::string testUrl_;
};

// ---- fallback ----

class Fallback final : public GroupBase, public SelectAble {
 public:
  explicit Fallback(const GroupBaseOption& opt) : GroupBase(opt) {}

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& m) const override;
  ProxyPtr Unwrap(const Metadata&, bool touch) override { return findAliveProxy(touch); }
  Result<std::string> MarshalJSON() const override;
  std::string Now() override { return findAliveProxy(false)->Name(); }
  void ForceSet(std::string name) override;
  // A dead member is tested first (up to 5 s); it is stored either way.
  Task<Result<void>> Set(std::string name) override;
  std::string ZarvoFixed() const { return selected_.Load(); }

 private:
  friend Result<std::shared_ptr<Fallback>> NewFallback(ProxyPtr, std::vector<ProxyProviderPtr>,
                                                        const GroupCommonOption&);
  static Task<Result<void>> DoSet(std::shared_ptr<outbound::ProxyAdapter> self, Fallback* f, std::string name);
  ProxyPtr findAliveProxy(bool touch);
  bool disableUDP_ = false;
  std::string testUrl_;
  AtomicName selected_;
  std::string expectedStatus_;
};

// ---- url-test ----

class URLTest final : public GroupBase, public SelectAble {
 public:
  explicit URLTest(const GroupBaseOption& opt) : GroupBase(opt) {}

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& m) const override;
  ProxyPtr Unwrap(const Metadata&, bool touch) override { return fast(touch); }
  Result<std::string> MarshalJSON() const override;
  std::string Now() override { return fast(false)->Name(); }
  void ForceSet(std::string name) override;
  Task<Result<void>> Set(std::string name) override;
  std::string ZarvoFixed() const { return selected_.Load(); }
  // Resets the remembered choice around the members' health check.
  Task<void> urlTestHealthCheck();

 private:
  friend Result<std::shared_ptr<URLTest>> NewURLTest(uint16_t, ProxyPtr, std::vector<ProxyProviderPtr>,
                                                      const GroupCommonOption&);
  ProxyPtr fast(bool touch);
  ProxyPtr choose(bool touch);
  HealthCheckFn healthCheckFn();

  AtomicName selected_;
  std::string testUrl_;
  std::string expectedStatus_;
  uint16_t tolerance_ = 0;
  bool disableUDP_ = false;
  std::atomic<std::shared_ptr<constant::Proxy>> fastNode_;
  singledo::Single<ProxyPtr> fastSingle_{std::chrono::seconds(10)};
};

// ---- load-balance ----

class LoadBalance final : public GroupBase {
 public:
  using Strategy = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const Metadata*, bool)>;
  explicit LoadBalance(const GroupBaseOption& opt) : GroupBase(opt) {}

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const Metadata& m) const override;
  ProxyPtr Unwrap(const Metadata& m, bool touch) override;
  Result<std::string> MarshalJSON() const override;
  std::string Now() override { return ""; }

 private:
  friend Result<std::shared_ptr<LoadBalance>> NewLoadBalance(std::string, std::string, ProxyPtr,
                                                              std::vector<ProxyProviderPtr>, const GroupCommonOption&);
  bool disableUDP_ = false;
  Strategy strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

namespace detail {
// The group base's settings from a group's options.
GroupBaseOption BaseFrom(const GroupCommonOption& o, constant::AdapterType type, ProxyPtr emptyFallback,
                         std::vector<ProxyProviderPtr> providers);
// The expected-status text as the JSON view shows it ("*" when empty).
std::string ExpectedText(const std::string& s);
}  // namespace detail

// Each kind's `testUrl` is the URL the group parser settled on (the
// option's URL here) and its expected status the option's text.
Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option);
Result<std::shared_ptr<Fallback>> NewFallback(ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option);
// "empty fallback proxy not exist" without an empty-fallback proxy.
Result<std::shared_ptr<URLTest>> NewURLTest(uint16_t tolerance, ProxyPtr emptyFallback,
                                            std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option);
// "unsupported hash-key", "unsupported strategy" (wrapped, callers can
// test for them).
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(std::string strategy, std::string hashKey, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const GroupCommonOption& option);
const Error& ErrUnsupportedHashKey();
const Error& ErrUnsupportedStrategy();

// Load-balance keys and hashing, for tests and the benchmark.
uint32_t jumpHash(uint64_t key, int32_t buckets);
std::string getKey(const Metadata* metadata);
std::string getKeyWithSrcAndDst(const Metadata* metadata);

}  // namespace zarvo::outboundgroup
