/*
 * Wraps the resolvers in the engine's main, proxy-server and direct slots, so that a lookup runs
 * on the inner resolver and its outcome then goes to the diagnosis callback and the DNS log.
 * observeCoreResolvers builds a scope, publishes it and only then stores wrappers that hold the
 * same scope pointer; a wrapper logs only while that pointer is the published one. Node entry
 * names asked through the proxy-server wrapper leave this path for the scope's entry resolver, in
 * lookupNodeEntry. Separately, dnsTransportObservation turns the engine's own text lines into
 * records.
 */
#include "core-adapter/dns/dns_observation.h"

#include "core-adapter/dns/dial_trace_hooks.h"
#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/dns/entry_resolution.h"
#include "core-adapter/dns/entry_retry.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::coredns {

namespace {

bool isIPLiteral(std::string_view host) { return netip::ParseAddr(host).has_value(); }

std::string withDot(std::string host) {
  if (host.empty() || host.back() != '.') host += '.';
  return host;
}

// Cuts s at the first sep: the part before, and s after it.
std::optional<std::string_view> cut(std::string_view& s, std::string_view sep) {
  // Without a match s stays as it was, which lets the caller go on using the uncut text.
  auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = s.substr(0, at);
  s.remove_prefix(at + sep.size());
  return before;
}

// The diagnosis callback runs before the owner test, so it sees an observation even when the log
// does not belong to the pump's engine. The scope is not compared here.
void notifyDNSObservation(const dnsObserverOwner& owner, const dnsObservation& o) {
  if (owner.diagnosis) owner.diagnosis(o);
  if (!owner.log || !owner.isLogPumpEngine || !owner.isLogPumpEngine()) return;
  owner.log->appendDNSRecord(dnsRecord(o, std::chrono::system_clock::now()));
}

}  // namespace

