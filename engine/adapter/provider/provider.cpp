#include "engine/adapter/provider/provider.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/adapter.h"
#include "engine/common/async/runtime.h"
#include "engine/common/regex/regex.h"
#include "engine/common/structure/structure.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "engine/component/age/age.h"
#include "engine/common/convert/convert.h"
#include "engine/component/http/http.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::provider {

using constant::provider::VehicleType;

namespace {

std::mutex g_mu;
std::shared_ptr<cachefile::CacheFile> g_cache;
ProxyHook g_hook;

std::shared_ptr<cachefile::CacheFile> Cache() {
  {
    std::lock_guard lk(g_mu);
    if (g_cache) return g_cache;
  }
  return cachefile::Cache();
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

void SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache) {
  std::lock_guard lk(g_mu);
  g_cache = std::move(cache);
}

void SetProviderProxyHook(ProxyHook hook) {
  std::lock_guard lk(g_mu);
  g_hook = std::move(hook);
}

ProxyHook ProviderProxyHook() {
  std::lock_guard lk(g_mu);
  return g_hook;
}

// ---- subscription information ----

Result<int64_t> parseValue(std::string_view text) {
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return i;
  double d = 0;
  auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec2 == std::errc() && q == text.data() + text.size() && !text.empty() && !std::isnan(d)) {
    // Out of range: the nearest end of the 64-bit range.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  return Fail(Error(fmt::format("failed to parse value '{}'", text)));
}

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ') clean.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  SubscriptionInfo info;
  for (const std::string& part : Split(clean, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(part).substr(0, eq);
    auto v = parseValue(std::string_view(part).substr(eq + 1));
    if (!v) {
      log::Warnln("[Provider] get subscription-userinfo: " + v.error().Text());
      continue;
    }
    if (key == "upload") info.Upload = *v;
    else if (key == "download") info.Download = *v;
    else if (key == "total") info.Total = *v;
    else if (key == "expire") info.Expire = *v;
  }
  return info;
}

void SubscriptionSlot::OnResponseHeader(std::string_view text) {
  if (text.empty()) return;
  if (auto c = Cache()) c->SetSubscriptionInfo(name_, text);
  Set(NewSubscriptionInfo(text));
}

// ---- the parse function ----

namespace {

// The YAML reader's complaint about a document that is not a proxies
// document, in the form users know from the configuration.
Error NotProxySchema(const value::Value& v, std::string_view into) {
  std::string shown = v.IsScalar() ? value::ToText(v) : std::string();
  if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
  std::string what = v.IsScalar() ? fmt::format("{} `{}`", v.TypeTag(), shown) : std::string(v.TypeTag());
  return Error(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", v.mark().line, what,
                           into));
}

// The proxies list of a proxies document: none when the key is missing or
// null; an error when the document has another shape.
Result<std::optional<std::vector<value::Mapping>>> ReadProxySchema(std::string_view bytes) {
  auto doc = value::ParseYAML(bytes);
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) return std::optional<std::vector<value::Mapping>>();
  if (!doc->IsMapping()) return Fail(NotProxySchema(*doc, "provider.ProxySchema"));
  const value::Value& list = (*doc)["proxies"];
  if (list.IsNull()) return std::optional<std::vector<value::Mapping>>();
  if (!list.IsSequence()) return Fail(NotProxySchema(list, "[]map[string]interface {}"));
  std::vector<value::Mapping> out;
  out.reserve(list.size());
  for (const value::Value& e : list.AsSequence()) {
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.IsMapping()) return Fail(NotProxySchema(e, "map[string]interface {}"));
    out.push_back(e.AsMapping());
  }
  return std::optional<std::vector<value::Mapping>>(std::move(out));
}

