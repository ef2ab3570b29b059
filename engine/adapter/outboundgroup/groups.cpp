#include "engine/adapter/outboundgroup/groups.h"

#include "engine/common/async/context.h"

namespace zarvo::outboundgroup {

GroupBaseOption detail::BaseFrom(const GroupCommonOption& o, constant::AdapterType type, ProxyPtr emptyFallback,
                         std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption b;
  b.Name = o.Name;
  b.Type = type;
  b.Hidden = o.Hidden;
  b.Icon = o.Icon;
  b.Filter = o.Filter;
  b.ExcludeFilter = o.ExcludeFilter;
  b.ExcludeType = o.ExcludeType;
  b.TestTimeout = o.TestTimeout;
  b.MaxFailedTimes = o.MaxFailedTimes;
  b.EmptyFallback = std::move(emptyFallback);
  b.Providers = std::move(providers);
  return b;
}

std::string detail::ExpectedText(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "*";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

namespace {

using detail::BaseFrom;
using detail::ExpectedText;

std::string TestUrlOf(const GroupCommonOption& o) { return o.URL.empty() ? DefaultTestURL() : o.URL; }

template <class G>
Result<std::shared_ptr<G>> Make(const GroupCommonOption& o, constant::AdapterType type, ProxyPtr emptyFallback,
                                std::vector<ProxyProviderPtr> providers) {
  auto opt = BaseFrom(o, type, std::move(emptyFallback), std::move(providers));
  auto g = std::make_shared<G>(opt);
  if (auto r = GroupBase::Init(*g, opt); !r) return Fail(r.error());
  return g;
}

ProxyPtr FindByName(const std::vector<ProxyPtr>& list, const std::string& name) {
  for (auto& p : list)
    if (p->Name() == name) return p;
  return nullptr;
}

Task<Result<constant::PacketConnPtr>> ListenAndAppend(ProxyPtr member, Context ctx, MetadataPtr m,
                                                      std::shared_ptr<outbound::ProxyAdapter> group) {
  auto c = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (!c) co_return Fail(c.error());
  (*c)->AppendToChains(*group);
  co_return *c;
}

}  // namespace

// ---- select ----

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option) {
  auto g = Make<Selector>(option, constant::AdapterType::Selector, std::move(emptyFallback), std::move(providers));
  if (!g) return g;
  (*g)->disableUDP_ = option.DisableUDP;
  (*g)->selected_.Store(std::move(defaultSelected));
  (*g)->testUrl_ = TestUrlOf(option);
  return g;
}

ProxyPtr Selector::selectedProxy(bool touch) {
  auto list = membersOrFallbackShared(touch);
  if (auto p = FindByName(*list, selected_.Load())) return p;
  return list->front();
}

Task<Result<constant::ConnPtr>> Selector::DialContext(Context ctx, MetadataPtr metadata) {
  auto member = selectedProxy(true);
  auto self = shared_from_this();
  auto c = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  (*c)->AppendToChains(*self);
  co_return *c;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  return ListenAndAppend(selectedProxy(true), std::move(ctx), std::move(metadata), shared_from_this());
}

bool Selector::SupportUDP() const {
  if (disableUDP_) return false;
  return const_cast<Selector*>(this)->selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const Metadata& m) const {
  return const_cast<Selector*>(this)->selectedProxy(false)->IsL3Protocol(m);
}

void Selector::ForceSet(std::string name) { selected_.Store(std::move(name)); }

Task<Result<void>> Selector::Set(std::string name) {
  if (!FindByName(membersOrFallback(false), name)) co_return Fail(Error("proxy not exist"));
  ForceSet(std::move(name));
  co_return Result<void>{};
}

std::string Selector::ZarvoSelected() const { return selected_.Load(); }

Result<std::string> Selector::MarshalJSON() const {
  auto* self = const_cast<Selector*>(this);
  auto m = self->commonJSON();
  m.Set("now", self->Now());
  m.Set("testUrl", testUrl_ == DefaultTestURL() ? std::string() : testUrl_);
  return WriteJSON(std::move(m));
}

// ---- fallback ----

Result<std::shared_ptr<Fallback>> NewFallback(ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option) {
  auto g = Make<Fallback>(option, constant::AdapterType::Fallback, std::move(emptyFallback), std::move(providers));
  if (!g) return g;
  (*g)->disableUDP_ = option.DisableUDP;
  (*g)->testUrl_ = TestUrlOf(option);
  (*g)->expectedStatus_ = ExpectedText(option.ExpectedStatus);
  return g;
}

ProxyPtr Fallback::findAliveProxy(bool touch) {
  auto list = membersOrFallback(touch);
  auto fixed = selected_.Load();
  if (!fixed.empty()) {
    for (auto& p : list)
      if (p->Name() == fixed && p->AliveForTestUrl(testUrl_)) return p;
    // Forget a dead fixed member, unless a Set replaced it meanwhile.
    selected_.CompareAndSwap(fixed, std::string());
  }
  for (auto& p : list)
    if (p->AliveForTestUrl(testUrl_)) return p;
  return list.front();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  HealthCheckFn hc = [self, this] { return healthCheck(); };
  auto member = findAliveProxy(true);
  co_return co_await dialWithReport(std::move(ctx), std::move(metadata), std::move(member), std::move(hc));
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  return ListenAndAppend(findAliveProxy(true), std::move(ctx), std::move(metadata), shared_from_this());
}

bool Fallback::SupportUDP() const {
  if (disableUDP_) return false;
  return const_cast<Fallback*>(this)->findAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const Metadata& m) const {
  return const_cast<Fallback*>(this)->findAliveProxy(false)->IsL3Protocol(m);
}

void Fallback::ForceSet(std::string name) { selected_.Store(std::move(name)); }

Task<Result<void>> Fallback::Set(std::string name) { return DoSet(shared_from_this(), this, std::move(name)); }

Task<Result<void>> Fallback::DoSet(std::shared_ptr<outbound::ProxyAdapter> self, Fallback* f, std::string name) {
  (void)self;
  auto p = FindByName(f->membersOrFallback(false), name);
  if (!p) co_return Fail(Error("proxy not exist"));
  if (!p->AliveForTestUrl(f->testUrl_)) {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(5));
    auto ranges = utils::NewUnsignedRanges<uint16_t>(f->expectedStatus_);
    utils::IntRanges<uint16_t> expected = ranges ? *ranges : utils::IntRanges<uint16_t>{};
    (void)co_await p->URLTest(ctx, f->testUrl_, expected);
    cancel();
  }
  f->ForceSet(std::move(name));
  co_return Result<void>{};
}

