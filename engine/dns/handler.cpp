// The enhancer, the links of the handler chain and the service running it.
#include "engine/component/resolver/table.h"
#include "engine/dns/cache.h"
#include "engine/dns/log.h"
#include "engine/dns/server.h"

namespace zarvo::dns {

// ---- enhancer ------------------------------------------------------------------

ResolverEnhancer::ResolverEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                                   fakeip::Skipper skipper, int ttl, bool useHosts)
    : ipv6(ipv6), mode(mode), useHosts(useHosts) {
  if (mode == constant::DNSMode::Normal) return;
  fakeIPPool = std::move(pool);
  if (ipv6) fakeIPPool6 = std::move(pool6);
  fakeIPSkipper = std::move(skipper);
  fakeIPTTL = ttl <= 0 ? 1 : static_cast<uint32_t>(ttl);
  mapping = std::make_shared<Mapping>(lru::WithSize(4096));
}

EnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                        fakeip::Skipper skipper, int ttl, bool useHosts) {
  return std::make_shared<ResolverEnhancer>(ipv6, mode, std::move(pool), std::move(pool6), std::move(skipper), ttl,
                                            useHosts);
}

bool ResolverEnhancer::MappingEnabled() const {
  return mode == constant::DNSMode::FakeIP || mode == constant::DNSMode::Mapping;
}

namespace {
bool InPool(const fakeip::PoolPtr& p, const netip::Addr& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Last();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  if (mode != constant::DNSMode::FakeIP) return false;
  return InPool(fakeIPPool, ip) || InPool(fakeIPPool6, ip);
}

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
  if (mode != constant::DNSMode::FakeIP) return false;
  return (fakeIPPool && fakeIPPool->Exist(ip)) || (fakeIPPool6 && fakeIPPool6->Exist(ip));
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  if (fakeIPPool)
    if (auto h = fakeIPPool->LookBack(ip)) return h;
  if (fakeIPPool6)
    if (auto h = fakeIPPool6->LookBack(ip)) return h;
  if (mapping)
    if (auto h = mapping->Get(ip)) return h;
  return std::nullopt;
}

Result<void> ResolverEnhancer::FlushFakeIP() const {
  std::vector<Error> errs;
  if (fakeIPPool)
    if (auto r = fakeIPPool->FlushFakeIP(); !r) errs.push_back(r.error());
  if (fakeIPPool6)
    if (auto r = fakeIPPool6->FlushFakeIP(); !r) errs.push_back(r.error());
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(*Join(std::move(errs)));
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) const {
  if (mapping && old.mapping) old.mapping->CloneTo(*mapping);
  if (fakeIPPool && old.fakeIPPool) fakeIPPool->CloneFrom(*old.fakeIPPool);
  if (fakeIPPool6 && old.fakeIPPool6) fakeIPPool6->CloneFrom(*old.fakeIPPool6);
}

void ResolverEnhancer::StoreFakePoolState() const {
  if (fakeIPPool) fakeIPPool->StoreState();
  if (fakeIPPool6) fakeIPPool6->StoreState();
}

// ---- links ------------------------------------------------------------------------

namespace {

void MakeSuccessReply(Msg& m, const Msg& request) {
  dnsmsg::SetRcode(m, request, dnsmsg::RcodeSuccess);
  m.authoritative = true;
  m.recursion_available = true;
}

class ResolverHandler final : public Handler {
 public:
  ResolverHandler(Resolvers r, bool ipv6) : r_(std::move(r)), ipv6_(ipv6) {}
  Task<Result<Msg>> Serve(DNSContextPtr ctx, Msg request) const override {
    ctx->SetType(context::kDNSTypeRaw);
    const dnsmsg::Question& q = request.question[0];
    if (!ipv6_ && q.qtype == dnsmsg::TypeAAAA) co_return HandleMsgWithEmptyAnswer(request);
    auto ex = r_.Main->ExchangeContext(ctx->Context(), request);
    auto reply = co_await std::move(ex);
    if (!reply) {
      if (DebugOn()) log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), reply.error());
      co_return reply;
    }
    dnsmsg::SetRcode(*reply, request, reply->rcode);
    reply->authoritative = true;
    co_return reply;
  }

 private:
  Resolvers r_;
  bool ipv6_;
};

