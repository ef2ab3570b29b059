/*
 * Turns observed DNS queries into display records and keeps the latest ones in a bounded in-memory
 * queue. dnsRecord formats an observation, and appendDNSRecord takes mapped entry addresses out of
 * node lookups before it stores the record. Readers get copies, newest first, narrowed by the same
 * filter rule that clearing uses. The mutex dnsMu guards the queue and also orders scope changes
 * against appends, so a record of a replaced resolver scope stays out.
 */
#include "core-adapter/dns/dns_log.h"

#include <algorithm>
#include <set>

#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"

namespace zarvo::coreadapter::coredns {

namespace {

std::string trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string answerText(const dnsmsg::RR& rr) {
  if (const auto* a = rr.As<dnsmsg::A>()) return a->addr.ToString();
  if (const auto* a = rr.As<dnsmsg::AAAA>()) return a->addr.ToString();
  if (const auto* c = rr.As<dnsmsg::CNAME>()) {
    std::string_view t = c->target;
    // One trailing dot goes, so "a.example." is shown as "a.example".
    if (t.ends_with('.')) t.remove_suffix(1);
    return std::string(t);
  }
  // Other types are printed whole and the header text is cut off the front, which leaves only the
  // data, such as "10 mail.example" for an MX record.
  std::string full = rr.String();
  std::string head = rr.HeaderString();
  std::string_view rest = full;
  if (rest.starts_with(head)) rest.remove_prefix(head.size());
  return trimBlanks(rest);
}

const netip::Prefix& warningRange() {
  static const netip::Prefix range = *netip::ParsePrefix("198.18.0.0/15");
  return range;
}

}  // namespace

DNSRecord dnsRecord(const dnsObservation& o, std::chrono::system_clock::time_point now) {
  DNSRecord r;
  r.Category = dnsRecordCategory(o.initiator);
  std::string_view domain = o.name;
  if (domain.ends_with('.')) domain.remove_suffix(1);
  r.Domain = std::string(domain);
  r.Type = dnsTypeText(o.qtype);
  r.Initiator = o.initiator;
  r.Upstream = redactDNSUpstream(o.upstream);
  r.Cached = o.cached;
  r.scope = o.scope;
  // The cast truncates to whole milliseconds: 12.9 ms becomes 12.
  r.Delay = std::chrono::duration_cast<std::chrono::milliseconds>(now - o.start).count();
  r.Time = dnsRecordTime(o.start);
  // The condition is the whole "or", so a manual query that failed without a reply still counts as
  // an exchange.
  r.Source = o.reply || o.initiator == "manual" ? "exchange" : "lookup";
  if (o.error) r.Error = logs::redactLog(o.error->Text());
  if (o.reply) {
    std::string code = dnsmsg::RcodeToString(o.reply->rcode);
    if (!code.starts_with("RCODE")) r.Rcode = std::move(code);
    std::map<std::string, uint32_t> ttl;
    for (const auto& rr : o.reply->answer) {
      r.Answers.push_back(answerText(rr));
      // The TTL is keyed by the answer text just added. CNAME and other answers get no entry, and
      // an address that occurs twice keeps the later TTL.
      if (rr.As<dnsmsg::A>() || rr.As<dnsmsg::AAAA>()) ttl[r.Answers.back()] = rr.ttl;
    }
    if (!ttl.empty()) r.TTL = std::make_shared<const std::map<std::string, uint32_t>>(std::move(ttl));
  }
  for (const auto& a : o.extra) r.Answers.push_back(a.ToString());
  return r;
}

Result<std::string> dnsFilter(std::string_view payload) {
  std::string category;
  const protocol::JSONField fields[] = {{"category", &category}};
  if (auto r = protocol::decodePayload(payload, "dnsRecordsRequest", fields); !r) return Fail(r.error());
  if (category.empty()) return std::string("all");
  static constexpr std::string_view kAccepted[] = {"all", "node", "cache", "other", "proxy", "direct"};
  if (std::find(std::begin(kAccepted), std::end(kAccepted), category) == std::end(kAccepted)) {
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "不支持的 DNS 分类", false));
  }
  return category;
}

// Filters overlap: a cached record with initiator "proxy" matches "cache", "proxy" and its own
// category.
bool dnsFilterMatches(const DNSRecord& r, std::string_view filter) {
  if (filter == "all") return true;
  if (filter == "cache") return r.Cached;
  if (filter == "proxy") return r.Initiator == "proxy";
  return r.Category == filter;
}

std::string dnsAddressWarning(const std::vector<std::string>& answers) {
  for (const auto& a : answers) {
    auto addr = netip::ParseAddr(a);
    if (addr && warningRange().Contains(addr->Unmap())) {
      return "应答包含 198.18.0.0/15 测试保留网段地址，可能来自其他代理的 FakeIP "
             "映射，不能据此确认真实公网入口。";
    }
  }
  return "";
}

