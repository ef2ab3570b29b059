#include <algorithm>
#include <array>
#include <set>

#include "engine/adapter/outbound/hooks.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/once/latch.h"
#include "engine/common/value/json.h"
#include "engine/log/log.h"

namespace zarvo::outboundgroup {

namespace {

std::mutex g_testUrlMu;
std::string g_testUrl = "https://www.gstatic.com/generate_204";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? pos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

Result<std::vector<regex::Regexp>> CompileAll(const std::string& text) {
  std::vector<regex::Regexp> out;
  if (text.empty()) return out;
  for (auto& part : Split(text, '`')) {
    auto re = regex::Regexp::Compile(part, {.on_bound = log::LineSink(log::LogLevel::Debug)});
    if (!re) return Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool Ignored(constant::AdapterType t) {
  switch (t) {
    case constant::AdapterType::Direct:
    case constant::AdapterType::Reject:
    case constant::AdapterType::RejectDrop:
    case constant::AdapterType::Compatible:
    case constant::AdapterType::Pass:
      return true;
    default:
      return false;
  }
}

// The expected-status text as the JSON view shows it ("*" when empty).
std::string ExpectedText(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "*";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lk(g_testUrlMu);
  return g_testUrl;
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lk(g_testUrlMu);
  g_testUrl = std::move(url);
}

const structure::RecordInfo& GroupCommonOption::Fields() {
  using S = GroupCommonOption;
  static const structure::RecordInfo info(
      "GroupCommonOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(group:"name")"),
          structure::Field<&S::Type>("Type", R"(group:"type")"),
          structure::Field<&S::Proxies>("Proxies", R"(group:"proxies,omitempty")"),
          structure::Field<&S::Use>("Use", R"(group:"use,omitempty")"),
          structure::Field<&S::URL>("URL", R"(group:"url,omitempty")"),
          structure::Field<&S::Interval>("Interval", R"(group:"interval,omitempty")"),
          structure::Field<&S::TestTimeout>("TestTimeout", R"(group:"timeout,omitempty")"),
          structure::Field<&S::MaxFailedTimes>("MaxFailedTimes", R"(group:"max-failed-times,omitempty")"),
          structure::Field<&S::EmptyFallback>("EmptyFallback", R"(group:"empty-fallback,omitempty")"),
          structure::Field<&S::Lazy>("Lazy", R"(group:"lazy,omitempty")"),
          structure::Field<&S::DisableUDP>("DisableUDP", R"(group:"disable-udp,omitempty")"),
          structure::Field<&S::Filter>("Filter", R"(group:"filter,omitempty")"),
          structure::Field<&S::ExcludeFilter>("ExcludeFilter", R"(group:"exclude-filter,omitempty")"),
          structure::Field<&S::ExcludeType>("ExcludeType", R"(group:"exclude-type,omitempty")"),
          structure::Field<&S::ExpectedStatus>("ExpectedStatus", R"(group:"expected-status,omitempty")"),
          structure::Field<&S::IncludeAll>("IncludeAll", R"(group:"include-all,omitempty")"),
          structure::Field<&S::IncludeAllProxies>("IncludeAllProxies", R"(group:"include-all-proxies,omitempty")"),
          structure::Field<&S::IncludeAllProviders>("IncludeAllProviders",
                                                    R"(group:"include-all-providers,omitempty")"),
          structure::Field<&S::Hidden>("Hidden", R"(group:"hidden,omitempty")"),
          structure::Field<&S::Icon>("Icon", R"(group:"icon,omitempty")"),
      });
  return info;
}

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
  b.TestURL = o.URL.empty() ? DefaultTestURL() : o.URL;
  b.ExpectedStatus = ExpectedText(o.ExpectedStatus);
  b.DisableUDP = o.DisableUDP;
  return b;
}

ProxyPtr detail::FindByName(const std::vector<ProxyPtr>& list, const std::string& name) {
  for (auto& p : list)
    if (p->Name() == name) return p;
  return nullptr;
}

GroupBase::GroupBase(const GroupBaseOption& opt, Accounting accounting)
    : Base([&] {
        outbound::BaseOption b;
        b.Name = opt.Name;
        b.Type = opt.Type;
        return b;
      }()),
      testUrl_(opt.TestURL),
      expectedStatus_(opt.ExpectedStatus),
      hidden_(opt.Hidden),
      icon_(opt.Icon),
      disableUDP_(opt.DisableUDP),
      accounting_(accounting),
      providers_(opt.Providers),
      testTimeout_(opt.TestTimeout == 0 ? 5000 : opt.TestTimeout),
      maxFailedTimes_(opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes),
      emptyFallback_(opt.EmptyFallback),
      fallbackOnly_(std::make_shared<const std::vector<ProxyPtr>>(1, opt.EmptyFallback)) {}

Result<void> GroupBase::Init(GroupBase& g, const GroupBaseOption& opt) {
  if (!opt.ExcludeType.empty()) g.excludeTypeArray_ = Split(opt.ExcludeType, '|');
  auto ex = CompileAll(opt.ExcludeFilter);
  if (!ex) return Fail(Errorf("invalid excludeFilter regex: {}", ex.error()));
  g.excludeFilterRegs_ = std::move(*ex);
  auto f = CompileAll(opt.Filter);
  if (!f) return Fail(Errorf("invalid filter regex: {}", f.error()));
  g.filterRegs_ = std::move(*f);
  return {};
}

void GroupBase::Touch() const {
  for (auto& p : providers_) p->Touch();
}

std::vector<ProxyPtr> GroupBase::groupMembers(bool touch) const { return *groupMembersShared(touch); }

GroupBase::ProxyList GroupBase::groupMembersShared(bool touch) const {
  // Versions are read before the lock; a handful of providers needs no
  // allocation.
  constexpr size_t kInline = 16;
  std::array<uint32_t, kInline> inlineVersions;
  std::vector<uint32_t> manyVersions;
  if (providers_.size() > kInline) manyVersions.resize(providers_.size());
  uint32_t* versions = providers_.size() > kInline ? manyVersions.data() : inlineVersions.data();
  for (size_t i = 0; i < providers_.size(); ++i) {
    if (touch) providers_[i]->Touch();
    versions[i] = providers_[i]->Version();
  }
  std::lock_guard lk(getProxiesMutex_);
  if (providerProxies_ && providerVersions_.size() == providers_.size() &&
      std::equal(providerVersions_.begin(), providerVersions_.end(), versions))
    return providerProxies_;

  std::vector<ProxyPtr> candidates;
  if (!filterRegs_.empty()) {
    for (auto& pd : providers_) {
      auto list = pd->Proxies();
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        candidates.insert(candidates.end(), list.begin(), list.end());
        continue;
      }
      std::set<std::string> taken;
      for (auto& re : filterRegs_)
        for (auto& p : list) {
          auto name = p->Name();
          if (re.MatchString(name) && taken.insert(name).second) candidates.push_back(p);
        }
    }
  } else {
    for (auto& pd : providers_) {
      auto list = pd->Proxies();
      candidates.insert(candidates.end(), list.begin(), list.end());
    }
  }

