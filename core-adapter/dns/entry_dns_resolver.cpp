/*
 * Resolves node entry names by asking all servers of a chosen group at once and merging their
 * answers into one reply. A query goes from exchange through the cache and a shared flight to
 * resolve, which picks the server group, and on to collect, which asks and merges. Cached answers
 * keep their original TTLs and lose the elapsed time only when handed out. The mutex guards the
 * cache and is never held across a suspension. The object must be owned by a shared_ptr, since its
 * tasks keep it alive through shared_from_this.
 */
#include "core-adapter/dns/entry_dns_resolver.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core-adapter/dns/entry_dns.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/resolver/event_queue.h"
#include "engine/config/config.h"
#include "engine/dns/handoff.h"

namespace zarvo::coreadapter::coredns {

using dnsmsg::Msg;

namespace {

const netip::Prefix& entryBenchmarkRange() {
  static const netip::Prefix range = *netip::ParsePrefix("198.18.0.0/15");
  return range;
}

// What one server produced: either a reply or an error, together with the server it came from.
struct collectItem {
  std::optional<Msg> reply;
  entryReferenceServerPtr server;
  std::optional<Error> err;
};
using collectQueue = resolver::detail::EventQueue<collectItem>;

// Pushes exactly one item on every return path, because collect expects one per server.
async::Task<void> askEntryServer(async::Context ctx, entryReferenceServerPtr server, Msg query,
                                 std::shared_ptr<collectQueue> out) {
  collectItem item{std::nullopt, server, std::nullopt};
  if (!server->resolver) {
    item.err = Error("no resolver");
  } else {
    // Every entry query reaches the upstream.
    server->resolver->ClearCache();
    // The lambda holds its own pointer, so the upstream lives as long as the exchange.
    auto upstream = server->resolver;
    EntryExchangeFunc ex = [upstream](async::Context c, Msg m) {
      return upstream->ExchangeContext(std::move(c), std::move(m));
    };
    auto op = exchangeEntryRRSet(std::move(ctx), std::move(query), std::move(ex));
    auto r = co_await std::move(op);
    if (r) {
      item.reply = std::move(*r);
    } else {
      item.err = r.error();
    }
  }
  out->Push(std::move(item));
}

async::Task<Result<collectItem>> receiveItem(std::shared_ptr<collectQueue> q) {
  auto op = q->Receive();
  auto v = co_await std::move(op);
  // A queue that ends without an item is reported as a cancellation.
  if (!v) co_return Fail(errs::Canceled());
  co_return std::move(*v);
}

async::Task<Result<entryDNSAnswer>> waitFlight(singleflight::Group<entryDNSAnswer>::Pending p) {
  auto w = p.Wait();
  auto r = co_await std::move(w);
  if (r.Err) co_return Fail(*r.Err);
  co_return std::move(r.Val);
}

// Owns all it uses, since resolve may return the main answer while this still runs. Errors are
// stored too, or a waiter would not wake.
async::Task<void> fallbackTask(std::shared_ptr<entryDNSResolver> self, async::Context ctx,
                               entryServerList servers, Msg query,
                               std::shared_ptr<dns::Handoff<entryDNSAnswer>> out) {
  auto op = self->collect(std::move(ctx), std::move(servers), std::move(query));
  auto r = co_await std::move(op);
  out->Set(std::move(r));
}

uint32_t lowered(uint32_t ttl, int64_t elapsed) {
  // A TTL of 60 gives 15 after 45 seconds and 0 from 60 on. The comparison comes first so the
  // unsigned subtraction cannot wrap below zero.
  return elapsed >= static_cast<int64_t>(ttl) ? 0 : ttl - static_cast<uint32_t>(elapsed);
}

}  // namespace

const Error& errNoEntryServers() {
  static const Error e("没有可用的节点入口 DNS 服务器");
  return e;
}

entryDNSResolver::entryDNSResolver(async::Context ctx, entryReferenceServersPtr servers,
                                   entryServerList fallback, std::shared_ptr<const config::DNS> config,
                                   EntryMapperPtr mapper, std::function<Clock::time_point()> now)
    : ctx_(std::move(ctx)),
      servers_(std::move(servers)),
      fallback_(std::move(fallback)),
      config_(std::move(config)),
      mapper_(std::move(mapper)),
      now_(std::move(now)) {}

size_t entryDNSResolver::cacheSize() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

// host must already be in entryDomainKey form, as that is how cache keys are built.
void entryDNSResolver::invalidate(const std::string& host) {
  std::lock_guard lk(mu_);
  cache_.erase({host, dnsmsg::TypeA});
  cache_.erase({host, dnsmsg::TypeAAAA});
}

// Resets connections only; cached answers stay, and running flights go on under ctx_.
void entryDNSResolver::close() {
  if (!servers_) return;
  for (const auto& s : servers_->all) {
    if (s->resolver) s->resolver->ResetConnection();
  }
  for (const auto& s : fallback_) {
    if (s->resolver) s->resolver->ResetConnection();
  }
}

async::Task<Result<entryDNSAnswer>> entryDNSResolver::exchange(async::Context ctx, Msg query) {
  if (query.question.size() != 1) co_return Fail(errEntryNoQuestion());
  const auto& q = query.question.front();
  entryReferenceKey key{entryDomainKey(q.name), q.qtype};
  std::string text = q.String();

  // A live cached answer is handed out at once, as its flight would hand it
  // out, while the resolver and the caller still run.
  std::optional<entryDNSAnswer> hit;
  // Once either context has ended the cache is skipped, so the call ends through the bound waits
  // below and does not succeed late.
  if (!ctx_.Done() && !ctx.Done()) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.expires > now_()) {
      hit = it->second;
      // Set on the copy; the stored entry is left as it was.
      hit->cached = true;
    }
  }
  if (hit) co_return handedOut(std::move(*hit), query.id);

  Clock::duration budget = kBudget;
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - async::Clock::now();
    // The flight gets nine tenths of the caller's remaining time, so its result or error can still
    // arrive before the caller's deadline: 2 s left allows at most 1.8 s. A deadline already
    // passed is raised to 1 ms.
    budget = std::min<Clock::duration>(budget, left * 9 / 10);
    budget = std::max<Clock::duration>(budget, std::chrono::milliseconds(1));
  }
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  // Callers with the same question text join one flight and share the budget of the caller that
  // started it.
  auto pending =
      group_.DoChan(ex, text, [self, key, query, budget] { return flight(self, key, query, budget); });

  auto wait = waitFlight(pending);
  // The wait ends with the resolver's context or with the caller's. The flight depends only on the
  // former, so one caller leaving does not stop it for the others.
  auto inner = async::Bind<entryDNSAnswer>(ctx_, std::move(wait));
  auto outer = async::Bind<entryDNSAnswer>(ctx, std::move(inner));
  auto r = co_await std::move(outer);
  if (!r) co_return Fail(r.error());

  co_return handedOut(std::move(*r), query.id);
}

