#include "engine/dns/resolver.h"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>

#include "engine/common/async/timeout.h"
#include "engine/dns/exchange.h"
#include "engine/dns/handoff.h"
#include "engine/dns/log.h"

namespace zarvo::dns {

const Error& ErrNoQuestion() {
  static const Error e("should have one question at least");
  return e;
}

const Error& ErrNoECHConfig() {
  static const Error e("no ECH config found in DNS records");
  return e;
}

namespace {

constexpr int kMaxRetries = 3;

bool IsContextError(const Error& e) {
  return Is(e, errs::ContextDeadline()) || Is(e, errs::Canceled()) || Is(e, errs::DeadlineExceeded());
}

std::string LocalTime(TimePoint t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

std::string Fqdn(std::string host) {
  if (host.empty() || host.back() != '.') host += '.';
  return host;
}

Task<void> RunBatch(Context ctx, std::vector<ClientPtr> clients, Msg m, std::shared_ptr<Handoff<Msg>> h) {
  auto ex = BatchExchange(std::move(ctx), std::move(clients), std::move(m));
  auto r = co_await std::move(ex);
  if (r) {
    h->Set(std::move(r->msg));
  } else {
    h->Set(Fail(r.error()));
  }
}

std::shared_ptr<Handoff<Msg>> StartBatch(const async::Executor& ex, Context ctx, std::vector<ClientPtr> clients,
                                         Msg m) {
  auto h = std::make_shared<Handoff<Msg>>();
  async::Spawn(ex, RunBatch(std::move(ctx), std::move(clients), std::move(m), h));
  return h;
}

// A single-flight outcome as a Result, so that it can race a context.
Task<Result<singleflight::Result<Msg>>> WaitPending(singleflight::Group<Msg>::Pending p) {
  auto w = p.Wait();
  co_return co_await std::move(w);
}

}  // namespace

// ---- the cached exchange ------------------------------------------------------

Task<Result<std::vector<uint8_t>>> Resolver::ExchangeContext(Context ctx, std::vector<uint8_t> query) {
  auto m = dnsmsg::Unpack(query);
  if (!m) co_return Fail(m.error());
  auto ex = ExchangeContext(std::move(ctx), std::move(*m));
  auto reply = co_await std::move(ex);
  if (!reply) co_return Fail(reply.error());
  co_return dnsmsg::Pack(*reply);
}

Task<Result<Msg>> Resolver::ExchangeContext(Context ctx, Msg m) {
  if (m.question.empty()) co_return Fail(ErrNoQuestion());
  const dnsmsg::Question q = m.question[0];
  bool stale = false;
  Result<Msg> out = Fail(ErrNoQuestion());
  if (auto hit = GetMsgFromCache(*cache_, q)) {
    if (DebugOn())
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", std::string(TrimDots(q.name)),
                   MsgToLogString(hit->msg), LocalTime(hit->expiry));
    const TimePoint now = Now();
    if (hit->expiry < now) {
      dnsmsg::SetMsgTTL(hit->msg, 1);
      stale = true;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(hit->expiry - now).count();
      dnsmsg::UpdateMsgTTL(hit->msg, static_cast<uint32_t>(left));
    }
    hit->msg.id = m.id;
    out = std::move(hit->msg);
  } else {
    auto ex = ExchangeWithoutCache(ctx, m);
    out = co_await std::move(ex);
  }
  if (stale || (!out && IsContextError(out.error()))) {
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, Refresh(shared_from_this(), m));
  }
  co_return out;
}

Task<void> Resolver::Refresh(std::shared_ptr<Resolver> self, Msg m) {
  auto [ctx, cancel] = async::WithTimeout(Context::Background(), kEngineDnsTimeout);
  auto ex = self->ExchangeWithoutCache(ctx, std::move(m));
  (void)co_await std::move(ex);
  cancel();
}

// ---- the single-flight exchange ---------------------------------------------------