const std::string* TextMember(const value::Mapping& m, std::string_view key) {
  const value::Value* v = m.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

struct ParserState {
  std::string name;
  constant::TunnelPtr tunnel;
  std::string filter;
  std::vector<regex::Regexp> excludeFilters;
  std::vector<std::optional<regex::Regexp>> filters;  // none: the empty pattern
  std::vector<std::string> excludeTypes;             // lower case
  std::string dialerProxy;
  std::optional<override::OverrideSchema> override;
  std::vector<std::string> keys;
};

Result<ProxyList> ParseContent(const ParserState& st, std::string_view raw) {
  auto plain = age::DecryptBytes(raw, st.keys);
  if (!plain) return Fail(Errorf("decrypt config error: {}", plain.error()));
  std::optional<std::vector<value::Mapping>> list;
  if (auto schema = ReadProxySchema(*plain)) {
    list = std::move(*schema);
  } else {
    auto converted = convert::ConvertsV2Ray(*plain, log::LineSink(log::LogLevel::Warning));
    if (!converted) return Fail(Errorf("{}, {}", schema.error(), converted.error()));
    list = std::move(*converted);
  }
  if (!list) return Fail(Error("file must have a `proxies` field"));

  ProxyList result;
  std::set<std::string, std::less<>> taken;
  std::vector<bool> used(list->size(), false);
  const ProxyHook hook = ProviderProxyHook();
  for (const auto& pattern : st.filters) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (used[i]) continue;
      const value::Mapping& mapping = (*list)[i];
      if (!st.excludeTypes.empty()) {
        const std::string* type = TextMember(mapping, "type");
        if (!type) continue;
        std::string lt = text::AsciiToLower(*type);
        bool excluded = false;
        for (const auto& t : st.excludeTypes) excluded = excluded || t == lt;
        if (excluded) continue;
      }
      const std::string* name = TextMember(mapping, "name");
      if (!name) continue;
      bool excluded = false;
      for (const auto& re : st.excludeFilters) excluded = excluded || re.MatchString(*name);
      if (excluded) continue;
      if (!st.filter.empty() && pattern && !pattern->MatchString(*name)) continue;
      if (taken.contains(*name)) continue;
      // The content's name stays what the filters and the duplicate test
      // saw; the override works on a copy.
      std::string contentName = *name;
      value::Mapping m = mapping;
      if (!st.dialerProxy.empty()) m.Set("dialer-proxy", st.dialerProxy);
      if (st.override) {
        if (auto err = st.override->Apply(m)) return Fail(Errorf("proxy {} override error: {}", i, *err));
      }
      auto proxy = adapter::ParseProxy(m, {adapter::WithTunnelForAPI(st.tunnel), adapter::WithProviderName(st.name)});
      if (!proxy) return Fail(Errorf("proxy {} error: {}", i, proxy.error()));
      if (hook) {
        if (auto err = hook(*proxy, m, st.tunnel)) {
          (void)(*proxy)->Close();
          return Fail(Errorf("proxy {} entry dialer: {}", i, *err));
        }
      }
      used[i] = true;
      taken.insert(std::move(contentName));
      result.push_back(std::move(*proxy));
    }
  }
  if (result.empty()) {
    if (!st.filter.empty()) return Fail(Error("doesn't match any proxy, please check your filter"));
    return Fail(Error("file doesn't have any proxy"));
  }
  return result;
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(std::string name, constant::TunnelPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       std::optional<override::OverrideSchema> override, std::string ageKey) {
  auto st = std::make_shared<ParserState>();
  st->name = std::move(name);
  st->tunnel = std::move(tunnel);
  if (!excludeType.empty())
    for (auto& t : Split(excludeType, '|')) st->excludeTypes.push_back(text::AsciiToLower(t));
  if (!excludeFilter.empty()) {
    for (auto& p : Split(excludeFilter, '`')) {
      auto re = regex::Regexp::Compile(p, {.on_bound = log::LineSink(log::LogLevel::Debug)});
      if (!re) return Fail(Errorf("invalid excludeFilter regex: {}", re.error()));
      st->excludeFilters.push_back(std::move(*re));
    }
  }
  for (auto& p : Split(filter, '`')) {
    auto re = regex::Regexp::Compile(p, {.on_bound = log::LineSink(log::LogLevel::Debug)});
    if (!re) return Fail(Errorf("invalid filter regex: {}", re.error()));
    st->filters.emplace_back(std::move(*re));
  }
  if (!ageKey.empty()) {
    if (auto ids = age::parseIdentities(ageKey); !ids) return Fail(Errorf("invalid age-secret-key: {}", ids.error()));
  }
  st->filter = std::move(filter);
  st->dialerProxy = std::move(dialerProxy);
  st->override = std::move(override);
  st->keys.push_back(std::move(ageKey));
  return ProxiesParser([st](std::string_view bytes) { return ParseContent(*st, bytes); });
}