// The answer may stem from another caller's query, so the id is replaced. TTLs drop by whole
// seconds since the start: 300 after 42.9 s becomes 258.
entryDNSAnswer entryDNSResolver::handedOut(entryDNSAnswer out, uint16_t id) const {
  if (out.msg) {
    out.msg->id = id;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_() - out.start).count();
    for (auto& rr : out.msg->answer) rr.ttl = lowered(rr.ttl, elapsed);
    for (auto& rr : out.msg->ns) rr.ttl = lowered(rr.ttl, elapsed);
    for (auto& rr : out.msg->extra) rr.ttl = lowered(rr.ttl, elapsed);
  }
  return out;
}

async::Task<Result<entryDNSAnswer>> entryDNSResolver::flight(std::shared_ptr<entryDNSResolver> self,
                                                             entryReferenceKey key, Msg query,
                                                             Clock::duration budget) {
  Clock::time_point looked;
  {
    // Looks again because another flight may have filled the entry since exchange checked.
    std::lock_guard lk(self->mu_);
    looked = self->now_();
    auto it = self->cache_.find(key);
    if (it != self->cache_.end() && it->second.expires > looked) {
      entryDNSAnswer hit = it->second;
      hit.cached = true;
      co_return hit;
    }
  }
  auto [rctx, cancel] = async::WithTimeout(self->ctx_, budget);
  auto op = self->resolve(rctx, key.host, query);
  auto r = co_await std::move(op);
  // Also ends the context of an early fallback that is still running and no longer needed.
  cancel();
  // An answer with TTL 0 expires at its own start and is therefore not stored.
  if (r && r->expires > self->now_()) {
    std::lock_guard lk(self->mu_);
    // When full, entries that had expired by the time of the lookup go first. If none had, the
    // container's first entry makes room, which need not be the oldest.
    if (self->cache_.size() >= kCacheLimit) {
      std::erase_if(self->cache_, [&](const auto& kv) { return kv.second.expires <= looked; });
    }
    if (self->cache_.size() >= kCacheLimit) self->cache_.erase(self->cache_.begin());
    self->cache_[key] = *r;
  }
  co_return r;
}