Task<Result<Msg>> Resolver::ExchangeWithoutCache(Context ctx, Msg m) {
  const std::string key = QuestionKey(m.question[0]);
  auto retries = std::make_shared<int>(0);
  auto ex = co_await boost::asio::this_coro::executor;
  auto self = shared_from_this();
  auto pending =
      group_.DoChan(ex, key, [self, m, retries]() { return CallBody(self, m, retries); });
  auto wait = WaitPending(pending);
  auto bound = async::Bind<singleflight::Result<Msg>>(ctx, std::move(wait));
  auto got = co_await std::move(bound);
  if (!got) {
    // The caller left first; the call goes on and fills the cache.
    if (pending.Ready()) {
      got = pending.Get();
    } else {
      async::Spawn(ex, AfterCaller(self, key, m, retries, pending));
      co_return Fail(got.error());
    }
  }
  MaybeRetry(key, m, retries, *got);
  if (got->Err) co_return Fail(*got->Err);
  // The group hands every caller its own copy of the message.
  Msg reply = std::move(got->Val);
  reply.id = m.id;
  co_return reply;
}

Task<void> Resolver::AfterCaller(std::shared_ptr<Resolver> self, std::string key, Msg m,
                                 std::shared_ptr<int> retries, singleflight::Group<Msg>::Pending p) {
  auto w = p.Wait();
  auto r = co_await std::move(w);
  self->MaybeRetry(key, m, retries, r);
}

void Resolver::MaybeRetry(const std::string& key, const Msg& m, std::shared_ptr<int> retries,
                          const singleflight::Result<Msg>& r) {
  // The body counted this failure already: the count it carried is one less.
  if (!r.Err || r.Shared || *retries > kMaxRetries) return;
  auto self = shared_from_this();
  auto ex = async::Runtime::Default().NextExecutor();
  auto pending = group_.DoChan(ex, key, [self, m, retries]() { return CallBody(self, m, retries); });
  async::Spawn(ex, AfterCaller(self, key, m, retries, pending));
}

Task<Result<Msg>> Resolver::CallBody(std::shared_ptr<Resolver> self, Msg m, std::shared_ptr<int> retries) {
  auto [ctx, cancel] = async::WithTimeout(Context::Background(), kEngineDnsTimeout);
  const dnsmsg::Question q = m.question[0];
  Result<Msg> r = Fail(ErrAllFailed());
  bool cacheable = true;
  if (IsIPRequest(q)) {
    auto ex = IPExchange(self, ctx, std::move(m));
    r = co_await std::move(ex);
  } else {
    const auto* matched = MatchPolicy(*self->policy_, m);
    std::vector<ClientPtr> clients = matched ? *matched : self->main_;
    auto ex = BatchExchange(ctx, std::move(clients), std::move(m));
    auto br = co_await std::move(ex);
    if (br) {
      cacheable = br->cacheable;
      r = std::move(br->msg);
    } else {
      r = Fail(br.error());
    }
  }
  cancel();
  if (!r) {
    ++*retries;
    co_return r;
  }
  if (cacheable) PutMsgToCache(*self->cache_, q, *r);
  co_return r;
}

Task<Result<Msg>> Resolver::IPExchange(std::shared_ptr<Resolver> self, Context ctx, Msg m) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (const auto* matched = MatchPolicy(*self->policy_, m)) {
    auto h = StartBatch(ex, ctx, *matched, std::move(m));
    auto w = Handoff<Msg>::Wait(h);
    co_return co_await std::move(w);
  }
  if (self->ShouldOnlyQueryFallback(m)) {
    auto h = StartBatch(ex, ctx, self->fallback_, std::move(m));
    auto w = Handoff<Msg>::Wait(h);
    co_return co_await std::move(w);
  }
  auto mainH = StartBatch(ex, ctx, self->main_, m);
  if (self->fallback_.empty()) {
    auto w = Handoff<Msg>::Wait(mainH);
    co_return co_await std::move(w);
  }
  std::shared_ptr<Handoff<Msg>> fbH;
  if (!self->fallbackLazyQuery_) fbH = StartBatch(ex, ctx, self->fallback_, m);
  auto w = Handoff<Msg>::Wait(mainH);
  auto main = co_await std::move(w);
  if (main && !self->IPShouldGoFallback(*main)) co_return main;
  if (!fbH) fbH = StartBatch(ex, ctx, self->fallback_, std::move(m));
  auto fw = Handoff<Msg>::Wait(fbH);
  co_return co_await std::move(fw);
}

