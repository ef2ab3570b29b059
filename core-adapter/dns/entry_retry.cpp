#include "core-adapter/dns/entry_retry.h"

#include <algorithm>

#include "core-adapter/dns/dial_trace_hooks.h"
#include "core-adapter/dns/entry_dns.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/async/timer_queue.h"
#include "engine/common/text/format.h"
#include "engine/common/value/yaml.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::coredns {

namespace {

using namespace std::chrono_literals;

constexpr auto kRoundBudget = 5s;

bool retriedType(constant::AdapterType t) {
  using T = constant::AdapterType;
  switch (t) {
    case T::Shadowsocks:
    case T::ShadowsocksR:
    case T::Snell:
    case T::Socks5:
    case T::Http:
    case T::Vmess:
    case T::Vless:
    case T::Trojan:
    case T::Ssh:
    case T::AnyTLS:
      return true;
    default:
      return false;
  }
}

// The round's view after its dial returned.
struct roundOutcome {
  std::optional<netip::Addr> connected;
  std::vector<netip::Addr> eligible;
  dnsResolverScopePtr scope;
  bool wireAttempted = false;
  std::function<void(const Error*)> tlsWire;
};

roundOutcome closeRound(nodeDialRound& round) {
  roundOutcome out;
  {
    std::lock_guard lk(round.mu);
    round.closed = true;
    if (round.timer) async::TimerQueue::Default().Cancel(*round.timer);
    round.timer.reset();
    out.connected = round.connected;
    out.eligible = round.eligible;
    out.scope = round.scope;
    out.wireAttempted = round.wireAttempted;
    out.tlsWire = std::move(round.tlsWire);
  }
  round.cancel();
  return out;
}

template <class C>
async::Task<Result<C>> dialInRounds(async::Context ctx, std::string host, nodeDialFunc<C> dial) {
  auto excluded = std::make_shared<std::set<netip::Addr>>();
  std::optional<std::set<netip::Addr>> allowed;
  std::vector<netip::Addr> previous;
  bool refreshed = false;
  std::vector<Error> errs;
  for (;;) {
    auto round = std::make_shared<nodeDialRound>();
    round->refreshed = refreshed;
    round->host = host;
    round->excluded = excluded;
    round->allowed = allowed;
    round->previous = previous;
    auto [child, cancel] = async::WithCancel(ctx);
    round->cancel = cancel;
    async::Context dialCtx = async::WithValue(child, nodeRetryKey, round);

    auto op = dial(dialCtx);
    auto r = co_await std::move(op);
    roundOutcome out = closeRound(*round);
    if (out.tlsWire) out.tlsWire(r ? nullptr : &r.error());
    if (r) co_return std::move(*r);
    errs.push_back(r.error());
    // A traced dial learns that the peer took TCP and refused the protocol,
    // so that the next round's entry can be its confirmed peer.
    if (out.connected)
      if (dialTraceHooks* trace = dialTraceOf(ctx)) trace->protocolRejected(*out.connected, r.error());

    if (!out.wireAttempted || out.eligible.empty() || ctx.Done()) break;
    if (out.connected) {
      // TCP reached the peer and the protocol failed: the same answer
      // again without it.
      excluded->insert(*out.connected);
      const bool more = std::any_of(out.eligible.begin(), out.eligible.end(),
                                    [&](const netip::Addr& a) { return !excluded->contains(a); });
      if (more) {
        allowed = std::set<netip::Addr>(out.eligible.begin(), out.eligible.end());
        previous = out.eligible;
        continue;
      }
    } else {
      excluded->insert(out.eligible.begin(), out.eligible.end());
    }
    if (!refreshed && out.scope && out.scope->entry && !out.scope->entry->ended()) {
      out.scope->entry->invalidate(host);
      refreshed = true;
      allowed.reset();
      previous.clear();
      continue;
    }
    break;
  }
  if (errs.size() == 1) co_return Fail(std::move(errs.front()));
  co_return Fail(*Join(std::move(errs)));
}

async::Task<Result<constant::ConnPtr>> retryDial(std::shared_ptr<retryNodeAdapter> self, async::Context ctx,
                                                 constant::MetadataPtr metadata) {
  nodeDialFunc<constant::ConnPtr> dial = [self, metadata](async::Context c) {
    return self->inner()->DialContext(std::move(c), metadata);
  };
  auto op = establishNodeStream(std::move(ctx), self->host(), std::move(dial));
  co_return co_await std::move(op);
}

async::Task<Result<constant::PacketConnPtr>> retryListen(std::shared_ptr<retryNodeAdapter> self,
                                                         async::Context ctx, constant::MetadataPtr metadata) {
  nodeDialFunc<constant::PacketConnPtr> dial = [self, metadata](async::Context c) {
    return self->inner()->ListenPacketContext(std::move(c), metadata);
  };
  auto op = establishNodePackets(std::move(ctx), self->host(), std::move(dial));
  co_return co_await std::move(op);
}

// The document's proxies list, each entry a mapping (an empty one for a
// null entry); the document keeps them.
Result<std::vector<const value::Mapping*>> renderedProxies(const value::Value& doc) {
  static const value::Mapping kEmpty;
  std::vector<const value::Mapping*> out;
  if (!doc.IsMapping()) return out;
  const value::Value* list = doc.Find("proxies");
  if (!list || list->IsNull()) return out;
  if (!list->IsSequence()) return Fail(Error("proxies: expected a list of mappings"));
  for (size_t i = 0; i < list->AsSequence().size(); ++i) {
    const value::Value& item = list->AsSequence()[i];
    if (item.IsNull()) {
      out.push_back(&kEmpty);
      continue;
    }
    if (!item.IsMapping()) return Fail(text::Errorf("proxies[%d]: expected a mapping", i));
    out.push_back(&item.AsMapping());
  }
  return out;
}

async::Task<Result<void>> resolveNothing() { co_return Result<void>{}; }

// One family's whole answer set, its chain followed.
async::Task<Result<std::vector<netip::Addr>>> systemFamily(resolver::ResolverPtr r, async::Context ctx,
                                                           std::string host, uint16_t qtype) {
  dnsmsg::Msg query;
  dnsmsg::SetQuestion(query, host.ends_with('.') ? host : host + ".", qtype);
  EntryExchangeFunc exchange = [r](async::Context c, dnsmsg::Msg q) {
    return resolverExchange(r, std::move(c), std::move(q));
  };
  auto op = exchangeEntryRRSet(std::move(ctx), std::move(query), std::move(exchange));
  auto reply = co_await std::move(op);
  if (!reply) co_return Fail(std::move(reply.error()));
  auto addrs = entryMessageAddresses(&*reply);
  if (addrs.empty()) co_return Fail(resolver::ErrIPNotFound());
  co_return addrs;
}

}  // namespace

