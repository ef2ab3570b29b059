// The DNS record log: the newest 500 DNS observations of the running engine
// and of the user's queries, with the published resolver scope. One mutex
// (`dnsMu`) guards the list and the scope swap, so once a swap has returned
// no record of the old scope can still be stored; it is taken after the
// core's main lock when both are held, and nothing else is taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/dns/dns_record.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_dns_resolver.h"
#include "core-adapter/dns/entry_reference.h"
#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::coreadapter::coredns {

// The scope's base resolver with the lifetime of the scope's entry work.
struct diagnosticDNSResolver {
  resolver::ResolverPtr resolver;
  async::Context ctx;
  async::CancelFunc cancel;
  void close() const { cancel(); }
};
using diagnosticDNSResolverPtr = std::shared_ptr<const diagnosticDNSResolver>;
// Made once per configuration apply and never changed afterwards.
struct dnsResolverScope {
  diagnosticDNSResolverPtr diagnostic;  // the base resolver and the scope's lifetime
  entryDNSResolverPtr entry;            // when the proxy-server resolver is usable
  entryReferenceStatePtr references;    // the core's entry references when the scope was made
  EntryMapperPtr mapper;                // the engine's fake-IP mapper then
  entryDomainIndexPtr nodes;            // the configuration's node entries
  bool systemFallback = false;          // node entries go to the system resolver
  async::CancelFunc cancel;             // ends the scope's node-entry work
};
using dnsResolverScopePtr = std::shared_ptr<const dnsResolverScope>;

// What a producer saw of one resolution.
struct dnsObservation {
  dnsResolverScopePtr scope;
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = 1;
  std::optional<dnsmsg::Msg> reply;
  std::optional<Error> error;
  std::string initiator;
  std::string upstream;
  bool cached = false;
  std::chrono::system_clock::time_point start{};
  std::vector<netip::Addr> extra;
};

// The record of an observation; takes no lock and changes nothing.
DNSRecord dnsRecord(const dnsObservation& o, std::chrono::system_clock::time_point now);

// The filter named by a `dns.records`/`dns.clear` payload ("all" when none).
Result<std::string> dnsFilter(std::string_view payload);

// The warning shown when an answer holds a 198.18.0.0/15 address; empty
// otherwise.
std::string dnsAddressWarning(const std::vector<std::string>& answers);

class DNSRecordLog {
 public:
  static constexpr size_t kLimit = 500;

  // Disclosure first, then the store under dnsMu unless the record's scope
  // is no longer current. Returns the record as stored (or as dropped).
  DNSRecord appendDNSRecord(DNSRecord record);
  // Newest first, each with its finished reference.
  std::vector<DNSRecord> dnsRecordsCopy() const;
  std::vector<DNSRecord> filteredDNSRecords(std::string_view filter) const;
  size_t clearDNSRecords(std::string_view filter);
  size_t count() const;

  // Publishes a scope (none while stopped) and returns the one it replaced.
  dnsResolverScopePtr setDNSResolverScope(dnsResolverScopePtr scope);
  dnsResolverScopePtr dnsScope() const { return scope_.load(); }

  // The current entry reference state (none while stopped or without a
  // reference server), read without a lock.
  std::atomic<entryReferenceStatePtr> entryReferences;

 private:
  mutable std::mutex dnsMu;
  std::deque<DNSRecord> records_;
  std::atomic<dnsResolverScopePtr> scope_;
};

// Whether a record passes a filter (the "proxy" filter selects records
// whose initiator is "proxy").
bool dnsFilterMatches(const DNSRecord& r, std::string_view filter);

}  // namespace zarvo::coreadapter::coredns