// Chooses the servers in a fixed order: a policy match for the host, then the main servers alone
// if there is no fallback, then the fallback alone for a filtered domain. Otherwise the main
// servers are asked and the fallback is used if their answer is unusable.
async::Task<Result<entryDNSAnswer>> entryDNSResolver::resolve(async::Context ctx, std::string host,
                                                              Msg query) {
  auto self = shared_from_this();
  // A policy match is final: its failure does not lead to the fallback.
  if (auto matched = servers_->match(host); matched && !matched->empty()) {
    auto op = collectTask(self, ctx, *matched, query);
    co_return co_await std::move(op);
  }
  if (fallback_.empty()) {
    auto op = collectTask(self, ctx, servers_->main, query);
    co_return co_await std::move(op);
  }

  const auto& domainFilters =
      config_ ? config_->FallbackDomainFilter : std::vector<constant::DomainMatcherPtr>{};
  for (const auto& f : domainFilters) {
    if (f && f->MatchDomain(host)) {
      auto op = collectTask(self, ctx, fallback_, query);
      co_return co_await std::move(op);
    }
  }
  std::shared_ptr<dns::Handoff<entryDNSAnswer>> early;
  // Unless lazy queries are configured, the fallback starts alongside the main servers, so its
  // answer may be ready when the main one is rejected. A missing config counts as not lazy.
  if (!config_ || !config_->FallbackLazyQuery) {
    early = std::make_shared<dns::Handoff<entryDNSAnswer>>();
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, fallbackTask(self, ctx, fallback_, query, early));
  }
  auto mainOp = collectTask(self, ctx, servers_->main, query);
  auto mainAnswer = co_await std::move(mainOp);
  // sources is empty when no address survived collect, so such a reply moves on to the fallback
  // just like an error.
  if (mainAnswer && mainAnswer->sources && !mainAnswer->sources->empty()) {
    bool filtered = false;
    for (const auto& a : entryMessageAddresses(mainAnswer->msg ? &*mainAnswer->msg : nullptr)) {
      for (const auto& f : config_ ? config_->FallbackIPFilter : std::vector<constant::IpMatcherPtr>{}) {
        // One address matching a filter rejects the whole main answer.
        if (f && f->MatchIp(a)) filtered = true;
      }
    }
    if (!filtered) co_return mainAnswer;
  }
  if (early) {
    // This wait has no context of its own; it ends because the fallback's collect is bound to ctx
    // and then sets the handoff.
    auto w = dns::Handoff<entryDNSAnswer>::Wait(early);
    co_return co_await std::move(w);
  }
  auto again = collectTask(self, ctx, fallback_, query);
  co_return co_await std::move(again);
}

// Holding self in the coroutine's parameters keeps the resolver alive until collect is done.
async::Task<Result<entryDNSAnswer>> entryDNSResolver::collectTask(std::shared_ptr<entryDNSResolver> self,
                                                                  async::Context ctx, entryServerList servers,
                                                                  Msg query) {
  auto op = self->collect(std::move(ctx), std::move(servers), std::move(query));
  co_return co_await std::move(op);
}