DNSRecord DNSRecordLog::appendDNSRecord(DNSRecord record) {
  record.Category = dnsRecordCategory(record.Initiator);
  // Borrowed from the record's scope, so the scope must stay set until the mapper's last use
  // below.
  const EntryMapper* mapper = record.scope ? record.scope->mapper.get() : nullptr;
  auto split = visibleEntryAnswers(record.Answers, mapper);
  // The mapped families: those of the answers, and those a producer set
  // for answers it already took out (the node-entry lookup's resolver
  // drops 198.18.0.0/15 before the record is made).
  std::vector<uint16_t> families;
  // Each family is added at most once, A first, so families.front() is A when both are mapped.
  for (uint16_t f : {dnsmsg::TypeA, dnsmsg::TypeAAAA}) {
    if (std::count(split.mappedFamilies.begin(), split.mappedFamilies.end(), f) ||
        std::count(record.entryMappedFamilies.begin(), record.entryMappedFamilies.end(), f))
      families.push_back(f);
  }
  const bool mapped = !families.empty();
  // A lookup by another initiator is treated as a node lookup only if its domain is among the
  // scope's nodes and it failed or had mapped answers.
  const bool node = record.Category == "node" || (record.scope && (mapped || !record.Error.empty()) &&
                                                  entryIndexHas(record.scope->nodes, record.Domain));
  if (node) {
    record.Answers = std::move(split.visible);
    // Upstreams and TTL are keyed by answer, so they are cut to the visible answers too; otherwise
    // a removed address would still show up as a key.
    std::set<std::string> visible(record.Answers.begin(), record.Answers.end());
    if (record.Upstreams) {
      auto kept = std::make_shared<std::map<std::string, std::vector<std::string>>>();
      for (const auto& [k, v] : *record.Upstreams) {
        if (visible.contains(k)) kept->emplace(k, v);
      }
      record.Upstreams = std::move(kept);
    }
    if (record.TTL) {
      auto kept = std::make_shared<std::map<std::string, uint32_t>>();
      for (const auto& [k, v] : *record.TTL) {
        if (visible.contains(k)) kept->emplace(k, v);
      }
      record.TTL = std::move(kept);
    }
    record.entryMappedFamilies = families;
    if (record.EntryAddressUnavailable || mapped) {
      // True when no remaining answer parses as an address, for example when only a CNAME is left
      // after a mapped A was taken out.
      record.EntryAddressUnavailable =
          std::none_of(record.Answers.begin(), record.Answers.end(),
                       [](const std::string& a) { return netip::ParseAddr(a).has_value(); });
    } else {
      record.EntryAddressUnavailable = false;
    }
    record.Error = visibleEntryText(record.Error, mapper);
    if (mapped && record.scope && record.scope->references) {
      if (record.Category == "node") {
        record.referenceLookup = record.scope->references->scheduleEntryReference(record);
      } else {
        record.referenceLookup =
            record.scope->references->observeKey(entryDomainKey(record.Domain), families.front(), false);
      }
    }
  }

  std::lock_guard lk(dnsMu);
  // Checked under the lock that setDNSResolverScope also takes, so no record of the old scope can
  // enter after a swap. Such a record is returned but not stored; one without a scope is always
  // stored.
  if (record.scope && record.scope != scope_.load()) return record;
  // Stored records must not keep a resolver scope alive.
  record.scope.reset();
  records_.push_back(record);
  // The oldest goes: a queue frees its storage as it goes, so a full log
  // costs one removal per record, not a copy of the 500.
  if (records_.size() > kLimit) records_.pop_front();
  return record;
}

std::vector<DNSRecord> DNSRecordLog::dnsRecordsCopy() const {
  std::vector<DNSRecord> out;
  {
    std::lock_guard lk(dnsMu);
    out.assign(records_.rbegin(), records_.rend());
  }
  for (auto& r : out) {
    // A reference lookup may finish after its record was stored, so its result is picked up at
    // each read, on the copies and outside the lock.
    if (auto ref = finishedReference(r.referenceLookup)) r.Reference = std::move(ref);
  }
  return out;
}

std::vector<DNSRecord> DNSRecordLog::filteredDNSRecords(std::string_view filter) const {
  auto all = dnsRecordsCopy();
  if (filter == "all") return all;
  std::vector<DNSRecord> out;
  for (auto& r : all) {
    if (dnsFilterMatches(r, filter)) out.push_back(std::move(r));
  }
  return out;
}

size_t DNSRecordLog::clearDNSRecords(std::string_view filter) {
  std::lock_guard lk(dnsMu);
  const size_t before = records_.size();
  if (filter == "all") {
    records_.clear();
  } else {
    std::erase_if(records_, [&](const DNSRecord& r) { return dnsFilterMatches(r, filter); });
  }
  return before - records_.size();
}

size_t DNSRecordLog::count() const {
  std::lock_guard lk(dnsMu);
  return records_.size();
}

dnsResolverScopePtr DNSRecordLog::setDNSResolverScope(dnsResolverScopePtr scope) {
  std::lock_guard lk(dnsMu);
  // Returns the previous scope to the caller. Records already stored stay in the log.
  return scope_.exchange(std::move(scope));
}

}  // namespace zarvo::coreadapter::coredns
