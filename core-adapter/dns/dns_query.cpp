/*
 * Runs a DNS query asked for by hand, in four steps to be called in order: parseDNSQuery checks
 * the payload, planDNSQuery picks who can answer, resolveDNSQuery asks, and dnsQueryRecord turns
 * plan and outcome into a log record. The plan and the outcome carry all state between the steps.
 * Failures of the first two steps are returned as API errors, while a failed exchange is kept in
 * the outcome so that it can still be recorded.
 */
#include "core-adapter/dns/dns_query.h"

#include <algorithm>

#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "engine/common/async/timeout.h"

namespace zarvo::coreadapter::coredns {

namespace {

struct queryType {
  std::string_view name;
  uint16_t number;
};
// The refusal text in parseDNSQuery lists the same types, so a new row has to be added there too.
constexpr queryType kQueryTypes[] = {{"A", 1},   {"AAAA", 28}, {"CNAME", 5},
                                     {"MX", 15}, {"TXT", 16},  {"NS", 2}};

// Returns a view into the caller's text. Input made only of blanks becomes empty, which
// validQueryDomain then refuses.
std::string_view trimQueryBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool validQueryDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  // The length 7 takes in the literal's closing NUL, so a name with an embedded NUL byte is
  // refused as well. The other characters catch pasted URLs, ports and mail addresses.
  if (d.find_first_of(std::string_view("\r\n /:@", 7)) != std::string_view::npos) return false;
  return dnsmsg::IsDomainName(d).has_value();
}

// A message that cannot be packed fails before anything is sent, and a reply that cannot be
// unpacked comes back as an error too.
async::Task<Result<dnsmsg::Msg>> exchangeWire(resolver::ResolverPtr r, async::Context ctx, dnsmsg::Msg m) {
  auto wire = dnsmsg::Pack(m);
  if (!wire) co_return Fail(wire.error());
  auto op = r->ExchangeContext(std::move(ctx), std::move(*wire));
  auto reply = co_await std::move(op);
  if (!reply) co_return Fail(reply.error());
  co_return dnsmsg::Unpack(*reply);
}

}  // namespace

Result<dnsQueryRequest> parseDNSQuery(std::string_view payload) {
  std::string domain, type;
  std::optional<int64_t> timeout;
  const protocol::JSONField fields[] = {{"domain", &domain}, {"type", &type}, {"timeout", &timeout}};
  if (auto r = protocol::decodePayload(payload, "dnsQueryRequest", fields); !r) return Fail(r.error());
  dnsQueryRequest req;
  req.domain = std::string(trimQueryBlanks(domain));
  if (!validQueryDomain(req.domain))
    return Fail(protocol::NewAPIError("INVALID_DOMAIN", "请输入有效域名", false));
  if (type.empty()) type = "A";
  // Changes ASCII letters only, so the result does not depend on the locale: "aaaa" matches AAAA
  // and gives 28. Blanks around the type are not trimmed.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  auto it = std::find_if(std::begin(kQueryTypes), std::end(kQueryTypes),
                         [&](const queryType& t) { return t.name == type; });
  if (it == std::end(kQueryTypes)) {
    return Fail(protocol::NewAPIError("INVALID_QUERY_TYPE", "仅支持 A、AAAA、CNAME、MX、TXT、NS", false));
  }
  req.qtype = it->number;
  // A missing, zero or negative timeout becomes 5000 ms, and a larger one is cut to 15000: 20000
  // gives 15000, 1 stays 1.
  int64_t ms = timeout.value_or(5000);
  if (ms < 1) ms = 5000;
  if (ms > 15000) ms = 15000;
  req.timeout = std::chrono::milliseconds(ms);
  return req;
}

Result<dnsQueryPlan> planDNSQuery(const dnsQueryRequest& req, resolver::ResolverPtr mainResolver,
                                  dnsResolverScopePtr scope,
                                  const std::function<resolver::IPs(std::string_view)>& lookupHosts) {
  dnsQueryPlan plan;
  // The wrapper would log this query as "other" in addition to the "manual" record made later, so
  // the inner resolver is asked directly.
  if (auto o = std::dynamic_pointer_cast<observedResolver>(mainResolver)) mainResolver = o->inner();
  plan.resolver = std::move(mainResolver);
  plan.scope = std::move(scope);
  // Only address queries count as node queries. An MX query for a node's name goes to the main
  // resolver like any other.
  plan.node = plan.scope && (req.qtype == dnsmsg::TypeA || req.qtype == dnsmsg::TypeAAAA) &&
              entryIndexHas(plan.scope->nodes, req.domain);
  if (plan.node) {
    for (const auto& a : lookupHosts ? lookupHosts(entryDomainKey(req.domain)) : resolver::IPs{}) {
      const netip::Addr u = a.Unmap();
      if (req.qtype == dnsmsg::TypeA && u.Is4()) plan.hosts.push_back(u);
      if (req.qtype == dnsmsg::TypeAAAA && !u.Is4()) plan.hosts.push_back(a);
    }
    // The diagnosis resolver of the scope would take the main resolver's
    // place here; it comes with the node diagnosis.
  }
  // Any one source is enough: hosts addresses or the entry resolver can serve a node query even
  // when there is no main resolver.
  if (!plan.resolver && plan.hosts.empty() && !(plan.node && plan.scope->entry)) {
    return Fail(protocol::NewAPIError("DNS_UNAVAILABLE", "当前核心未启用 DNS", false));
  }
  return plan;
}