// Waits for all servers, or until ctx ends, rather than taking the first answer. Addresses are
// merged in order of arrival, each with its smallest TTL and the labels of the servers that gave
// it.
async::Task<Result<entryDNSAnswer>> entryDNSResolver::collect(async::Context ctx, entryServerList servers,
                                                              Msg query) {
  entryDNSAnswer answer;
  answer.start = now_();
  Msg reply = entryReplyHeader(query);
  auto sources = std::make_shared<std::map<std::string, std::vector<std::string>>>();
  auto byResolver = std::make_shared<diagnosisResolverAnswers>();

  auto queue = std::make_shared<collectQueue>();
  auto ex = co_await boost::asio::this_coro::executor;
  // The entry is created before asking, so a server that fails or gives no address still appears
  // with an empty list.
  for (const auto& s : servers) {
    (*byResolver)[{s->label, s->index}];
    async::Spawn(ex, askEntryServer(ctx, s, query, queue));
  }

  std::vector<Error> errors;
  std::vector<std::string> order;
  std::map<std::string, uint32_t> ttls;
  bool replied = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto recv = receiveItem(queue);
    auto bound = async::Bind<collectItem>(ctx, std::move(recv));
    auto item = co_await std::move(bound);
    if (!item) {
      errors.push_back(item.error());
      // The context has ended: nothing more is awaited, and the result is built from the replies
      // already in.
      break;
    }
    if (item->err) {
      errors.push_back(text::Errorf("%s: %w", item->server->label, *item->err));
      continue;
    }
    if (!item->reply) continue;
    const Msg& m = *item->reply;
    // The first reply sets the code and a later NOERROR replaces it, but a later failure does not:
    // NXDOMAIN and NOERROR give NOERROR in either order.
    if (!replied || m.rcode == dnsmsg::RcodeSuccess) reply.rcode = m.rcode;
    replied = true;
    auto values =
        entryReferenceAnswerValues(query, &m, mapper_.get(), true, std::chrono::system_clock::now());
    if (!values.reference) continue;
    auto replyTTLs = entryResponseTTLs(query, m);
    auto& mine = (*byResolver)[{item->server->label, item->server->index}];
    for (const auto& text : values.reference->Addresses) {
      auto addr = netip::ParseAddr(text);
      if (addr && entryMapped(*addr, mapper_.get())) {
        answer.mapped = true;
        // Addresses in the benchmark range are dropped. A fake IP of the mapper outside that range
        // stays in the answer, but mapped is set for both.
        if (entryBenchmarkRange().Contains(addr->Unmap())) continue;
      }
      auto t = replyTTLs.find(text);
      // An address without a known TTL counts as 0, which also keeps the merged answer out of the
      // cache.
      uint32_t ttl = t == replyTTLs.end() ? 0 : t->second;
      // order keeps the sequence of first sight, which the map would lose. Servers giving 300 and
      // 60 for one address leave 60.
      auto [it, first] = ttls.emplace(text, ttl);
      if (first)
        order.push_back(text);
      else
        it->second = std::min(it->second, ttl);
      auto& labels = (*sources)[text];
      if (std::find(labels.begin(), labels.end(), item->server->label) == labels.end()) {
        labels.push_back(item->server->label);
      }
      auto have = mine.find(text);
      if (t != replyTTLs.end()) {
        // Per server the smallest known TTL wins, and a known TTL replaces an unknown one.
        if (have == mine.end() || !have->second || *have->second > t->second) mine[text] = t->second;
      } else if (have == mine.end()) {
        mine[text] = std::nullopt;
      }
    }
  }
  queue->Close();

  // Errors matter only when no server replied; beside a reply they are dropped. Without replies
  // and without errors the server list was empty.
  if (!replied) {
    if (auto joined = Join(errors)) co_return Fail(*joined);
    co_return Fail(errNoEntryServers());
  }
  const auto& q = query.question.front();
  std::optional<uint32_t> least;
  for (const auto& text : order) {
    auto addr = *netip::ParseAddr(text);
    uint32_t ttl = ttls[text];
    least = least ? std::min(*least, ttl) : ttl;
    if (addr.Is4()) {
      // Records are owned by the asked name, so the merged reply needs no CNAME records.
      reply.answer.push_back(dnsmsg::RR::Make(q.name, ttl, dnsmsg::A{addr}));
    } else {
      reply.answer.push_back(dnsmsg::RR::Make(q.name, ttl, dnsmsg::AAAA{addr}));
    }
  }
  // The answer lives as long as its shortest TTL, counted from before the servers were asked: TTLs
  // of 300 and 60 expire 60 seconds after the start.
  if (least) answer.expires = answer.start + std::chrono::seconds(*least);
  // Labels were added as replies arrived; sorting makes the result independent of that timing.
  for (auto& [k, labels] : *sources) std::sort(labels.begin(), labels.end());
  answer.msg = std::move(reply);
  answer.sources = std::move(sources);
  answer.byResolver = std::move(byResolver);
  co_return answer;
}

// Returns null when there is no configuration, no DNS section or DNS is disabled, so callers must
// check the pointer.
entryDNSResolverPtr newEntryDNSResolver(async::Context ctx, std::shared_ptr<const config::Config> cfg,
                                        EntryMapperPtr mapper, entryUpstreamFactory factory) {
  if (!cfg || !cfg->DNS || !cfg->DNS->Enable) return nullptr;
  const auto& d = *cfg->DNS;
  // Dedicated proxy-server nameservers replace the general ones together with their policy, and
  // the fallback list is then left empty.
  const bool proxyServers = !d.ProxyServerNameserver.empty();
  auto base = entryBaseSettingsOf(*cfg);
  auto servers = newEntryServers(proxyServers ? d.ProxyServerNameserver : d.NameServer,
                                 proxyServers ? d.ProxyServerPolicy : d.NameServerPolicy,
                                 entryServerMode::kEntry, base, factory);
  entryServerList fallback;
  if (!proxyServers) fallback = servers->addServers(d.Fallback);
  // Points at the DNS section but shares ownership of the whole configuration, so the section
  // stays valid for as long as the resolver holds it.
  std::shared_ptr<const config::DNS> dnsCfg(cfg, cfg->DNS.get());
  return std::make_shared<entryDNSResolver>(std::move(ctx), std::move(servers), std::move(fallback),
                                            std::move(dnsCfg), std::move(mapper));
}

}  // namespace zarvo::coreadapter::coredns
