// dns.query: one name and one record type asked through the running
// engine's DNS configuration, the answer shown (and logged) as a DNSRecord.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core-adapter/dns/dns_log.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::coredns {

struct dnsQueryRequest {
  std::string domain;
  uint16_t qtype = 1;
  std::chrono::milliseconds timeout{5000};
};

// The payload checked and normalised: the trimmed name, the type (A by
// default, any case) and the time limit clamped to 1..15000 ms (5000 when
// not positive). INVALID_DOMAIN, INVALID_QUERY_TYPE or the decoder's error.
Result<dnsQueryRequest> parseDNSQuery(std::string_view payload);

// What the query runs with, read under the core's main lock.
struct dnsQueryPlan {
  resolver::ResolverPtr resolver;  // the engine's main resolver (unwrapped)
  dnsResolverScopePtr scope;
  bool node = false;    // a node entry name asked for A or AAAA
  resolver::IPs hosts;  // the hosts table's addresses of that family
};

// The plan for a request, given the main resolver, the scope and the hosts
// lookup; DNS_UNAVAILABLE when nothing could answer.
Result<dnsQueryPlan> planDNSQuery(const dnsQueryRequest& req, resolver::ResolverPtr mainResolver,
                                  dnsResolverScopePtr scope,
                                  const std::function<resolver::IPs(std::string_view)>& lookupHosts);

struct dnsQueryOutcome {
  dnsmsg::Msg query;
  std::optional<dnsmsg::Msg> reply;
  std::optional<Error> err;
  std::string upstream;
  bool viaEntry = false;   // the node-entry resolver answered
  bool viaSystem = false;  // the system fallback answered
  bool cached = false;
  bool mapped = false;
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> sources;
  std::chrono::system_clock::time_point start{};
};

// Runs the resolution within the request's time limit.
async::Task<dnsQueryOutcome> resolveDNSQuery(dnsQueryPlan plan, dnsQueryRequest req);

// The record of an outcome, ready for appendDNSRecord.
DNSRecord dnsQueryRecord(const dnsQueryPlan& plan, const dnsQueryOutcome& out,
                         std::chrono::system_clock::time_point now);

}  // namespace zarvo::coreadapter::coredns