// ---- base ----

int64_t baseProvider::Count() const {
  std::shared_lock lk(mutex_);
  return static_cast<int64_t>(proxies_.size());
}

ProxyList baseProvider::Proxies() const {
  std::shared_lock lk(mutex_);
  return proxies_;
}

uint32_t baseProvider::Version() const {
  std::shared_lock lk(mutex_);
  return version_;
}

void baseProvider::startHealthCheck() const {
  if (healthCheck_->interval().count() == 0) return;
  async::Spawn(async::Runtime::Default().NextExecutor(),
               [](HealthCheckPtr hc) -> Task<void> { co_await hc->process(); }(healthCheck_));
}

Result<std::string> baseProvider::marshal(const text::Time& updatedAt, const SubscriptionInfo* info) const {
  value::Sequence list;
  for (auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    if (!j) return Fail(j.error());
    auto v = value::ParseJSON(*j);
    if (!v) return Fail(v.error());
    list.push_back(std::move(*v));
  }
  value::Mapping m;
  m.Set("name", name_);
  m.Set("type", "Proxy");
  m.Set("vehicleType", std::string(constant::provider::String(VehicleType())));
  m.Set("proxies", value::Value(std::move(list)));
  m.Set("testUrl", healthCheck_->url());
  m.Set("expectedStatus", healthCheck_->expectedStatus().String());
  m.Set("updatedAt", text::FormatRFC3339Nano(updatedAt));
  if (info) {
    value::Mapping s;
    s.Set("Upload", info->Upload);
    s.Set("Download", info->Download);
    s.Set("Total", info->Total);
    s.Set("Expire", info->Expire);
    m.Set("subscriptionInfo", value::Value(std::move(s)));
  }
  return value::ToJSON(value::Value(std::move(m)));
}

// ---- file and HTTP ----

ProxySetProvider::ProxySetProvider(std::string name, HealthCheckPtr hc, std::shared_ptr<SubscriptionSlot> slot)
    : baseProvider(std::move(name), std::move(hc)), slot_(std::move(slot)) {}

ProxySetProvider::~ProxySetProvider() {
  if (!closed_.load()) (void)Close();
}

VehicleType ProxySetProvider::VehicleType() const { return fetcher_->VehicleType(); }

void ProxySetProvider::setProxies(ProxyList proxies) {
  {
    std::unique_lock lk(mutex_);
    proxies_ = proxies;
    ++version_;
    healthCheck_->setProxies(std::move(proxies));
  }
  if (healthCheck_->interval().count() != 0) {
    async::Spawn(async::Runtime::Default().NextExecutor(),
                 [](HealthCheckPtr hc) -> Task<void> { co_await hc->check(); }(healthCheck_));
  }
}

Task<Result<void>> ProxySetProvider::Initial() { return DoInitial(shared_from_this()); }

Task<Result<void>> ProxySetProvider::DoInitial(std::shared_ptr<ProxySetProvider> self) {
  self->startHealthCheck();
  auto t = self->fetcher_->Initial();
  auto r = co_await std::move(t);
  if (!r) co_return Fail(r.error());
  if (auto c = Cache()) {
    std::string text = c->GetSubscriptionInfo(self->name_);
    if (!text.empty()) self->slot_->Set(NewSubscriptionInfo(text));
  }
  // Connections made through an earlier provider of this name end now.
  std::vector<statistic::TrackerPtr> stale;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    for (const auto& n : t->ProviderChains()) {
      if (n == self->name_) {
        stale.push_back(t);
        break;
      }
    }
    return true;
  });
  for (auto& t : stale) t->Close();
  co_return Result<void>{};
}

Task<Result<void>> ProxySetProvider::Update() { return DoUpdate(shared_from_this()); }