// A link before others: it passes what it does not answer to the next.
class Link : public Handler {
 public:
  explicit Link(HandlerPtr next) : next_(std::move(next)) {}

 protected:
  Task<Result<Msg>> Pass(DNSContextPtr ctx, Msg request) const {
    return next_->Serve(std::move(ctx), std::move(request));
  }
  HandlerPtr next_;
};

// A link that records answered addresses in the mapping (when present).
class RecordingLink : public Link {
 public:
  RecordingLink(HandlerPtr next, std::shared_ptr<ResolverEnhancer::Mapping> m)
      : Link(std::move(next)), m_(std::move(m)) {}

 protected:
  std::shared_ptr<ResolverEnhancer::Mapping> m_;
};

class MappingHandler final : public RecordingLink {
 public:
  using RecordingLink::RecordingLink;
  Task<Result<Msg>> Serve(DNSContextPtr ctx, Msg request) const override {
    const dnsmsg::Question q = request.question[0];
    auto ex = next_->Serve(ctx, std::move(request));
    auto reply = co_await std::move(ex);
    if (!IsIPRequest(q) || !reply) co_return reply;
    const std::string host(TrimDots(q.name));
    const TimePoint now = Now();
    for (const auto& rr : reply->answer) {
      netip::Addr ip;
      if (const auto* a = rr.As<dnsmsg::A>()) ip = a->addr;
      else if (const auto* a6 = rr.As<dnsmsg::AAAA>()) ip = a6->addr;
      else continue;
      ip = ip.Unmap();
      if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
      m_->SetWithExpire(ip, host, now + std::chrono::seconds(rr.ttl == 0 ? 1 : rr.ttl));
    }
    co_return reply;
  }
};

class FakeIPHandler final : public Link {
 public:
  FakeIPHandler(HandlerPtr next, EnhancerPtr e) : Link(std::move(next)), e_(std::move(e)) {}
  Task<Result<Msg>> Serve(DNSContextPtr ctx, Msg request) const override {
    const dnsmsg::Question& q = request.question[0];
    const std::string_view host = TrimDots(q.name);
    if (e_->fakeIPSkipper.ShouldSkipped(host)) {
      auto pass = Pass(ctx, std::move(request));
      co_return co_await std::move(pass);
    }
    dnsmsg::RR rr;
    switch (q.qtype) {
      case dnsmsg::TypeA:
        if (!e_->fakeIPPool) co_return HandleMsgWithEmptyAnswer(request);
        rr = dnsmsg::RR::Make(q.name, 0, dnsmsg::A{e_->fakeIPPool->Lookup(host)});
        break;
      case dnsmsg::TypeAAAA:
        if (!e_->fakeIPPool6) co_return HandleMsgWithEmptyAnswer(request);
        rr = dnsmsg::RR::Make(q.name, 0, dnsmsg::AAAA{e_->fakeIPPool6->Lookup(host)});
        break;
      case dnsmsg::TypeSVCB:
      case dnsmsg::TypeHTTPS:
        co_return HandleMsgWithEmptyAnswer(request);
      default: {
        auto pass = Pass(ctx, std::move(request));
        co_return co_await std::move(pass);
      }
    }
    Msg reply = request;
    reply.answer = {std::move(rr)};
    ctx->SetType(context::kDNSTypeFakeIP);
    dnsmsg::SetMsgTTL(reply, e_->fakeIPTTL);
    MakeSuccessReply(reply, request);
    co_return reply;
  }

 private:
  EnhancerPtr e_;
};