bool Resolver::ShouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty() || m.question.empty()) return false;
  std::string_view name = TrimDots(m.question[0].name);
  if (name.empty()) return false;
  for (const auto& f : fallbackDomainFilters_)
    if (f->MatchDomain(name)) return true;
  return false;
}

bool Resolver::IPShouldGoFallback(const Msg& m) const {
  auto ips = MsgToIP(m);
  if (ips.empty()) return true;
  for (const auto& ip : ips)
    for (const auto& f : fallbackIPFilters_)
      if (f->MatchIp(ip)) return true;
  return false;
}

// ---- address lookups ------------------------------------------------------------

Task<Result<resolver::IPs>> Resolver::lookupIP(Context ctx, std::string host, uint16_t qtype) {
  if (auto ip = netip::ParseAddr(host)) {
    netip::Addr a = ip->Is4In6() ? ip->Unmap() : *ip;
    if ((qtype == dnsmsg::TypeA && a.Is4()) || (qtype == dnsmsg::TypeAAAA && a.Is6()))
      co_return resolver::IPs{a};
    co_return Fail(resolver::ErrIPVersion());
  }
  Msg q;
  dnsmsg::SetQuestion(q, Fqdn(std::move(host)), qtype);
  auto ex = ExchangeContext(std::move(ctx), std::move(q));
  auto reply = co_await std::move(ex);
  if (!reply) co_return Fail(reply.error());
  auto ips = MsgToIP(*reply);
  if (ips.empty()) co_return Fail(resolver::ErrIPNotFound());
  co_return ips;
}

Task<Result<resolver::IPs>> Resolver::LookupIPv4(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeA);
}

Task<Result<resolver::IPs>> Resolver::LookupIPv6(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
}

namespace {
Task<void> LookupInto(std::shared_ptr<Resolver> r, Context ctx, std::string host,
                      std::shared_ptr<Handoff<resolver::IPs>> h) {
  auto l = r->LookupIPv6(std::move(ctx), std::move(host));
  h->Set(co_await std::move(l));
}
}  // namespace

Task<Result<resolver::IPs>> Resolver::LookupIP(Context ctx, std::string host) {
  auto h = std::make_shared<Handoff<resolver::IPs>>();
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, LookupInto(shared_from_this(), ctx, host, h));
  auto a = lookupIP(ctx, std::move(host), dnsmsg::TypeA);
  auto v4 = co_await std::move(a);
  if (!v4) {
    // Without A addresses the AAAA outcome is the only answer there can be:
    // wait for it (within the caller's context) rather than reporting an
    // empty list as success.
    auto w = Handoff<resolver::IPs>::WaitContext(ctx, h);
    auto v6 = co_await std::move(w);
    if (v6 && !v6->empty()) co_return v6;
    co_return Fail(resolver::ErrIPNotFound());
  }
  auto w = async::Timeout<resolver::IPs>(ipv6Timeout_, Handoff<resolver::IPs>::Wait(h));
  auto v6 = co_await std::move(w);
  if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
  co_return v4;
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context ctx, std::string host) {
  Msg q;
  dnsmsg::SetQuestion(q, Fqdn(std::move(host)), dnsmsg::TypeHTTPS);
  auto ex = ExchangeContext(std::move(ctx), std::move(q));
  auto reply = co_await std::move(ex);
  if (!reply) co_return Fail(reply.error());
  for (const auto& rr : reply->answer) {
    const auto* h = rr.As<dnsmsg::HTTPS>();
    if (!h) continue;
    for (const auto& kv : h->value)
      if (const auto* e = std::get_if<dnsmsg::SvcbECHConfig>(&kv)) co_return e->ech;
  }
  co_return Fail(ErrNoECHConfig());
}

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolvers::ResetConnection() const {
  for (const auto& r : {Main, ProxyResolver, DirectResolver})
    if (r) r->ResetConnection();
}

