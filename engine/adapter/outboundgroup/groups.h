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
  // The member the group would use now ("" when it spreads flows).
  virtual std::string Now() const = 0;
  virtual std::vector<ProxyProviderPtr> Providers() const = 0;
  // The members, or the empty-fallback proxy alone.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  virtual void Touch() const = 0;
  virtual std::vector<ProxyPtr> ZarvoMembers() const = 0;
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
  std::string TestURL;
  std::string ExpectedStatus;
  bool DisableUDP = false;
};

// The outbound side of every kind, over the kind's one pick of a member.
class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  // Fails when a filter pattern does not compile.
  static Result<void> Init(GroupBase& g, const GroupBaseOption& opt);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // A group without one member for every flow follows only disable-udp.
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& m) const override;
  ProxyPtr Unwrap(const Metadata& m, bool touch) override { return pick(&m, touch); }
  // The shared keys, "now" when there is one member for every flow, then
  // the kind's own.
  Result<std::string> MarshalJSON() const override;

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::string Now() const override;
  std::vector<ProxyProviderPtr> Providers() const override { return providers_; }
  std::vector<ProxyPtr> Proxies() const override { return membersOrFallback(false); }
  void Touch() const override;
  std::vector<ProxyPtr> ZarvoMembers() const override { return groupMembers(false); }

  std::vector<ProxyPtr> groupMembers(bool touch) const;
  std::vector<ProxyPtr> membersOrFallback(bool touch) const { return *membersOrFallbackShared(touch); }
  // The same lists shared, without a copy (the hot path of every pick).
  using ProxyList = std::shared_ptr<const std::vector<ProxyPtr>>;
  ProxyList groupMembersShared(bool touch) const;
  ProxyList membersOrFallbackShared(bool touch) const;
  // The failed-dial accounting; runs in a task of its own.
  using HealthCheckFn = std::function<Task<void>()>;
  void onDialFailed(constant::AdapterType type, const Error& err, HealthCheckFn healthCheck);
  Task<void> healthCheck();

  int failedTimesForTesting() const { return failedTimes_.load(); }

 protected:
  // Which failures a kind counts towards a health check of its members.
  enum class Accounting { None, Dials, DialsAndPackets };
  GroupBase(const GroupBaseOption& opt, Accounting accounting);

  // The member for a flow; with no metadata, the member for every flow
  // (Now, SupportUDP), null for a kind that spreads flows. Const: a pick
  // only touches providers and state the kind guards itself.
  virtual ProxyPtr pick(const Metadata* metadata, bool touch) const = 0;
  // The kind's keys of the JSON view.
  virtual void addJSON(value::Mapping& m) const = 0;
  // The health check a counted failure starts.
  virtual Task<void> kindHealthCheck() { return healthCheck(); }
  // The testUrl and expectedStatus keys.
  void addTestJSON(value::Mapping& m) const;

  const std::string testUrl_;
  const std::string expectedStatus_;

 private:
  static Task<void> Account(std::shared_ptr<outbound::ProxyAdapter> self, GroupBase* g, Error err,
                            HealthCheckFn healthCheck);
  // Holds the group alive while the check it starts runs.
  HealthCheckFn healthCheckFn();
  // Dials through member with the accounting and the report of the first
  // write.
  Task<Result<constant::ConnPtr>> dialWithReport(Context ctx, MetadataPtr metadata, ProxyPtr member,
                                                 HealthCheckFn healthCheck);

  bool hidden_;
  std::string icon_;
  bool disableUDP_;
  Accounting accounting_;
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
  // The filtered member list, kept until a provider's version moves.
  mutable std::mutex getProxiesMutex_;
  mutable std::vector<uint32_t> providerVersions_;
  mutable ProxyList providerProxies_;
  ProxyList fallbackOnly_;
};

// ---- select ----

class Selector final : public GroupBase, public SelectAble {
 public:
  explicit Selector(const GroupBaseOption& opt) : GroupBase(opt, Accounting::None) {}

