// The observing resolvers: wrappers in the engine's resolver slots that log
// every lookup of the main, proxy-server and direct resolvers under the
// current resolver scope and send node entry names through the node-entry
// resolver; and the reader of the engine's own "[DNS] " lines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core-adapter/dns/dns_log.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::config {
struct Config;
}

namespace zarvo::coreadapter::coredns {

// A record for an engine line "[DNS] cache hit <name> --> [<addrs>] <type>,
// expire at ..." or "[DNS] <name> --> [<addrs>] <type> from <upstream>";
// nothing for any other line.
std::optional<DNSRecord> dnsTransportObservation(std::string_view line,
                                                 std::chrono::system_clock::time_point now);

// Who the wrappers report to: the DNS log of the core object the log pump
// delivers to. A wrapper whose owner is not (or no longer) that object, or
// whose scope is no longer current, logs nothing.
struct dnsObserverOwner {
  std::shared_ptr<DNSRecordLog> log;
  std::function<bool()> isLogPumpEngine;
  // Sees every observation first (the node diagnosis's DNS windows).
  std::function<void(const dnsObservation&)> diagnosis;
};

class observedResolver final : public resolver::Resolver {
 public:
  observedResolver(resolver::ResolverPtr inner, dnsObserverOwner owner, dnsResolverScopePtr scope,
                   std::string initiator);

  bool Invalid() const override { return inner_->Invalid(); }
  async::Task<Result<std::vector<uint8_t>>> ExchangeContext(async::Context ctx,
                                                            std::vector<uint8_t> query) override;
  async::Task<Result<resolver::IPs>> LookupIP(async::Context ctx, std::string host) override;
  async::Task<Result<resolver::IPs>> LookupIPv4(async::Context ctx, std::string host) override;
  async::Task<Result<resolver::IPs>> LookupIPv6(async::Context ctx, std::string host) override;
  async::Task<Result<std::vector<uint8_t>>> ResolveECH(async::Context ctx, std::string host) override {
    return inner_->ResolveECH(std::move(ctx), std::move(host));
  }
  void ResetConnection() override { inner_->ResetConnection(); }

  const resolver::ResolverPtr& inner() const { return inner_; }
  const std::string& initiator() const { return initiator_; }

 private:
  bool logs() const;
  bool isNodeEntry(std::string_view host) const;
  void record(const std::string& host, uint16_t qtype, const resolver::IPs& addrs,
              const std::optional<Error>& err, std::chrono::system_clock::time_point start) const;
  async::Task<Result<resolver::IPs>> lookupFamily(async::Context ctx, std::string host, uint16_t qtype);
  static async::Task<Result<resolver::IPs>> lookupNodeEntry(std::shared_ptr<const observedResolver> self,
                                                            async::Context ctx, std::string host,
                                                            uint16_t qtype);

  resolver::ResolverPtr inner_;
  dnsObserverOwner owner_;
  dnsResolverScopePtr scope_;
  std::string initiator_;
  std::weak_ptr<const observedResolver> self_;
  friend std::shared_ptr<observedResolver> makeObservedResolver(resolver::ResolverPtr, dnsObserverOwner,
                                                                dnsResolverScopePtr, std::string);
};

std::shared_ptr<observedResolver> makeObservedResolver(resolver::ResolverPtr inner, dnsObserverOwner owner,
                                                       dnsResolverScopePtr scope, std::string initiator);

// Publishes a scope (none: stopped) and retires the one it replaced: its
// node-entry work ends and its servers' connections are reset.
void setDNSResolverScope(DNSRecordLog& log, dnsResolverScopePtr scope);

// Publishes the entry reference state of a configuration (none: stopped)
// and retires the one it replaced.
void resetEntryReferences(DNSRecordLog& log, const config::Config* cfg, entryUpstreamFactory factory);

// Builds the scope of a configuration, publishes it and wraps the engine's
// main, proxy-server and direct slots.
void observeCoreResolvers(const dnsObserverOwner& owner, std::shared_ptr<const config::Config> cfg,
                          entryReferenceStatePtr references, entryUpstreamFactory factory);

}  // namespace zarvo::coreadapter::coredns
