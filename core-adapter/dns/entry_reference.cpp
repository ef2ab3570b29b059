#include "core-adapter/dns/entry_reference.h"

#include <algorithm>
#include <set>

namespace zarvo::coreadapter::coredns {

EntryReferenceValues entryReferenceAnswerValues(const dnsmsg::Msg& query, const dnsmsg::Msg* reply,
                                                const EntryMapper* mapper, bool keepMapped,
                                                std::chrono::system_clock::time_point now) {
  EntryReferenceValues none;
  if (!reply || reply->rcode != dnsmsg::RcodeSuccess || query.question.size() != 1 ||
      reply->question.size() != 1) {
    return none;
  }
  const auto& q = query.question.front();
  const auto& rq = reply->question.front();
  if (dnsmsg::CanonicalName(q.name) != dnsmsg::CanonicalName(rq.name) || q.qtype != rq.qtype) return none;

  uint32_t lifetime = static_cast<uint32_t>(kEntryReferenceMaxLife.count());
  std::set<std::string> chain;
  std::string name = dnsmsg::CanonicalName(q.name);
  while (chain.insert(name).second) {
    const dnsmsg::RR* next = nullptr;
    for (const auto& rr : reply->answer) {
      if (rr.As<dnsmsg::CNAME>() && dnsmsg::CanonicalName(rr.name) == name) {
        next = &rr;
        break;
      }
    }
    if (!next) break;
    lifetime = std::min(lifetime, next->ttl);
    name = dnsmsg::CanonicalName(next->As<dnsmsg::CNAME>()->target);
  }

  EntryDNSReference ref;
  std::set<netip::Addr> seen;
  for (const auto& rr : reply->answer) {
    if (rr.type != q.qtype || !chain.contains(dnsmsg::CanonicalName(rr.name))) continue;
    netip::Addr addr;
    if (const auto* a = rr.As<dnsmsg::A>()) {
      addr = a->addr;
    } else if (const auto* a6 = rr.As<dnsmsg::AAAA>()) {
      addr = a6->addr;
    } else {
      continue;
    }
    if (addr.Is4In6()) addr = addr.Unmap();
    const bool fits = q.qtype == dnsmsg::TypeA ? addr.Is4() : addr.Is6();
    if (!fits || addr.IsUnspecified()) continue;
    if (!keepMapped && entryMapped(addr, mapper)) continue;
    lifetime = std::min(lifetime, rr.ttl);
    if (seen.insert(addr).second) ref.Addresses.push_back(addr.ToString());
  }
  if (ref.Addresses.empty()) return none;
  ref.CheckedAt = dnsRecordTime(now);
  return {std::move(ref), std::chrono::seconds(lifetime)};
}

std::optional<EntryDNSReference> mergeEntryReference(const std::optional<EntryDNSReference>& a,
                                                     const std::optional<EntryDNSReference>& b) {
  if (!a) return b;
  if (!b) return a;
  EntryDNSReference m;
  m.Addresses = a->Addresses;
  m.Addresses.insert(m.Addresses.end(), b->Addresses.begin(), b->Addresses.end());
  m.Upstreams = a->Upstreams;
  for (const auto& [k, v] : b->Upstreams) m.Upstreams[k] = v;
  m.CheckedAt = std::max(a->CheckedAt, b->CheckedAt);
  return m;
}

}  // namespace zarvo::coreadapter::coredns