  if (providers_.size() >= 2 && filterRegs_.size() >= 2) {
    std::vector<ProxyPtr> ordered;
    std::set<std::string> taken;
    for (auto& re : filterRegs_)
      for (auto& p : candidates) {
        auto name = p->Name();
        if (re.MatchString(name) && taken.insert(name).second) ordered.push_back(p);
      }
    for (auto& p : candidates)
      if (taken.insert(p->Name()).second) ordered.push_back(p);
    candidates = std::move(ordered);
  }

  if (!excludeFilterRegs_.empty())
    std::erase_if(candidates, [&](const ProxyPtr& p) {
      auto name = p->Name();
      return std::any_of(excludeFilterRegs_.begin(), excludeFilterRegs_.end(),
                         [&](const regex::Regexp& re) { return re.MatchString(name); });
    });
  if (excludeTypeArray_)
    std::erase_if(candidates, [&](const ProxyPtr& p) {
      auto type = constant::String(p->Type());
      return std::any_of(excludeTypeArray_->begin(), excludeTypeArray_->end(),
                         [&](const std::string& t) { return EqualFold(t, type); });
    });

  auto list = std::make_shared<const std::vector<ProxyPtr>>(std::move(candidates));
  if (!list->empty()) {
    providerProxies_ = list;
    providerVersions_.assign(versions, versions + providers_.size());
  }
  return list;
}

GroupBase::ProxyList GroupBase::membersOrFallbackShared(bool touch) const {
  auto m = groupMembersShared(touch);
  if (!m->empty()) return m;
  return fallbackOnly_;
}

void GroupBase::onDialFailed(constant::AdapterType type, const Error& err, HealthCheckFn healthCheck) {
  if (Ignored(type)) return;
  if (Is(err, outbound::ErrNoSupport())) return;
  async::Spawn(async::Runtime::Default().NextExecutor(), Account(shared_from_this(), this, err, std::move(healthCheck)));
}

