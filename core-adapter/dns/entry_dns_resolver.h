// The node-entry resolver: an entry name goes to every upstream the DNS
// configuration assigns to it at once; the answers are merged address by
// address (which upstream gave which address with which TTL), mapped
// benchmark-range addresses are dropped, chains are followed here, merged
// answers are cached for their smallest TTL and one question runs once at a
// time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_reference.h"
#include "core-adapter/dns/entry_reference_servers.h"
#include "engine/common/singleflight/singleflight.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::config {
struct Config;
struct DNS;
}  // namespace zarvo::config

namespace zarvo::coreadapter::coredns {

// "没有可用的节点入口 DNS 服务器"
const Error& errNoEntryServers();

struct diagnosisResolverKey {
  std::string upstream;
  int index = 0;
  friend auto operator<=>(const diagnosisResolverKey&, const diagnosisResolverKey&) = default;
};
using diagnosisResolverAnswers =
    std::map<diagnosisResolverKey, std::map<std::string, std::optional<uint32_t>>>;

struct entryDNSAnswer {
  using Clock = std::chrono::steady_clock;
  std::optional<dnsmsg::Msg> msg;
  // Shared with the cache: read-only.
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> sources;
  std::shared_ptr<const diagnosisResolverAnswers> byResolver;
  bool cached = false;
  bool mapped = false;
  Clock::time_point start{};
  Clock::time_point expires{};  // zero without an address
};

class entryDNSResolver : public std::enable_shared_from_this<entryDNSResolver> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCacheLimit = 1024;
  static constexpr std::chrono::seconds kBudget{5};

  entryDNSResolver(async::Context ctx, entryReferenceServersPtr servers, entryServerList fallback,
                   std::shared_ptr<const config::DNS> config, EntryMapperPtr mapper,
                   std::function<Clock::time_point()> now = Clock::now);

  // One question; the answer carries its own copy of the reply, with the
  // query's id and TTLs lowered by the seconds since it was made.
  async::Task<Result<entryDNSAnswer>> exchange(async::Context ctx, dnsmsg::Msg query);
  // Forgets the cached A and AAAA answers of an entry key.
  void invalidate(const std::string& host);
  // Resets the pooled connections of every server.
  void close();

  // The steps of exchange, for the tests.
  async::Task<Result<entryDNSAnswer>> resolve(async::Context ctx, std::string host, dnsmsg::Msg query);
  async::Task<Result<entryDNSAnswer>> collect(async::Context ctx, entryServerList servers, dnsmsg::Msg query);

  const entryReferenceServersPtr& servers() const { return servers_; }
  // The resolver's scope has been retired.
  bool ended() const { return ctx_.Done(); }
  const std::shared_ptr<const config::DNS>& config() const { return config_; }
  size_t cacheSize() const;

 private:
  // The caller's copy: the query's id, TTLs lowered by the whole seconds
  // since the answer was made.
  entryDNSAnswer handedOut(entryDNSAnswer answer, uint16_t id) const;
  static async::Task<Result<entryDNSAnswer>> flight(std::shared_ptr<entryDNSResolver> self,
                                                    entryReferenceKey key, dnsmsg::Msg query,
                                                    Clock::duration budget);
  static async::Task<Result<entryDNSAnswer>> collectTask(std::shared_ptr<entryDNSResolver> self,
                                                         async::Context ctx, entryServerList servers,
                                                         dnsmsg::Msg query);

  async::Context ctx_;
  entryReferenceServersPtr servers_;
  entryServerList fallback_;
  std::shared_ptr<const config::DNS> config_;
  EntryMapperPtr mapper_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<entryReferenceKey, entryDNSAnswer> cache_;
  singleflight::Group<entryDNSAnswer> group_;
};
using entryDNSResolverPtr = std::shared_ptr<entryDNSResolver>;

// A resolver for the configuration's proxy-server nameservers (else its
// nameservers with fallback); none without DNS.
entryDNSResolverPtr newEntryDNSResolver(async::Context ctx, std::shared_ptr<const config::Config> cfg,
                                        EntryMapperPtr mapper, entryUpstreamFactory factory);

}  // namespace zarvo::coreadapter::coredns
