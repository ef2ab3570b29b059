// The records the core's DNS services share: the DNS log entry, the
// entry-resolution records shown beside a node's diagnosis, and the display
// form of an upstream.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::coreadapter::coredns {

struct dnsResolverScope;
struct entryReferenceLookup;

// A moment as written in the DNS records: UTC, RFC 3339, up to nine
// fraction digits with trailing zeros dropped.
std::string dnsRecordTime(std::chrono::system_clock::time_point t);

struct EntryDNSReference {
  std::vector<std::string> Addresses;
  std::string CheckedAt;
  std::map<std::string, std::string> Upstreams;
};
void appendJSON(std::string& out, const EntryDNSReference& r);

struct EntryDNSAddress {
  std::string Address;
  std::optional<uint32_t> TTL;
};

struct EntryDNSResolverResult {
  std::string Upstream;
  std::vector<EntryDNSAddress> Answers;
  int index = 0;
};

struct EntryResolution {
  std::string Domain;
  std::vector<EntryDNSResolverResult> Resolvers;
  std::map<std::string, std::vector<std::string>> Upstreams;
  std::map<std::string, uint32_t> TTL;
  std::vector<std::string> Addresses;
  std::string Source;
  std::vector<std::string> FailedTypes;
};
void appendJSON(std::string& out, const EntryResolution& r);

struct DNSRecord {
  bool EntryAddressUnavailable = false;
  std::vector<uint16_t> entryMappedFamilies;
  std::shared_ptr<const dnsResolverScope> scope;
  std::string Source;
  std::shared_ptr<entryReferenceLookup> referenceLookup;
  std::optional<EntryDNSReference> Reference;
  std::string Category;
  std::string Domain;
  std::string Type;
  std::string Initiator;
  std::string Upstream;
  // Shared once the record is stored: never changed afterwards.
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> Upstreams;
  std::shared_ptr<const std::map<std::string, uint32_t>> TTL;
  bool Cached = false;
  std::vector<std::string> Answers;
  std::string Rcode;
  std::string Error;
  int64_t Delay = 0;
  std::string Time;
};

// The record's JSON object (keys and omissions of the wire form).
void appendJSON(std::string& out, const DNSRecord& r);
std::string dnsRecordJSON(const DNSRecord& r);
// A JSON array of the records in the given order.
std::string dnsRecordsJSON(const std::vector<DNSRecord>& records);

// "node" for "proxy", "manual-node" and "node-diagnosis", "direct" for
// "direct", "other" for everything else.
std::string dnsRecordCategory(std::string_view initiator);

// The mnemonic of a query type ("A", "TYPE65280" for an unknown one).
std::string dnsTypeText(uint16_t qtype);

// How an upstream is shown: user information never, broken texts not at all.
std::string redactDNSUpstream(std::string_view upstream);

}  // namespace zarvo::coreadapter::coredns