// ---- the round ----------------------------------------------------------------------

std::vector<netip::Addr> nodeDialRound::candidates(const async::Context& ctx, std::string_view lookupHost,
                                                   dnsResolverScopePtr lookupScope,
                                                   const std::vector<netip::Addr>& addrs) {
  if (entryDomainKey(lookupHost) != host) return addrs;
  std::lock_guard lk(mu);
  if (closed) return addrs;
  if (lookupScope) scope = std::move(lookupScope);
  std::vector<netip::Addr> out;
  for (const auto& raw : addrs) {
    const netip::Addr a = raw.Is4In6() ? raw.Unmap() : raw;
    if (excluded && excluded->contains(a)) continue;
    if (allowed && !allowed->contains(a)) continue;
    out.push_back(a);
    if (std::find(eligible.begin(), eligible.end(), a) == eligible.end()) eligible.push_back(a);
  }
  if (!out.empty() && !timer) {
    async::Clock::duration budget = kRoundBudget;
    if (auto deadline = ctx.Deadline())
      budget = std::min<async::Clock::duration>((*deadline - async::Clock::now()) * 2 / 3, kRoundBudget);
    if (budget > async::Clock::duration::zero()) {
      async::CancelFunc end = cancel;
      timer = async::TimerQueue::Default().Schedule(async::Clock::now() + budget, [end] { end(); });
    }
  }
  return out;
}

nodeDialRoundPtr dialRoundOf(const async::Context& ctx) {
  const nodeDialRoundPtr* r = ctx.Value(nodeRetryKey);
  return r ? *r : nullptr;
}

// ---- the wire -----------------------------------------------------------------------