Task<Result<void>> ProxySetProvider::DoUpdate(std::shared_ptr<ProxySetProvider> self) {
  auto t = self->fetcher_->Update();
  auto r = co_await std::move(t);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  // The fetcher's time is read under its own lock, not the provider's.
  text::Time at = fetcher_->UpdatedAt();
  auto info = slot_->Get();
  return marshal(at, info.get());
}

Result<void> ProxySetProvider::Close() {
  closed_.store(true);
  healthCheck_->close();
  return fetcher_ ? fetcher_->Close() : Result<void>{};
}

namespace {

// The payload as a proxies document for the parse function.
std::string PayloadDocument(const std::vector<value::Value>& payload) {
  value::Mapping doc;
  doc.Set("proxies", value::Value(value::Sequence(payload.begin(), payload.end())));
  return value::ToYAML(value::Value(std::move(doc)));
}

}  // namespace

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                              const std::vector<value::Value>& payload,
                                                              ProxiesParser parser,
                                                              constant::provider::VehiclePtr vehicle,
                                                              HealthCheckPtr hc,
                                                              std::shared_ptr<SubscriptionSlot> slot) {
  if (!slot) slot = std::make_shared<SubscriptionSlot>(name);
  auto p = std::make_shared<ProxySetProvider>(name, hc, std::move(slot));
  if (!payload.empty()) {
    auto list = parser(PayloadDocument(payload));
    if (!list) {
      p->closed_.store(true);
      hc->close();
      return Fail(list.error());
    }
    p->proxies_ = *list;
    hc->setProxies(std::move(*list));
  }
  std::weak_ptr<ProxySetProvider> weak = p;
  p->fetcher_ = resource::Fetcher<ProxyList>::New(std::move(name), interval, std::move(vehicle), nullptr,
                                                  std::move(parser), [weak](const ProxyList& list) {
                                                    if (auto self = weak.lock()) self->setProxies(list);
                                                  });
  return p;
}

// ---- inline ----

Task<Result<void>> InlineProvider::Initial() {
  startHealthCheck();
  co_return Result<void>{};
}

Task<Result<void>> InlineProvider::Update() {
  {
    std::unique_lock lk(mutex_);
    updateAt_ = text::Time::Now();
  }
  co_return Result<void>{};
}

Result<std::string> InlineProvider::MarshalJSON() const {
  text::Time at;
  {
    std::shared_lock lk(mutex_);
    at = updateAt_;
  }
  return marshal(at, nullptr);
}

Result<void> InlineProvider::Close() {
  healthCheck_->close();
  return {};
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const std::vector<value::Value>& payload,
                                                          ProxiesParser parser, HealthCheckPtr hc) {
  auto list = parser(PayloadDocument(payload));
  if (!list) return Fail(list.error());
  hc->setProxies(*list);
  auto p = std::make_shared<InlineProvider>(std::move(name), std::move(hc));
  p->proxies_ = std::move(*list);
  p->updateAt_ = text::Time::Now();
  return p;
}

// ---- options ----

namespace {

struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static const structure::RecordInfo& Fields() {
    using S = healthCheckSchema;
    static const structure::RecordInfo info(
        "healthCheckSchema", {
                                 structure::Field<&S::Enable>("Enable", R"(provider:"enable,omitempty")"),
                                 structure::Field<&S::URL>("URL", R"(provider:"url,omitempty")"),
                                 structure::Field<&S::Interval>("Interval", R"(provider:"interval,omitempty")"),
                                 structure::Field<&S::TestTimeout>("TestTimeout", R"(provider:"timeout,omitempty")"),
                                 structure::Field<&S::Lazy>("Lazy", R"(provider:"lazy,omitempty")"),
                                 structure::Field<&S::ExpectedStatus>("ExpectedStatus",
                                                                      R"(provider:"expected-status,omitempty")"),
                             });
    return info;
  }
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<value::Value> Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  std::optional<override::OverrideSchema> Override;
  std::map<std::string, std::vector<std::string>> Header;
  static const structure::RecordInfo& Fields() {
    using S = proxyProviderSchema;
    static const structure::RecordInfo info(
        "proxyProviderSchema",
        {
            structure::Field<&S::Type>("Type", R"(provider:"type")"),
            structure::Field<&S::Path>("Path", R"(provider:"path,omitempty")"),
            structure::Field<&S::URL>("URL", R"(provider:"url,omitempty")"),
            structure::Field<&S::Proxy>("Proxy", R"(provider:"proxy,omitempty")"),
            structure::Field<&S::Interval>("Interval", R"(provider:"interval,omitempty")"),
            structure::Field<&S::Filter>("Filter", R"(provider:"filter,omitempty")"),
            structure::Field<&S::ExcludeFilter>("ExcludeFilter", R"(provider:"exclude-filter,omitempty")"),
            structure::Field<&S::ExcludeType>("ExcludeType", R"(provider:"exclude-type,omitempty")"),
            structure::Field<&S::DialerProxy>("DialerProxy", R"(provider:"dialer-proxy,omitempty")"),
            structure::Field<&S::SizeLimit>("SizeLimit", R"(provider:"size-limit,omitempty")"),
            structure::Field<&S::Payload>("Payload", R"(provider:"payload,omitempty")"),
            structure::Field<&S::AgeSecretKey>("AgeSecretKey", R"(provider:"age-secret-key,omitempty")"),
            structure::Field<&S::HealthCheck>("HealthCheck", R"(provider:"health-check,omitempty")"),
            structure::Field<&S::Override>("Override", R"(provider:"override,omitempty")"),
            structure::Field<&S::Header>("Header", R"(provider:"header,omitempty")"),
        });
    return info;
  }
};