// The first source that applies wins: hosts, the entry resolver, the system fallback, then the
// main resolver. With hosts nothing is sent and reply stays empty; the addresses travel in the
// plan.
async::Task<dnsQueryOutcome> resolveDNSQuery(dnsQueryPlan plan, dnsQueryRequest req) {
  dnsQueryOutcome out;
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), req.timeout);
  dnsmsg::SetQuestion(out.query, dnsmsg::Fqdn(req.domain), req.qtype);
  out.start = std::chrono::system_clock::now();
  if (!plan.hosts.empty()) {
    out.upstream = "hosts";
  } else if (plan.node && plan.scope->entry) {
    out.viaEntry = true;
    auto op = plan.scope->entry->exchange(ctx, out.query);
    auto answer = co_await std::move(op);
    if (answer) {
      out.reply = answer->msg;
      out.cached = answer->cached;
      out.mapped = answer->mapped;
      out.sources = answer->sources;
    } else {
      out.err = answer.error();
    }
  } else if (plan.node && plan.scope->systemFallback && plan.resolver) {
    out.viaSystem = true;
    out.upstream = "system";
    auto r = plan.resolver;
    EntryExchangeFunc ex = [r](async::Context c, dnsmsg::Msg m) {
      return exchangeWire(r, std::move(c), std::move(m));
    };
    auto op = exchangeEntryRRSet(ctx, out.query, std::move(ex));
    auto reply = co_await std::move(op);
    if (reply) {
      out.reply = std::move(*reply);
    } else {
      out.err = reply.error();
    }
  } else if (plan.resolver) {
    auto op = exchangeWire(plan.resolver, ctx, out.query);
    auto reply = co_await std::move(op);
    if (reply) {
      out.reply = std::move(*reply);
    } else {
      out.err = reply.error();
    }
  }
  // Each branch stores its error in out instead of returning early, so this line is always reached
  // and the timeout context is released.
  cancel();
  co_return out;
}

// Reads the first question unchecked, so the outcome must come from resolveDNSQuery, which always
// sets one.
DNSRecord dnsQueryRecord(const dnsQueryPlan& plan, const dnsQueryOutcome& out,
                         std::chrono::system_clock::time_point now) {
  dnsObservation o;
  o.scope = plan.scope;
  o.name = out.query.question.front().name;
  o.qtype = out.query.question.front().qtype;
  o.qclass = out.query.question.front().qclass;
  o.reply = out.reply;
  o.error = out.err;
  o.initiator = "manual";
  o.upstream = out.upstream;
  o.cached = out.viaEntry && out.cached;
  o.start = out.start;
  o.extra = plan.hosts;
  DNSRecord r = dnsRecord(o, now);
  r.EntryAddressUnavailable = out.viaEntry && out.mapped && out.reply && out.reply->answer.empty();
  // As for the node-entry lookup: the entry resolver's answer lacks the
  // mapped addresses, the record keeps their family for the reference.
  if (out.viaEntry && out.mapped && (o.qtype == dnsmsg::TypeA || o.qtype == dnsmsg::TypeAAAA))
    r.entryMappedFamilies = {o.qtype};
  if (plan.node) {
    r.Initiator = "manual-node";
    // Rebuilds the answers from the reply's addresses and names "system" as the upstream of each.
    // Hosts answers have no reply and so keep what dnsRecord produced.
    if (plan.scope && plan.scope->systemFallback && out.reply) {
      r.Answers.clear();
      auto upstreams = std::make_shared<std::map<std::string, std::vector<std::string>>>();
      for (const auto& a : entryMessageAddresses(&*out.reply)) {
        r.Answers.push_back(a.ToString());
        (*upstreams)[a.ToString()] = {"system"};
      }
      r.TTL =
          std::make_shared<const std::map<std::string, uint32_t>>(entryResponseTTLs(out.query, *out.reply));
      r.Upstreams = std::move(upstreams);
    }
  }
  // Scopes built by observeCoreResolvers have an entry resolver only without the system fallback,
  // so this does not overwrite the map made above.
  if (out.viaEntry) r.Upstreams = out.sources;
  return r;
}

}  // namespace zarvo::coreadapter::coredns