async::Task<Result<net::ConnPtr>> nodeRetryWire::DialContext(async::Context ctx, std::string network,
                                                             std::string address) {
  nodeDialRoundPtr round = dialRoundOf(ctx);
  bool noted = false;
  if (round && network.starts_with("tcp")) {
    auto hp = netip::SplitHostPort(address);
    noted = hp && entryDomainKey(hp->host) == host_;
  }
  auto op = inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  auto r = co_await std::move(op);
  if (noted) {
    std::lock_guard lk(round->mu);
    round->wireAttempted = true;
    if (r && *r) {
      const netip::AddrPort peer = (*r)->RemoteAddr();
      if (peer.IsValid()) round->connected = peer.addr().Is4In6() ? peer.addr().Unmap() : peer.addr();
    }
  }
  co_return r;
}

// ---- the dial loop ------------------------------------------------------------------

async::Task<Result<constant::ConnPtr>> establishNodeStream(async::Context ctx, std::string host,
                                                           nodeDialFunc<constant::ConnPtr> dial) {
  auto op = dialInRounds<constant::ConnPtr>(std::move(ctx), std::move(host), std::move(dial));
  co_return co_await std::move(op);
}

async::Task<Result<constant::PacketConnPtr>> establishNodePackets(
    async::Context ctx, std::string host, nodeDialFunc<constant::PacketConnPtr> dial) {
  auto op = dialInRounds<constant::PacketConnPtr>(std::move(ctx), std::move(host), std::move(dial));
  co_return co_await std::move(op);
}

// ---- the adapter --------------------------------------------------------------------

async::Task<Result<constant::ConnPtr>> retryNodeAdapter::DialContext(async::Context ctx,
                                                                     constant::MetadataPtr metadata) {
  return retryDial(std::static_pointer_cast<retryNodeAdapter>(shared_from_this()), std::move(ctx),
                   std::move(metadata));
}

async::Task<Result<constant::PacketConnPtr>> retryNodeAdapter::ListenPacketContext(
    async::Context ctx, constant::MetadataPtr metadata) {
  // Only AnyTLS carries its packets on a stream to the entry.
  if (inner_->Type() != constant::AdapterType::AnyTLS)
    return inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
  return retryListen(std::static_pointer_cast<retryNodeAdapter>(shared_from_this()), std::move(ctx),
                     std::move(metadata));
}

async::Task<Result<void>> retryNodeAdapter::ResolveUDP(async::Context ctx, constant::MetadataPtr metadata) {
  auto* inner = dynamic_cast<outbound::ProxyAdapter*>(inner_.get());
  if (!inner) return resolveNothing();
  return inner->ResolveUDP(std::move(ctx), std::move(metadata));
}

std::string retryNodeAdapter::Id() const {
  auto* inner = dynamic_cast<const outbound::ProxyAdapter*>(inner_.get());
  return inner ? inner->Id() : "";
}

// ---- installing ---------------------------------------------------------------------

Result<void> installNodeEntryRetry(const constant::ProxyPtr& proxy, const value::Mapping& mapping,
                                   const constant::TunnelPtr& tunnel) {
  auto wrapper = std::dynamic_pointer_cast<adapter::Proxy>(proxy);
  if (!wrapper) return {};
  if (!retriedType(wrapper->Type())) return {};
  auto hp = netip::SplitHostPort(wrapper->Addr());
  if (!hp || hp->host.empty() || netip::ParseAddr(hp->host)) return {};
  const constant::ProxyInfo info = wrapper->ProxyInfo();
  if (!info.DialerProxy.empty()) return {};
  auto old = wrapper->Adapter();
  auto* withOpts = dynamic_cast<outbound::ProxyAdapter*>(old.get());
  if (!withOpts) return {};

  std::string key = entryDomainKey(hp->host);
  std::vector<dialer::Option> opts = withOpts->DialOptions();
  auto wire = std::make_shared<nodeRetryWire>(dialer::NewDialer(opts), key);
  auto rebuilt =
      adapter::ParseProxy(mapping, {adapter::WithDialerForAPI(wire), adapter::WithTunnelForAPI(tunnel),
                                    adapter::WithProviderName(info.ProviderName)});
  if (!rebuilt) return Fail(std::move(rebuilt.error()));
  wrapper->SetAdapter(
      std::make_shared<retryNodeAdapter>((*rebuilt)->Adapter(), std::move(key), std::move(opts)));
  (void)old->Close();
  return {};
}