std::optional<DNSRecord> dnsTransportObservation(std::string_view line,
                                                 std::chrono::system_clock::time_point now) {
  if (!line.starts_with("[DNS] ")) return std::nullopt;
  std::string_view rest = line.substr(6);
  const bool cacheHit = rest.starts_with("cache hit ");
  if (cacheHit) rest.remove_prefix(10);
  auto name = cut(rest, " --> [");
  // A blank inside the name means that the arrow belongs to some other message of the engine, so
  // the line is refused.
  if (!name || name->empty() || name->find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  auto addrs = cut(rest, "] ");
  if (!addrs) return std::nullopt;
  std::string_view type = rest;
  std::string_view tail;
  if (auto t = cut(rest, " ")) {
    type = *t;
    tail = rest;
  } else {
    rest = {};
  }
  // Only cache lines put a comma after the type. On an upstream line "A," keeps its comma and
  // fails the type test below.
  if (cacheHit && type.ends_with(',')) type.remove_suffix(1);
  if (type != "A" && type != "AAAA") return std::nullopt;

  DNSRecord r;
  if (cacheHit) {
    if (!tail.starts_with("expire at ")) return std::nullopt;
    r.Source = "cache";
    r.Cached = true;
  } else {
    // A tail of exactly five characters is "from " with no upstream after it.
    if (!tail.starts_with("from ") || tail.size() == 5) return std::nullopt;
    r.Source = "upstream";
    r.Upstream = redactDNSUpstream(tail.substr(5));
  }
  // Repeated spaces give empty words, which are skipped. An empty list is accepted and makes a
  // record without answers, while a single word that is no address drops the whole line.
  std::string_view list = *addrs;
  while (!list.empty()) {
    auto sp = list.find(' ');
    std::string_view word = list.substr(0, sp);
    list = sp == std::string_view::npos ? std::string_view{} : list.substr(sp + 1);
    if (word.empty()) continue;
    auto a = netip::ParseAddr(word);
    if (!a) return std::nullopt;
    r.Answers.push_back(a->ToString());
  }
  r.Initiator = "other";
  r.Category = dnsRecordCategory(r.Initiator);
  r.Domain = std::string(*name);
  r.Type = std::string(type);
  r.Time = dnsRecordTime(now);
  return r;
}

// ---- the wrapper -------------------------------------------------------------------

std::shared_ptr<observedResolver> makeObservedResolver(resolver::ResolverPtr inner, dnsObserverOwner owner,
                                                       dnsResolverScopePtr scope, std::string initiator) {
  auto r = std::make_shared<observedResolver>(std::move(inner), std::move(owner), std::move(scope),
                                              std::move(initiator));
  // The wrapper keeps only a weak pointer to itself, since a strong one would keep it alive
  // forever. Node lookups lock it, so a wrapper that serves them has to be made here and not by
  // its constructor.
  r->self_ = r;
  return r;
}

observedResolver::observedResolver(resolver::ResolverPtr inner, dnsObserverOwner owner,
                                   dnsResolverScopePtr scope, std::string initiator)
    : inner_(std::move(inner)),
      owner_(std::move(owner)),
      scope_(std::move(scope)),
      initiator_(std::move(initiator)) {}

// Compares scopes by pointer, not by content: a new scope built from the same configuration still
// silences the older wrappers. The scope is read without dnsMu, so it can be replaced right after
// this test.
bool observedResolver::logs() const {
  return owner_.log && owner_.isLogPumpEngine && owner_.isLogPumpEngine() && owner_.log->dnsScope() == scope_;
}

// Only the "proxy" wrapper diverts names. When the scope has no entry resolver, as under the
// system fallback, node names take the ordinary path through the inner resolver.
bool observedResolver::isNodeEntry(std::string_view host) const {
  if (initiator_ != "proxy" || isIPLiteral(host) || !scope_ || !scope_->entry) return false;
  return entryIndexHas(scope_->nodes, host);
}

void observedResolver::record(const std::string& host, uint16_t qtype, const resolver::IPs& addrs,
                              const std::optional<Error>& err,
                              std::chrono::system_clock::time_point start) const {
  // Address literals need no DNS query, so they would only add noise to the log.
  if (!logs() || isIPLiteral(host)) return;
  dnsObservation o;
  o.scope = scope_;
  o.name = withDot(host);
  o.qtype = qtype;
  o.error = err;
  o.initiator = initiator_;
  o.start = start;
  o.extra = addrs;
  notifyDNSObservation(owner_, o);
}

async::Task<Result<std::vector<uint8_t>>> observedResolver::ExchangeContext(async::Context ctx,
                                                                            std::vector<uint8_t> query) {
  const auto start = std::chrono::system_clock::now();
  // The query is parsed before it is moved into the inner call. One that cannot be parsed is still
  // forwarded; it just leaves no observation.
  auto parsed = dnsmsg::Unpack(query);
  auto op = inner_->ExchangeContext(std::move(ctx), std::move(query));
  auto r = co_await std::move(op);
  if (parsed && !parsed->question.empty() && logs()) {
    dnsObservation o;
    o.scope = scope_;
    o.name = parsed->question.front().name;
    o.qtype = parsed->question.front().qtype;
    o.qclass = parsed->question.front().qclass;
    if (r) {
      // A reply that cannot be parsed leaves both reply and error unset, and the caller still gets
      // the raw bytes.
      if (auto reply = dnsmsg::Unpack(*r)) o.reply = std::move(*reply);
    } else {
      o.error = r.error();
    }
    o.initiator = initiator_;
    o.start = start;
    notifyDNSObservation(owner_, o);
  }
  co_return r;
}

async::Task<Result<resolver::IPs>> observedResolver::lookupFamily(async::Context ctx, std::string host,
                                                                  uint16_t qtype) {
  if (isNodeEntry(host)) {
    auto op = lookupNodeEntry(self_.lock(), std::move(ctx), host, qtype);
    co_return co_await std::move(op);
  }
  const auto start = std::chrono::system_clock::now();
  // A type other than A takes the IPv6 branch, so callers may pass only A or AAAA.
  auto op = qtype == dnsmsg::TypeA ? inner_->LookupIPv4(std::move(ctx), host)
                                   : inner_->LookupIPv6(std::move(ctx), host);
  auto r = co_await std::move(op);
  record(host, qtype, r ? *r : resolver::IPs{}, r ? std::nullopt : std::optional<Error>(r.error()), start);
  co_return r;
}

async::Task<Result<resolver::IPs>> observedResolver::LookupIPv4(async::Context ctx, std::string host) {
  auto op = lookupFamily(std::move(ctx), std::move(host), dnsmsg::TypeA);
  co_return co_await std::move(op);
}

async::Task<Result<resolver::IPs>> observedResolver::LookupIPv6(async::Context ctx, std::string host) {
  auto op = lookupFamily(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
  co_return co_await std::move(op);
}

async::Task<Result<resolver::IPs>> observedResolver::LookupIP(async::Context ctx, std::string host) {
  if (isNodeEntry(host)) {
    auto self = self_.lock();
    // With IPv6 disabled a single A lookup is enough, and the two-family wait is not needed.
    if (resolver::DisableIPv6()) {
      auto op = lookupNodeEntry(self, std::move(ctx), host, dnsmsg::TypeA);
      co_return co_await std::move(op);
    }
    std::chrono::milliseconds wait{0};
    if (scope_->entry && scope_->entry->config())
      wait = std::chrono::milliseconds(scope_->entry->config()->IPv6Timeout);
    // The copied self keeps the wrapper alive for as long as a family lookup can still be started.
    EntryFamilyLookup each = [self, ctx, host](uint16_t qtype) {
      return lookupNodeEntry(self, ctx, host, qtype);
    };
    auto op = lookupNodeFamilies(ctx, wait, std::move(each));
    co_return co_await std::move(op);
  }
  const auto start = std::chrono::system_clock::now();
  auto op = inner_->LookupIP(std::move(ctx), host);
  auto r = co_await std::move(op);
  std::optional<Error> err = r ? std::nullopt : std::optional<Error>(r.error());
  if (r && !r->empty()) {
    resolver::IPs v4, v6;
    for (const auto& a : *r) (a.Unmap().Is4() ? v4 : v6).push_back(a.Unmap().Is4() ? a.Unmap() : a);
    if (!v4.empty()) record(host, dnsmsg::TypeA, v4, err, start);
    if (!v6.empty()) record(host, dnsmsg::TypeAAAA, v6, err, start);
  } else {
    // A failed or empty lookup belongs to neither family, so it leaves a single record of type
    // ANY.
    record(host, dnsmsg::TypeANY, {}, err, start);
  }
  co_return r;
}

// Static, with self as a parameter, so the coroutine's own frame holds the wrapper until the
// lookup ends. The scope must have an entry resolver; callers ensure this by testing isNodeEntry
// first.
async::Task<Result<resolver::IPs>> observedResolver::lookupNodeEntry(
    std::shared_ptr<const observedResolver> self, async::Context ctx, std::string host, uint16_t qtype) {
  const auto start = std::chrono::system_clock::now();
  // ctx is moved into the exchange below, but the dial round still has to be found from it
  // afterwards.
  const async::Context lookupCtx = ctx;
  dialTraceHooks* traced = beginDialLookup(lookupCtx, self->initiator_, self->scope_.get(), host, lookupTypeText(qtype));
  dnsmsg::Msg query;
  dnsmsg::SetQuestion(query, withDot(host), qtype);
  auto op = self->scope_->entry->exchange(std::move(ctx), query);
  auto answer = co_await std::move(op);
  // Points into answer and stays null when the exchange failed or brought no message.
  const dnsmsg::Msg* msg = answer && answer->msg ? &*answer->msg : nullptr;
  resolver::IPs addrs = entryMessageAddresses(msg);
  if (traced) traced->endLookup(start, lookupTypeText(qtype), addrs, answer ? nullptr : &answer.error());
  const bool logs = self->logs();
  dnsObservation o;
  o.scope = self->scope_;
  o.name = query.question.front().name;
  o.qtype = qtype;
  // The message is copied only when the log or the diagnosis will read it.
  if (msg && (logs || self->owner_.diagnosis)) o.reply = *msg;
  if (!answer) o.error = answer.error();
  o.initiator = "proxy";
  o.cached = answer && answer->cached;
  o.start = start;
  if (self->owner_.diagnosis) {
    // A copy, so that the single upstream reaches only the diagnosis; the log record carries the
    // whole sources map instead.
    dnsObservation seen = o;
    // The upstream of the first answer stands for the lookup.
    if (answer && answer->sources && !answer->sources->empty() && !answer->sources->begin()->second.empty())
      seen.upstream = answer->sources->begin()->second.front();
    self->owner_.diagnosis(seen);
  }
  if (logs) {
    DNSRecord rec = dnsRecord(o, std::chrono::system_clock::now());
    rec.Source = o.cached ? "cache" : "lookup";
    if (answer) rec.Upstreams = answer->sources;
    // Set only when the exchange succeeded, mapped addresses were involved and no address remains,
    // which tells this case from a plain failure.
    rec.EntryAddressUnavailable = addrs.empty() && answer && answer->mapped;
    // The entry resolver took the mapped addresses out of its answer; the
    // record still names the family, so the log asks for its reference.
    if (answer && answer->mapped) rec.entryMappedFamilies = {qtype};
    self->owner_.log->appendDNSRecord(std::move(rec));
  }
  if (!answer) co_return Fail(answer.error());
  // Inside a dial round only the addresses the round lets through.
  if (auto round = dialRoundOf(lookupCtx)) addrs = round->candidates(lookupCtx, host, self->scope_, addrs);
  // Runs after the round's filter, so a caller gets either at least one address or an error, never
  // an empty success. The record above was made before the filter and shows what the resolver
  // really returned.
  if (addrs.empty()) co_return Fail(resolver::ErrIPNotFound());
  co_return addrs;
}

// ---- the scope ----------------------------------------------------------------------

void setDNSResolverScope(DNSRecordLog& log, dnsResolverScopePtr scope) {
  auto old = log.setDNSResolverScope(std::move(scope));
  if (!old) return;
  old->cancel();
  if (old->entry) old->entry->close();
}

void resetEntryReferences(DNSRecordLog& log, const config::Config* cfg, entryUpstreamFactory factory) {
  entryReferenceStatePtr next;
  if (cfg)
    next =
        newEntryReferenceState(cfg, engineEntryMapper(resolver::EngineEnhancer().Load()), std::move(factory));
  // The atomic exchange hands the old state to one caller only, so two concurrent resets cannot
  // both retire it.
  auto old = log.entryReferences.exchange(std::move(next));
  if (old) old->retire();
}

void observeCoreResolvers(const dnsObserverOwner& owner, std::shared_ptr<const config::Config> cfg,
                          entryReferenceStatePtr references, entryUpstreamFactory factory) {
  // The system resolver is set by the engine's first apply; its wrapper
  // stays from then on.
  observeSystemResolver();
  // A slot may still hold the wrapper of an earlier apply. Taking its inner resolver keeps
  // wrappers from stacking up, which would log one lookup several times.
  auto unwrap = [](resolver::ResolverPtr r) -> resolver::ResolverPtr {
    if (auto o = std::dynamic_pointer_cast<observedResolver>(r)) return o->inner();
    return r;
  };
  auto proxySlot = unwrap(resolver::ProxyServerAddrResolver().Load());
  auto directSlot = unwrap(resolver::DirectDialResolver().Load());
  auto mainSlot = unwrap(resolver::EngineResolver().Load());

  auto scope = std::make_shared<dnsResolverScope>();
  // Invalid() returning true counts as usable here. An empty slot or a false result selects the
  // system fallback.
  scope->systemFallback = !(proxySlot && proxySlot->Invalid());
  scope->references = std::move(references);
  scope->mapper = engineEntryMapper(resolver::EngineEnhancer().Load());
  if (cfg) scope->nodes = std::make_shared<entryDomainIndex>(cfg->Proxies, cfg->Providers);
  // The base resolver: the proxy-server slot when usable, else the system
  // resolver. The scope's entry work lives on its diagnostic resolver's
  // context, so retiring the scope ends it.
  scope->diagnostic =
      newDiagnosticDNSResolver(scope->systemFallback ? resolver::SystemDnsResolver().Load() : proxySlot);
  if (scope->diagnostic) {
    scope->cancel = scope->diagnostic->cancel;
    if (!scope->systemFallback)
      scope->entry = newEntryDNSResolver(scope->diagnostic->ctx, cfg, scope->mapper, std::move(factory));
  } else {
    // Without a base resolver the scope still gets a cancel of its own, because
    // setDNSResolverScope calls it on the replaced scope without a test.
    scope->cancel = async::WithCancel(async::Context::Background()).second;
  }
  dnsResolverScopePtr published = scope;
  // Has to come before the wrappers are stored: a wrapper in use ahead of its scope would fail the
  // pointer test and lose its first lookups. owner.log must be set here.
  setDNSResolverScope(*owner.log, published);

  // Compared after unwrapping, as two wrappers around one resolver would look different. If they
  // match, both slots share one wrapper, and direct lookups are then logged as "other".
  const bool sameDirect = directSlot && directSlot == mainSlot;
  std::shared_ptr<observedResolver> mainWrapper;
  if (mainSlot) {
    mainWrapper = makeObservedResolver(mainSlot, owner, published, "other");
    resolver::EngineResolver().Store(mainWrapper);
  }
  if (proxySlot)
    resolver::ProxyServerAddrResolver().Store(makeObservedResolver(proxySlot, owner, published, "proxy"));
  if (directSlot) {
    if (sameDirect) {
      resolver::DirectDialResolver().Store(mainWrapper);
    } else {
      resolver::DirectDialResolver().Store(makeObservedResolver(directSlot, owner, published, "direct"));
    }
  }
}

}  // namespace zarvo::coreadapter::coredns