  void ForceSet(std::string name) override;
  Task<Result<void>> Set(std::string name) override;
  std::string ZarvoSelected() const;

 private:
  friend Result<std::shared_ptr<Selector>> NewSelector(std::string, ProxyPtr, std::vector<ProxyProviderPtr>,
                                                        const GroupCommonOption&);
  ProxyPtr pick(const Metadata*, bool touch) const override;
  void addJSON(value::Mapping& m) const override;
  AtomicName selected_;
};

// ---- fallback ----

class Fallback final : public GroupBase, public SelectAble {
 public:
  explicit Fallback(const GroupBaseOption& opt) : GroupBase(opt, Accounting::Dials) {}

  void ForceSet(std::string name) override;
  // A dead member is tested first (up to 5 s); it is stored either way.
  Task<Result<void>> Set(std::string name) override;
  std::string ZarvoFixed() const { return selected_.Load(); }

 private:
  static Task<Result<void>> DoSet(std::shared_ptr<outbound::ProxyAdapter> self, Fallback* f, std::string name);
  // The fixed member while alive, else the first alive one.
  ProxyPtr pick(const Metadata*, bool touch) const override;
  void addJSON(value::Mapping& m) const override;
  // A pick forgets a fixed member it finds dead.
  mutable AtomicName selected_;
};

// ---- url-test ----

class URLTest final : public GroupBase, public SelectAble {
 public:
  explicit URLTest(const GroupBaseOption& opt) : GroupBase(opt, Accounting::DialsAndPackets) {}

  void ForceSet(std::string name) override;
  Task<Result<void>> Set(std::string name) override;
  std::string ZarvoFixed() const { return selected_.Load(); }
  // Resets the remembered choice around the members' health check.
  Task<void> urlTestHealthCheck();

 private:
  friend Result<std::shared_ptr<URLTest>> NewURLTest(uint16_t, ProxyPtr, std::vector<ProxyProviderPtr>,
                                                      const GroupCommonOption&);
  // The fastest member, chosen at most once in 10 s.
  ProxyPtr pick(const Metadata*, bool touch) const override;
  ProxyPtr choose(bool touch) const;
  void addJSON(value::Mapping& m) const override;
  Task<void> kindHealthCheck() override { return urlTestHealthCheck(); }

  AtomicName selected_;
  uint16_t tolerance_ = 0;
  // The last choice and its rate limit: caches a pick refreshes.
  mutable std::atomic<std::shared_ptr<constant::Proxy>> fastNode_;
  mutable singledo::Single<ProxyPtr> fastSingle_{std::chrono::seconds(10)};
};

// ---- load-balance ----

class LoadBalance final : public GroupBase {
 public:
  using Strategy = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const Metadata*, bool)>;
  explicit LoadBalance(const GroupBaseOption& opt) : GroupBase(opt, Accounting::Dials) {}

 private:
  friend Result<std::shared_ptr<LoadBalance>> NewLoadBalance(std::string, std::string, ProxyPtr,
                                                              std::vector<ProxyProviderPtr>, const GroupCommonOption&);
  // The strategy's member for a flow; none for every flow.
  ProxyPtr pick(const Metadata* metadata, bool touch) const override;
  void addJSON(value::Mapping& m) const override;
  Strategy strategyFn_;
};

namespace detail {
// The group base's settings from a group's options.
GroupBaseOption BaseFrom(const GroupCommonOption& o, constant::AdapterType type, ProxyPtr emptyFallback,
                         std::vector<ProxyProviderPtr> providers);
ProxyPtr FindByName(const std::vector<ProxyPtr>& list, const std::string& name);

// A group of kind G with its filters compiled.
template <class G>
Result<std::shared_ptr<G>> Make(const GroupBaseOption& opt) {
  auto g = std::make_shared<G>(opt);
  if (auto r = GroupBase::Init(*g, opt); !r) return Fail(r.error());
  return g;
}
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
