/*
 * Turns the DNS services' records into JSON text and holds the small rules for how a record is
 * labelled and shown. The appendJSON overloads add one object to the end of a caller's string, so
 * a record can carry a reference and an array can carry records without building separate strings.
 * Lists and maps go through the helpers at the top, which handle commas and quoting. Optional
 * fields are left out when empty, while fields a reader can count on are written even when they
 * hold nothing. No state is kept between calls.
 */
#include "core-adapter/dns/dns_record.h"

#include <charconv>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/snapshot/snapshot.h"
#include "engine/common/netip/netip.h"
#include "engine/common/url/url.h"
#include "lib/dnsmsg/types.h"

namespace zarvo::coreadapter::coredns {

using snapshot::detail::AppendQuoted;
using snapshot::detail::ObjectWriter;

namespace {

void appendUint(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes suffice and the error code needs no check.
  char b[24];
  auto [end, ec] = std::to_chars(b, b + sizeof b, v);
  out.append(b, end);
}

void appendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    AppendQuoted(out, list[i]);
  }
  out += ']';
}

// The callback must append exactly one JSON value for the entry. With a std::map the keys come out
// sorted, so equal maps give equal text.
template <class Map, class F>
void appendMap(std::string& out, const Map& m, F value) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, k);
    out += ':';
    value(out, v);
  }
  out += '}';
}

void appendTTLMap(std::string& out, const std::map<std::string, uint32_t>& m) {
  appendMap(out, m, [](std::string& o, uint32_t v) { appendUint(o, v); });
}

void appendUpstreamLists(std::string& out, const std::map<std::string, std::vector<std::string>>& m) {
  appendMap(out, m, [](std::string& o, const std::vector<std::string>& v) { appendStrings(o, v); });
}

}  // namespace

std::string dnsRecordTime(std::chrono::system_clock::time_point t) { return logs::FormatLogTime(t); }

void appendJSON(std::string& out, const EntryDNSReference& r) {
  ObjectWriter w(out);
  // Key leaves the value to the code after it, which must append exactly one value to the same
  // string before the writer is used again.
  w.Key("addresses");
  appendStrings(out, r.Addresses);
  w.String("checkedAt", r.CheckedAt);
  if (!r.Upstreams.empty()) {
    w.Key("upstreams");
    appendMap(out, r.Upstreams, [](std::string& o, const std::string& v) { AppendQuoted(o, v); });
  }
  w.End();
}

// One resolver that answered with a TTL of 60 becomes an object with its upstream and
// answers:[{address, ttl:60}]. The addresses and source keys are written even when empty; the
// resolver's index is not written at all.
void appendJSON(std::string& out, const EntryResolution& r) {
  ObjectWriter w(out);
  if (!r.Domain.empty()) w.String("domain", r.Domain);
  if (!r.Resolvers.empty()) {
    w.Key("resolvers");
    out += '[';
    for (size_t i = 0; i < r.Resolvers.size(); ++i) {
      if (i) out += ',';
      const auto& res = r.Resolvers[i];
      ObjectWriter rw(out);
      rw.String("upstream", res.Upstream);
      rw.Key("answers");
      out += '[';
      for (size_t j = 0; j < res.Answers.size(); ++j) {
        if (j) out += ',';
        ObjectWriter aw(out);
        aw.String("address", res.Answers[j].Address);
        // Tests whether a TTL is present, not its value: a TTL of 0 is written as 0, an unknown
        // one is left out.
        if (res.Answers[j].TTL) aw.Int("ttl", *res.Answers[j].TTL);
        aw.End();
      }
      out += ']';
      rw.End();
    }
    out += ']';
  }
  if (!r.Upstreams.empty()) {
    w.Key("upstreams");
    appendUpstreamLists(out, r.Upstreams);
  }
  if (!r.TTL.empty()) {
    w.Key("ttl");
    appendTTLMap(out, r.TTL);
  }
  w.Key("addresses");
  appendStrings(out, r.Addresses);
  w.String("source", r.Source);
  if (!r.FailedTypes.empty()) {
    w.Key("failedTypes");
    appendStrings(out, r.FailedTypes);
  }
  w.End();
}

// The scope, the mapped families and the reference lookup stay internal and never reach the JSON.
// The two maps are shared pointers that may be null, so both the pointer and the content are
// checked.
void appendJSON(std::string& out, const DNSRecord& r) {
  ObjectWriter w(out);
  if (r.EntryAddressUnavailable) w.Bool("entryAddressUnavailable", true);
  if (!r.Source.empty()) w.String("source", r.Source);
  if (r.Reference) {
    w.Key("reference");
    appendJSON(out, *r.Reference);
  }
  w.String("category", r.Category);
  w.String("domain", r.Domain);
  w.String("type", r.Type);
  w.String("initiator", r.Initiator);
  if (!r.Upstream.empty()) w.String("upstream", r.Upstream);
  if (r.Upstreams && !r.Upstreams->empty()) {
    w.Key("upstreams");
    appendUpstreamLists(out, *r.Upstreams);
  }
  if (r.TTL && !r.TTL->empty()) {
    w.Key("ttl");
    appendTTLMap(out, *r.TTL);
  }
  w.Bool("cached", r.Cached);
  w.Key("answers");
  appendStrings(out, r.Answers);
  if (!r.Rcode.empty()) w.String("rcode", r.Rcode);
  if (!r.Error.empty()) w.String("error", r.Error);
  w.Int("delay", r.Delay);
  w.String("time", r.Time);
  w.End();
}

std::string dnsRecordJSON(const DNSRecord& r) {
  std::string out;
  appendJSON(out, r);
  return out;
}

std::string dnsRecordsJSON(const std::vector<DNSRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    appendJSON(out, records[i]);
  }
  out += ']';
  return out;
}

std::string dnsRecordCategory(std::string_view initiator) {
  // The match is exact and case-sensitive; an unknown initiator falls through to "other".
  if (initiator == "proxy" || initiator == "manual-node" || initiator == "node-diagnosis") return "node";
  if (initiator == "direct") return "direct";
  return "other";
}

std::string dnsTypeText(uint16_t qtype) { return dnsmsg::TypeToString(qtype); }

std::string redactDNSUpstream(std::string_view upstream) {
  // The length 3 is given because the literal holds a NUL; without it the view would stop there
  // and a NUL in the upstream would go unnoticed.
  if (upstream.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return "[无效DNS上游]";
  if (auto u = url::Parse(upstream); u && !u->scheme.empty() && !u->host.empty()) {
    if (u->user) return u->scheme + "://" + u->host;
    return logs::redactLog(upstream);
  }
  if (upstream.empty() || upstream == "system" || upstream == "hosts") return std::string(upstream);
  // A bare address or a host with a port is shown unchanged; whatever matched none of the forms
  // above goes through the log redaction.
  if (netip::SplitHostPort(upstream) || netip::ParseAddr(upstream)) return std::string(upstream);
  return logs::redactLog(upstream);
}

}  // namespace zarvo::coreadapter::coredns