Result<std::string> Fallback::MarshalJSON() const {
  auto* self = const_cast<Fallback*>(this);
  auto m = self->commonJSON();
  m.Set("now", self->Now());
  m.Set("fixed", selected_.Load());
  m.Set("testUrl", testUrl_);
  m.Set("expectedStatus", expectedStatus_);
  return WriteJSON(std::move(m));
}

// ---- url-test ----

Result<std::shared_ptr<URLTest>> NewURLTest(uint16_t tolerance, ProxyPtr emptyFallback,
                                            std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option) {
  if (!emptyFallback) return Fail(Error("empty fallback proxy not exist"));
  auto g = Make<URLTest>(option, constant::AdapterType::URLTest, std::move(emptyFallback), std::move(providers));
  if (!g) return g;
  (*g)->disableUDP_ = option.DisableUDP;
  (*g)->testUrl_ = TestUrlOf(option);
  (*g)->expectedStatus_ = ExpectedText(option.ExpectedStatus);
  (*g)->tolerance_ = tolerance;
  return g;
}

ProxyPtr URLTest::choose(bool touch) {
  auto list = membersOrFallback(touch);
  auto fixed = selected_.Load();
  if (!fixed.empty())
    for (auto& p : list)
      if (p->Name() == fixed && p->AliveForTestUrl(testUrl_)) {
        fastNode_.store(p);
        return p;
      }
  ProxyPtr fastest = list.front();
  uint32_t best = fastest->LastDelayForTestUrl(testUrl_);
  for (size_t i = 1; i < list.size(); ++i) {
    auto& p = list[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    uint32_t d = p->LastDelayForTestUrl(testUrl_);
    if (d < best) {
      fastest = p;
      best = d;
    }
  }
  auto current = fastNode_.load();
  // The sum is taken wide: a tolerance over a minute never wraps.
  bool keep = current && FindByName(list, current->Name()) && current->AliveForTestUrl(testUrl_) &&
              uint32_t(current->LastDelayForTestUrl(testUrl_)) <= best + tolerance_;
  if (!keep) {
    fastNode_.store(fastest);
    return fastest;
  }
  return current;
}

ProxyPtr URLTest::fast(bool touch) {
  auto r = fastSingle_.Do([this, touch]() -> Result<ProxyPtr> { return choose(touch); });
  if (r.Shared && touch) Touch();
  if (r.Val) return r.Val;
  return membersOrFallback(false).front();
}

Task<void> URLTest::urlTestHealthCheck() {
  fastSingle_.Reset();
  co_await healthCheck();
  fastSingle_.Reset();
}

GroupBase::HealthCheckFn URLTest::healthCheckFn() {
  auto self = shared_from_this();
  return [self, this] { return urlTestHealthCheck(); };
}

Task<Result<constant::ConnPtr>> URLTest::DialContext(Context ctx, MetadataPtr metadata) {
  auto hc = healthCheckFn();
  auto member = fast(true);
  co_return co_await dialWithReport(std::move(ctx), std::move(metadata), std::move(member), std::move(hc));
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  auto member = fast(true);
  auto c = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!c) {
    onDialFailed(member->Type(), c.error(), healthCheckFn());
    co_return Fail(c.error());
  }
  (*c)->AppendToChains(*self);
  co_return *c;
}

bool URLTest::SupportUDP() const {
  if (disableUDP_) return false;
  return const_cast<URLTest*>(this)->fast(false)->SupportUDP();
}

bool URLTest::IsL3Protocol(const Metadata& m) const { return const_cast<URLTest*>(this)->fast(false)->IsL3Protocol(m); }

void URLTest::ForceSet(std::string name) {
  selected_.Store(std::move(name));
  fastSingle_.Reset();
}

Task<Result<void>> URLTest::Set(std::string name) {
  if (!FindByName(membersOrFallback(false), name)) co_return Fail(Error("proxy not exist"));
  ForceSet(std::move(name));
  co_return Result<void>{};
}

Result<std::string> URLTest::MarshalJSON() const {
  auto* self = const_cast<URLTest*>(this);
  auto m = self->commonJSON();
  m.Set("now", self->Now());
  m.Set("fixed", selected_.Load());
  m.Set("testUrl", testUrl_);
  m.Set("expectedStatus", expectedStatus_);
  return WriteJSON(std::move(m));
}

}  // namespace zarvo::outboundgroup
