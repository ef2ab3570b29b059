// The engine's resolvers: built from the DNS configuration, they answer DNS
// messages from their cache or through their nameservers (policy, main,
// fallback), and look addresses up for the dialers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/singleflight/singleflight.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/cache.h"
#include "engine/dns/client.h"
#include "engine/dns/config.h"
#include "engine/dns/policy.h"

namespace zarvo::dns {

// "should have one question at least"
const Error& ErrNoQuestion();
// "no ECH config found in DNS records"
const Error& ErrNoECHConfig();

class Resolver : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  // Usable: it has at least one main client.
  bool Invalid() const override { return !main_.empty(); }

  // The cached exchange: a hit is answered at once (an expired one with TTL
  // 1, then refreshed in the background); a miss goes upstream once per
  // question however many ask at the same time.
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg m);
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context ctx, std::vector<uint8_t> query) override;

  Task<Result<resolver::IPs>> LookupIP(Context ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv6(Context ctx, std::string host) override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;
  void ResetConnection() override;
  void ClearCache();

  const std::vector<ClientPtr>& MainClients() const { return main_; }
  const std::vector<ClientPtr>& FallbackClients() const { return fallback_; }
  const std::vector<DnsPolicyPtr>& Policies() const { return *policy_; }
  bool IPv6() const { return ipv6_; }
  Cache& AnswerCache() const { return *cache_; }

 private:
  friend struct ResolverBuilder;
  struct Exchanged;  // a single-flight outcome

  Task<Result<Msg>> ExchangeWithoutCache(Context ctx, Msg m);
  static Task<Result<Msg>> CallBody(std::shared_ptr<Resolver> self, Msg m, std::shared_ptr<int> retries);
  static Task<Result<Msg>> IPExchange(std::shared_ptr<Resolver> self, Context ctx, Msg m);
  static Task<void> Refresh(std::shared_ptr<Resolver> self, Msg m);
  static Task<void> AfterCaller(std::shared_ptr<Resolver> self, std::string key, Msg m,
                                std::shared_ptr<int> retries, singleflight::Group<Msg>::Pending p);
  void MaybeRetry(const std::string& key, const Msg& m, std::shared_ptr<int> retries,
                  const singleflight::Result<Msg>& r);
  Task<Result<resolver::IPs>> lookupIP(Context ctx, std::string host, uint16_t qtype);
  bool ShouldOnlyQueryFallback(const Msg& m) const;
  bool IPShouldGoFallback(const Msg& m) const;

  bool ipv6_ = false;
  std::chrono::milliseconds ipv6Timeout_{100};
  std::vector<ClientPtr> main_;
  std::vector<ClientPtr> fallback_;
  std::vector<constant::DomainMatcherPtr> fallbackDomainFilters_;
  std::vector<constant::IpMatcherPtr> fallbackIPFilters_;
  bool fallbackLazyQuery_ = false;
  singleflight::Group<Msg> group_;
  CachePtr cache_;
  std::shared_ptr<const std::vector<DnsPolicyPtr>> policy_ = std::make_shared<std::vector<DnsPolicyPtr>>();
  std::shared_ptr<Resolver> defaultResolver_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The main resolver (whose operations the triple's are) with the
// proxy-server and direct resolvers, each absent when not configured.
struct Resolvers {
  ResolverPtr Main;
  ResolverPtr ProxyResolver;
  ResolverPtr DirectResolver;

  bool Invalid() const { return Main && Main->Invalid(); }
  // Resets all three.
  void ResetConnection() const;
};

Resolvers NewResolver(Config config);
// A resolver over clients made elsewhere (an in-process upstream, an
// overlay network's own transport): main clients only, a cache by
// cacheAlgorithm and cacheSize as in Config.
ResolverPtr NewResolverWithClients(std::vector<ClientPtr> main, bool ipv6, std::string cacheAlgorithm = {},
                                   int64_t cacheSize = 0);

}  // namespace zarvo::dns