Result<std::string> SafePath(const std::string& given) {
  auto& rec = path::Path();
  std::string p = rec.Resolve(given);
  if (!rec.IsSafePath(p)) return Fail(rec.ErrNotSafePath(p));
  return p;
}

}  // namespace

const Error& ErrUnsupportVehicleType() {
  static const Error e("unsupport vehicle type");
  return e;
}

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(std::string name, const value::Mapping& mapping,
                                                                constant::TunnelPtr tunnel) {
  static const structure::DecoderOption opt{"provider", true, nullptr};
  proxyProviderSchema schema;
  structure::Decoder d(opt);
  if (auto r = d.Decode(mapping, &schema); !r) return Fail(r.error());

  auto ranges = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!ranges) return Fail(ranges.error());
  uint32_t hcInterval = 0;
  if (schema.HealthCheck.Enable) {
    hcInterval = schema.HealthCheck.Interval > 0 ? static_cast<uint32_t>(schema.HealthCheck.Interval) : 300;
  }
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, static_cast<uint32_t>(std::max(0, schema.HealthCheck.TestTimeout)),
                           hcInterval, schema.HealthCheck.Lazy, std::move(*ranges));

  auto parser = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override, schema.AgeSecretKey);
  if (!parser) return Fail(parser.error());

  auto interval = std::chrono::seconds(std::max(0, schema.Interval));
  if (schema.Type == "file" || schema.Type == "http") {
    constant::provider::VehiclePtr vehicle;
    std::shared_ptr<SubscriptionSlot> slot = std::make_shared<SubscriptionSlot>(name);
    if (schema.Type == "file") {
      auto p = SafePath(schema.Path);
      if (!p) return Fail(p.error());
      vehicle = std::make_shared<resource::FileVehicle>(*p);
    } else {
      std::string local;
      if (!schema.Path.empty()) {
        auto p = SafePath(schema.Path);
        if (!p) return Fail(p.error());
        local = *p;
      } else {
        local = path::Path().GetPathByHash("proxies", schema.URL);
      }
      std::weak_ptr<SubscriptionSlot> weak = slot;
      vehicle = std::make_shared<resource::HTTPVehicle>(
          schema.URL, local, schema.Proxy, schema.Header, std::chrono::seconds(20), schema.SizeLimit,
          [weak](const http::Response& r) {
            if (auto s = weak.lock()) s->OnResponseHeader(r.Get("subscription-userinfo"));
          });
    }
    auto p = NewProxySetProvider(name, interval, schema.Payload, std::move(*parser), std::move(vehicle), hc, slot);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  if (schema.Type == "inline") {
    auto p = NewInlineProvider(name, schema.Payload, std::move(*parser), hc);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  return Fail(Errorf("{}: {}", ErrUnsupportVehicleType(), schema.Type));
}

}  // namespace zarvo::provider