// ---- building -----------------------------------------------------------------------

struct ResolverBuilder {
  struct Entry {
    NameServer ns;
    ClientPtr client;
  };
  std::vector<Entry> table;
  resolver::ResolverPtr bootstrap;

  std::vector<ClientPtr> Make(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr same, transport;
      for (const auto& e : table) {
        if (e.ns.Equal(ns)) {
          same = e.client;
          break;
        }
        if (!transport && TransportEqual(e.ns, ns)) transport = e.client;
      }
      if (same) {
        out.push_back(same);
        continue;
      }
      ClientPtr c;
      if (transport) {
        c = RewrapClient(transport, ns.Params);
      } else {
        auto made = Transform({ns}, bootstrap);
        if (made.empty()) continue;
        c = made[0];
      }
      table.push_back({ns, c});
      out.push_back(c);
    }
    return out;
  }

  static ResolverPtr New(bool ipv6, std::chrono::milliseconds timeout, const Config& cfg) {
    auto r = std::make_shared<Resolver>();
    r->ipv6_ = ipv6;
    r->ipv6Timeout_ = timeout;
    r->cache_ = NewCache(cfg.CacheAlgorithm, cfg.CacheSize);
    return r;
  }

  static ResolverPtr WithClients(std::vector<ClientPtr> main, bool ipv6, const Config& cfg) {
    auto r = New(ipv6, std::chrono::milliseconds(100), cfg);
    r->main_ = std::move(main);
    return r;
  }

  static Resolvers Build(Config cfg) {
    const std::chrono::milliseconds timeout(cfg.IPv6Timeout == 0 ? 100 : cfg.IPv6Timeout);
    ResolverBuilder b;
    auto boot = New(false, timeout, cfg);
    boot->main_ = Transform(cfg.Default, nullptr);
    b.bootstrap = boot;

    auto main = New(cfg.IPv6, timeout, cfg);
    main->main_ = b.Make(cfg.Main);
    auto maker = [&b](const std::vector<NameServer>& s) { return b.Make(s); };
    main->policy_ = std::make_shared<const std::vector<DnsPolicyPtr>>(BuildPolicies(cfg.NameServerPolicy, maker));
    main->defaultResolver_ = boot;

    Resolvers out{main, nullptr, nullptr};
    if (!cfg.ProxyServer.empty()) {
      auto p = New(cfg.IPv6, timeout, cfg);
      p->main_ = b.Make(cfg.ProxyServer);
      p->policy_ = std::make_shared<const std::vector<DnsPolicyPtr>>(BuildPolicies(cfg.ProxyServerPolicy, maker));
      out.ProxyResolver = p;
    }
    if (!cfg.DirectServer.empty()) {
      auto d = New(cfg.IPv6, timeout, cfg);
      d->main_ = b.Make(cfg.DirectServer);
      if (cfg.DirectFollowPolicy) d->policy_ = main->policy_;
      out.DirectResolver = d;
    }
    if (!cfg.Fallback.empty()) {
      main->fallback_ = b.Make(cfg.Fallback);
      main->fallbackIPFilters_ = cfg.FallbackIPFilter;
      main->fallbackDomainFilters_ = cfg.FallbackDomainFilter;
      main->fallbackLazyQuery_ = cfg.FallbackLazyQuery;
    }
    return out;
  }
};

Resolvers NewResolver(Config config) { return ResolverBuilder::Build(std::move(config)); }

ResolverPtr NewResolverWithClients(std::vector<ClientPtr> main, bool ipv6, std::string cacheAlgorithm,
                                   int64_t cacheSize) {
  Config cfg;
  cfg.CacheAlgorithm = std::move(cacheAlgorithm);
  cfg.CacheSize = cacheSize;
  return ResolverBuilder::WithClients(std::move(main), ipv6, cfg);
}

}  // namespace zarvo::dns