Result<void> installEntryRetries(const config::Config& cfg, std::string_view rendered,
                                 const constant::TunnelPtr& tunnel) {
  auto doc = value::ParseYAML(rendered);
  if (!doc) return Fail(std::move(doc.error()));
  return installDocumentEntryRetries(cfg, *doc, tunnel);
}

Result<void> installDocumentEntryRetries(const config::Config& cfg, const value::Value& doc,
                                         const constant::TunnelPtr& tunnel) {
  auto list = renderedProxies(doc);
  if (!list) return Fail(std::move(list.error()));
  for (const value::Mapping* mapping : *list) {
    std::string name;
    if (const value::Value* v = mapping->Find(std::string_view("name")); v && v->IsString())
      name = v->AsString();
    auto it = cfg.Proxies.find(name);
    if (it == cfg.Proxies.end()) continue;
    if (auto r = installNodeEntryRetry(it->second, *mapping, tunnel); !r) return r;
  }
  return {};
}

void installProviderEntryRetryHook() {
  provider::SetProviderProxyHook([](const std::shared_ptr<adapter::Proxy>& proxy,
                                    const value::Mapping& mapping,
                                    const constant::TunnelPtr& tunnel) -> std::optional<Error> {
    if (auto r = installNodeEntryRetry(proxy, mapping, tunnel); !r) return r.error();
    return std::nullopt;
  });
}

// ---- the system resolver ------------------------------------------------------------

async::Task<Result<resolver::IPs>> observedSystemResolver::observeSystemLookup(async::Context ctx,
                                                                               std::string host,
                                                                               uint16_t qtype) {
  nodeDialRoundPtr round = dialRoundOf(ctx);
  if (!round || round->host != entryDomainKey(host)) {
    auto op = qtype == dnsmsg::TypeA      ? inner_->LookupIPv4(std::move(ctx), host)
              : qtype == dnsmsg::TypeAAAA ? inner_->LookupIPv6(std::move(ctx), host)
                                          : inner_->LookupIP(std::move(ctx), host);
    co_return co_await std::move(op);
  }
  dialTraceHooks* traced = dialTraceOf(ctx);
  if (traced && !traced->lookup(host, lookupTypeText(qtype), "Harlun 系统 DNS")) traced = nullptr;
  const auto start = std::chrono::system_clock::now();
  resolver::ResolverPtr inner = inner_;
  EntryFamilyLookup one = [inner, ctx, host](uint16_t type) { return systemFamily(inner, ctx, host, type); };
  Result<std::vector<netip::Addr>> got = Fail(resolver::ErrIPNotFound());
  if (qtype == dnsmsg::TypeANY) {
    auto op = lookupNodeFamilies(ctx, 100ms, one);
    got = co_await std::move(op);
  } else {
    auto op = one(qtype);
    got = co_await std::move(op);
  }
  if (traced) traced->endLookup(start, lookupTypeText(qtype), got ? *got : resolver::IPs{}, got ? nullptr : &got.error());
  if (!got) co_return got;
  auto passed = round->candidates(ctx, host, nullptr, *got);
  if (passed.empty()) co_return Fail(resolver::ErrIPNotFound());
  co_return passed;
}

async::Task<Result<resolver::IPs>> observedSystemResolver::LookupIP(async::Context ctx, std::string host) {
  return observeSystemLookup(std::move(ctx), std::move(host), dnsmsg::TypeANY);
}

async::Task<Result<resolver::IPs>> observedSystemResolver::LookupIPv4(async::Context ctx, std::string host) {
  return observeSystemLookup(std::move(ctx), std::move(host), dnsmsg::TypeA);
}

async::Task<Result<resolver::IPs>> observedSystemResolver::LookupIPv6(async::Context ctx, std::string host) {
  return observeSystemLookup(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
}

void observeSystemResolver() {
  auto current = resolver::SystemDnsResolver().Load();
  if (!current || std::dynamic_pointer_cast<observedSystemResolver>(current)) return;
  resolver::SystemDnsResolver().Store(std::make_shared<observedSystemResolver>(std::move(current)));
}

}  // namespace zarvo::coreadapter::coredns