Task<void> GroupBase::Account(std::shared_ptr<outbound::ProxyAdapter> self, GroupBase* g, Error err,
                              HealthCheckFn healthCheck) {
  (void)self;  // keeps the group alive while the accounting runs
  if (err.Text().find("connection refused") != std::string::npos) {
    co_await healthCheck();
    co_return;
  }
  auto hold = co_await g->failedTestMux_.Hold();
  int times = g->failedTimes_.fetch_add(1) + 1;
  if (times == 1) {
    log::Debugln("ProxyGroup: %s first failed", g->Name());
    g->failedTime_ = std::chrono::steady_clock::now();
    co_return;
  }
  if (std::chrono::steady_clock::now() - g->failedTime_ > std::chrono::milliseconds(g->testTimeout_)) {
    g->failedTimes_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: %s failed count: %d", g->Name(), times);
  if (times >= g->maxFailedTimes_) {
    log::Warnln("because %s failed multiple times, activate health check", g->Name());
    co_await healthCheck();
  }
}

Task<void> GroupBase::healthCheck() {
  if (failedTesting_.exchange(true)) co_return;
  auto ex = async::Runtime::Default().NextExecutor();
  if (!providers_.empty()) {
    auto left = std::make_shared<std::atomic<size_t>>(providers_.size());
    auto done = std::make_shared<once::Latch>();
    for (auto& p : providers_)
      async::Spawn(ex, [](ProxyProviderPtr p, std::shared_ptr<std::atomic<size_t>> left,
                          std::shared_ptr<once::Latch> done) -> Task<void> {
        co_await p->HealthCheck();
        if (left->fetch_sub(1) == 1) done->Release();
      }(p, left, done));
    co_await done->AsyncWait();
  }
  failedTesting_.store(false);
  failedTimes_.store(0);
}

GroupBase::HealthCheckFn GroupBase::healthCheckFn() {
  auto self = shared_from_this();
  return [self, this] { return kindHealthCheck(); };
}

Task<Result<constant::ConnPtr>> GroupBase::DialContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  auto member = pick(metadata.get(), true);
  if (accounting_ != Accounting::None) {
    auto hc = healthCheckFn();
    co_return co_await dialWithReport(std::move(ctx), std::move(metadata), std::move(member), std::move(hc));
  }
  auto c = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  (*c)->AppendToChains(*self);
  co_return *c;
}

Task<Result<constant::PacketConnPtr>> GroupBase::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  auto member = pick(metadata.get(), true);
  auto c = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!c) {
    if (accounting_ == Accounting::DialsAndPackets) onDialFailed(member->Type(), c.error(), healthCheckFn());
    co_return Fail(c.error());
  }
  (*c)->AppendToChains(*self);
  co_return *c;
}

Task<Result<constant::ConnPtr>> GroupBase::dialWithReport(Context ctx, MetadataPtr metadata, ProxyPtr member,
                                                          HealthCheckFn healthCheck) {
  auto c = co_await member->DialContext(std::move(ctx), std::move(metadata));
  auto type = member->Type();
  if (!c) {
    onDialFailed(type, c.error(), healthCheck);
    co_return Fail(c.error());
  }
  (*c)->AppendToChains(*this);
  if (!(*c)->NeedHandshake()) co_return *c;
  std::weak_ptr<outbound::ProxyAdapter> weak = weak_from_this();
  co_return outbound::NewFirstWriteConn(*c, [weak, this, type, healthCheck](std::optional<Error> err) {
    auto self = weak.lock();
    if (!self) return;
    if (err)
      onDialFailed(type, *err, healthCheck);
    else if (!failedTesting_.load())
      failedTimes_.store(0);
  });
}

bool GroupBase::SupportUDP() const {
  if (disableUDP_) return false;
  auto member = pick(nullptr, false);
  return !member || member->SupportUDP();
}

bool GroupBase::IsL3Protocol(const Metadata& m) const { return pick(&m, false)->IsL3Protocol(m); }

std::string GroupBase::Now() const {
  auto member = pick(nullptr, false);
  return member ? member->Name() : std::string();
}

Result<std::string> GroupBase::MarshalJSON() const {
  value::Mapping m;
  value::Sequence all;
  for (auto& p : membersOrFallback(false)) all.push_back(p->Name());
  m.Set("all", value::Value(std::move(all)));
  m.Set("emptyFallback", emptyFallback_ ? emptyFallback_->Name() : std::string());
  m.Set("hidden", hidden_);
  m.Set("icon", icon_);
  m.Set("type", std::string(constant::String(tp_)));
  if (auto member = pick(nullptr, false)) m.Set("now", member->Name());
  addJSON(m);
  auto& e = m.entries();
  std::stable_sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.key.AsString() < b.key.AsString(); });
  return value::ToJSON(value::Value(std::move(m)));
}

void GroupBase::addTestJSON(value::Mapping& m) const {
  m.Set("testUrl", testUrl_);
  m.Set("expectedStatus", expectedStatus_);
}

}  // namespace zarvo::outboundgroup