class HostsHandler final : public RecordingLink {
 public:
  using RecordingLink::RecordingLink;
  Task<Result<Msg>> Serve(DNSContextPtr ctx, Msg request) const override {
    const dnsmsg::Question q = request.question[0];
    if (!IsIPRequest(q)) {
      auto pass = Pass(ctx, std::move(request));
      co_return co_await std::move(pass);
    }
    const std::string host(TrimDots(q.name));
    const bool wantAlias = q.qtype != dnsmsg::TypeA && q.qtype != dnsmsg::TypeAAAA;
    auto found = resolver::EngineHosts().Load()->Search(host, wantAlias);
    if (found.found && found.value) {
      Msg reply = request;
      const TimePoint expiry = Now() + std::chrono::seconds(kHostsTTL);
      if (q.qtype == dnsmsg::TypeCNAME) {
        reply.answer.push_back(dnsmsg::RR::Make(q.name, kHostsTTL, dnsmsg::CNAME{found.value->Domain + "."}));
      } else {
        for (const auto& ip : found.value->IPs) {
          const bool v4 = ip.Unmap().Is4();
          if (q.qtype == dnsmsg::TypeA && v4) {
            reply.answer.push_back(dnsmsg::RR::Make(q.name, kHostsTTL, dnsmsg::A{ip.Unmap()}));
          } else if (q.qtype == dnsmsg::TypeAAAA && !v4) {
            reply.answer.push_back(dnsmsg::RR::Make(q.name, kHostsTTL, dnsmsg::AAAA{ip}));
          } else {
            continue;
          }
          if (m_) m_->SetWithExpire(ip.Unmap(), host, expiry);
        }
      }
      ctx->SetType(context::kDNSTypeHost);
      MakeSuccessReply(reply, request);
      co_return reply;
    }
    if (!found.found && found.value && found.value->IsDomain) {
      const std::string target = found.value->Domain + ".";
      Msg aliased = request;
      aliased.question[0].name = target;
      auto ex = next_->Serve(ctx, std::move(aliased));
      auto reply = co_await std::move(ex);
      if (!reply) co_return reply;
      reply->id = request.id;
      reply->question = request.question;
      reply->answer.insert(reply->answer.begin(), dnsmsg::RR::Make(q.name, kHostsTTL, dnsmsg::CNAME{target}));
      co_return reply;
    }
    auto pass = Pass(ctx, std::move(request));
    co_return co_await std::move(pass);
  }

 private:
  static constexpr uint32_t kHostsTTL = 10;
};

}  // namespace

HandlerPtr NewHandler(Resolvers resolvers, EnhancerPtr e) {
  // Built from the resolver outwards, so the first link sees requests first.
  HandlerPtr h = std::make_shared<ResolverHandler>(std::move(resolvers), e->ipv6);
  if (e->mode != constant::DNSMode::Normal) h = std::make_shared<MappingHandler>(h, e->mapping);
  if (e->mode == constant::DNSMode::FakeIP) h = std::make_shared<FakeIPHandler>(h, e);
  if (e->useHosts) h = std::make_shared<HostsHandler>(h, e->mapping);
  return h;
}

// ---- service ------------------------------------------------------------------------

const Error& ErrNoQuestionInRequest() {
  static const Error e("at least one question is required");
  return e;
}

Task<Result<Msg>> Service::ServeMsg(Context ctx, Msg request, std::string* answerKind) const {
  if (request.question.empty()) co_return Fail(ErrNoQuestionInRequest());
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  const dnsmsg::RR* opt = nullptr;
  bool hasOpt = false, doBit = false;
  if ((opt = dnsmsg::IsEdns0(request))) {
    hasOpt = true;
    doBit = dnsmsg::OptDo(*opt);
  }
  auto ex = h_->Serve(dctx, std::move(request));
  auto reply = co_await std::move(ex);
  if (answerKind) *answerKind = dctx->Type();
  if (!reply) co_return reply;
  if (hasOpt && !dnsmsg::IsEdns0(*reply)) dnsmsg::SetEdns0(*reply, dnsmsg::kDefaultEdnsSize, doBit);
  co_return reply;
}

Task<Result<std::vector<uint8_t>>> Service::ServeMsg(Context ctx, std::vector<uint8_t> msg) {
  auto m = dnsmsg::Unpack(msg);
  if (!m) co_return Fail(m.error());
  auto ex = ServeMsg(std::move(ctx), std::move(*m), nullptr);
  auto reply = co_await std::move(ex);
  if (!reply) co_return Fail(reply.error());
  co_return dnsmsg::Pack(*reply);
}

Service::Service(Resolvers resolvers, EnhancerPtr enhancer)
    : h_(NewHandler(resolvers, enhancer)), r_(std::move(resolvers)), e_(std::move(enhancer)) {}

ServicePtr NewService(Resolvers resolvers, EnhancerPtr enhancer) {
  return std::make_shared<Service>(std::move(resolvers), std::move(enhancer));
}

}  // namespace zarvo::dns
