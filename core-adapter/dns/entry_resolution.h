// The DNS side of a node diagnosis's first step ("entry_dns"): the node's
// entry name is asked for A and AAAA through the same path the engine's
// node dials take (the node-entry resolver, the scope's base resolver under
// the system fallback, or the hosts table), the answers are collected into
// an `EntryResolution`, logged, and worded for the step; the DNS rounds of a
// retried dial become diagnosis events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core-adapter/dns/dns_log.h"
#include "engine/common/async/context.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/handoff.h"

namespace zarvo::coreadapter::coredns {

// What the diagnosis reports of one event and one step (the fields written
// here; the diagnosis owns the rest).
struct DiagnosisEvent {
  std::string At;
  std::string Status;
  std::string Message;
  std::string Address;
};

struct DiagnosisStep {
  std::string ID;
  std::string Status;
  std::string Message;
  int64_t DelayMS = 0;
  std::optional<EntryResolution> Resolution;
  bool EntryAddressUnavailable = false;
  std::optional<EntryDNSReference> Reference;
  std::vector<std::string> Addresses;
  std::vector<std::string> Upstreams;
  std::string Source;
};

// Adds each result's answers whose address is visible, under the result's
// upstream and index; of two TTLs the smaller stays, and a TTL beats none.
void mergeVisible(diagnosisResolverAnswers& into, const std::vector<EntryDNSResolverResult>& results,
                  const std::vector<std::string>& visible);
// One result per upstream, each TTL lowered by the elapsed seconds (not
// below 0); answers and results sorted.
std::vector<EntryDNSResolverResult> diagnosisResolverResults(const diagnosisResolverAnswers& answers,
                                                             int64_t elapsedSeconds);

// A base resolver for a scope, with a fresh lifetime; none without one.
diagnosticDNSResolverPtr newDiagnosticDNSResolver(resolver::ResolverPtr r);

// The core object as the diagnosis lookups see it. `check` runs under the
// core's main lock: false unless the core runs with `scope` current; it
// fills the hosts table's addresses of host when it has an entry.
struct diagnosisCore {
  std::shared_ptr<DNSRecordLog> log;
  std::function<bool(const dnsResolverScopePtr& scope, const std::string& host,
                     std::optional<std::vector<netip::Addr>>* hosts)>
      check;
};

struct diagnosticFamilyResult {
  std::map<std::string, std::vector<std::string>> sources;
  std::map<std::string, uint32_t> ttl;
  std::vector<EntryDNSResolverResult> resolvers;
  bool cached = false;
  bool mapped = false;
  uint16_t kind = 0;
  std::vector<std::string> ips;
  bool failed = false;
  std::string rcode;
  std::chrono::steady_clock::duration duration{};
};

// One diagnosis lookup of one name: the A and AAAA results each arrive
// once, from tasks of their own.
struct diagnosticResolution {
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
  std::string source = "resolver";
  std::string upstream;
  std::string host;
  std::chrono::steady_clock::time_point start;
  std::chrono::system_clock::time_point startWall;
  std::shared_ptr<dns::Handoff<diagnosticFamilyResult>> a =
      std::make_shared<dns::Handoff<diagnosticFamilyResult>>();
  std::shared_ptr<dns::Handoff<diagnosticFamilyResult>> aaaa =
      std::make_shared<dns::Handoff<diagnosticFamilyResult>>();
  async::Context::Registration tie;  // to the base resolver's lifetime
};
using diagnosticResolutionPtr = std::shared_ptr<diagnosticResolution>;

// Starts the two family queries on ex; none for an IP literal, a core that
// is not running with this scope, or nothing to ask.
diagnosticResolutionPtr beginDiagnosisQueries(const async::Executor& ex, async::Context ctx,
                                              const diagnosisCore& core, dnsResolverScopePtr scope,
                                              std::string host);

struct diagnosisCollected {
  EntryResolution resolution;
  std::vector<uint16_t> mappedTypes;
};
// Waits for both families (or the end of the lookup's context), logs what
// the diagnosis saw that the dial did not (`known`), and ends the lookup.
async::Task<std::optional<diagnosisCollected>> finishDiagnosisQueries(diagnosticResolutionPtr res,
                                                                      dnsResolverScopePtr scope,
                                                                      diagnosisCore core,
                                                                      std::vector<std::string> known);

// The "entry_dns" step for host, with the usable addresses (also when the
// context ended first).
async::Task<std::pair<DiagnosisStep, std::vector<netip::Addr>>> resolveDiagnosisEntry(
    async::Executor ex, async::Context ctx, diagnosisCore core, dnsResolverScopePtr scope, std::string host);

// The events of DNS round n of a retried dial.
std::vector<DiagnosisEvent> entryDNSRoundEvents(int n, std::chrono::system_clock::time_point at,
                                                const DiagnosisStep& step);

}  // namespace zarvo::coreadapter::coredns
