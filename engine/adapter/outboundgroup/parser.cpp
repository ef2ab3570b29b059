#include "engine/adapter/outboundgroup/parser.h"

#include <fmt/format.h>

#include <cctype>

#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/common/regex/regex.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/json.h"
#include "engine/log/log.h"

namespace zarvo::outboundgroup {

using constant::provider::ProxyProviderPtr;
using constant::provider::VehicleType;

const Error& ErrFormat() {
  static const Error e("format error");
  return e;
}
const Error& ErrMissProxy() {
  static const Error e("`use` or `proxies` missing");
  return e;
}
const Error& ErrDuplicateProvider() {
  static const Error e("duplicate provider name");
  return e;
}
const Error& ErrUnsupportedType() {
  static const Error e("unsupported type");
  return e;
}

namespace {

const structure::DecoderOption& GroupDecoderOption() {
  static const structure::DecoderOption opt{"group", true, nullptr};
  return opt;
}

struct SelectorOption {
  std::string DefaultSelected;
  static const structure::RecordInfo& Fields() {
    using S = SelectorOption;
    static const structure::RecordInfo info(
        "SelectorOption", {structure::Field<&S::DefaultSelected>("DefaultSelected",
                                                                 R"(group:"default-selected,omitempty")")});
    return info;
  }
};

struct URLTestOption {
  uint16_t Tolerance = 0;
  static const structure::RecordInfo& Fields() {
    using S = URLTestOption;
    static const structure::RecordInfo info(
        "URLTestOption", {structure::Field<&S::Tolerance>("Tolerance", R"(group:"tolerance,omitempty")")});
    return info;
  }
};

struct LoadBalanceOption {
  std::string Strategy;
  std::string HashKey;
  static const structure::RecordInfo& Fields() {
    using S = LoadBalanceOption;
    static const structure::RecordInfo info(
        "LoadBalanceOption", {
                                 structure::Field<&S::Strategy>("Strategy", R"(group:"strategy,omitempty")"),
                                 structure::Field<&S::HashKey>("HashKey", R"(group:"hash-key,omitempty")"),
                             });
    return info;
  }
};

std::vector<std::string> SplitPatterns(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find('`', start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Every pattern of a filter text compiled; an error names the pattern.
Result<std::vector<regex::Regexp>> CompilePatterns(std::string_view key, const std::string& text) {
  std::vector<regex::Regexp> out;
  if (text.empty()) return out;
  for (const auto& p : SplitPatterns(text)) {
    auto re = regex::Regexp::Compile(p, {.on_bound = log::LineSink(log::LogLevel::Debug)});
    if (!re) return Fail(Errorf("invalid {} pattern \"{}\": {}", key, p, re.error()));
    out.push_back(std::move(*re));
  }
  return out;
}

template <class Opt>
Result<Opt> DecodeKind(const value::Mapping& config) {
  Opt opt{};
  structure::Decoder d(GroupDecoderOption());
  if (auto r = d.Decode(config, &opt); !r) return Fail(r.error());
  return opt;
}

}  // namespace

Result<std::vector<constant::ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& list) {
  std::vector<constant::ProxyPtr> out;
  out.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Error(fmt::format("'{}' not found", name)));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderMap& mapping, const std::vector<std::string>& list) {
  std::vector<ProxyProviderPtr> out;
  out.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Error(fmt::format("'{}' not found", name)));
    if (it->second->VehicleType() == VehicleType::Compatible)
      return Fail(Error(fmt::format("proxy group {} can't contains in `use`", name)));
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expectedStatus, const std::string& filter,
                           uint32_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expectedStatus, filter, interval);
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const value::Mapping& config, const ProxyMap& proxyMap,
                                                  ProviderMap& providersMap, const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders) {
  // 1. The common options; the decoder's complaint is not passed on.
  GroupCommonOption opt;
  {
    structure::Decoder d(GroupDecoderOption());
    if (auto r = d.Decode(config, &opt); !r || opt.Name.empty() || opt.Type.empty()) return Fail(ErrFormat());
  }
  const std::string groupName = opt.Name;

  // 2. Keys that no longer act on groups.
  if (config.Contains("routing-mark"))
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 groupName);
  if (config.Contains("interface-name"))
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead",
        groupName);
  if (config.Contains("dialer-proxy"))
    log::Errorln(
        "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
        groupName);

  // 3. The proxy an empty group stands in for: a plain proxy, never a group.
  if (opt.EmptyFallback.empty()) opt.EmptyFallback = "COMPATIBLE";
  constant::ProxyPtr emptyFallback;
  if (auto it = proxyMap.find(opt.EmptyFallback); it != proxyMap.end()) {
    auto a = it->second->Adapter();
    if (!dynamic_cast<ProxyGroup*>(a.get())) emptyFallback = it->second;
  }
  if (!emptyFallback)
    return Fail(Error(fmt::format("{}: empty fallback proxy '{}' not found", groupName, opt.EmptyFallback)));

  // 4.-6. include-all.
  if (opt.IncludeAll) {
    opt.IncludeAllProxies = true;
    opt.IncludeAllProviders = true;
  }
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    if (opt.Filter.empty()) {
      opt.Proxies.insert(opt.Proxies.end(), allProxies.begin(), allProxies.end());
    } else {
      auto regs = CompilePatterns("filter", opt.Filter);
      if (!regs) return Fail(Errorf("{}: {}", groupName, regs.error()));
      for (const auto& name : allProxies) {
        for (const auto& re : *regs) {
          if (re.MatchString(name)) {
            opt.Proxies.push_back(name);
            break;
          }
        }
      }
    }
  }

  // 7.
  if (opt.Proxies.empty() && opt.Use.empty() && !opt.IncludeAllProxies)
    return Fail(Errorf("{}: {}", groupName, ErrMissProxy()));

  // 8.
  auto status = utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!status) return Fail(Errorf("{}: {}", groupName, status.error()));
  {
    std::string_view s = opt.ExpectedStatus;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    opt.ExpectedStatus = s.empty() ? "*" : std::string(s);
  }

  std::vector<ProxyProviderPtr> providers;
  // 9. Providers named in `use`.
  if (!opt.Use.empty()) {
    auto ps = getProviders(providersMap, opt.Use);
    if (!ps) return Fail(Errorf("{}: {}", groupName, ps.error()));
    if (!opt.URL.empty()) {
      addTestUrlToProviders(*ps, opt.URL, *status, opt.Filter, static_cast<uint32_t>(std::max(0, opt.Interval)));
    } else {
      for (const auto& p : *ps) {
        if (std::string u = p->HealthCheckURL(); !u.empty()) {
          opt.URL = std::move(u);
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = DefaultTestURL();
    }
    providers = std::move(*ps);
  }

  // 10. The literal list becomes the group's own provider, first in line.
  if (!opt.Proxies.empty()) {
    auto ps = getProxies(proxyMap, opt.Proxies);
    if (!ps) return Fail(Errorf("{}: {}", groupName, ps.error()));
    if (providersMap.contains(groupName)) return Fail(Errorf("{}: {}", groupName, ErrDuplicateProvider()));
    if (opt.URL.empty()) opt.URL = DefaultTestURL();
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    auto hc = provider::NewHealthCheck(*ps, opt.URL, static_cast<uint32_t>(std::max(0, opt.TestTimeout)),
                                       static_cast<uint32_t>(std::max(0, opt.Interval)), opt.Lazy, *status);
    auto pd = provider::NewCompatibleProvider(groupName, std::move(*ps), hc);
    if (!pd) return Fail(Errorf("{}: {}", groupName, pd.error()));
    providers.insert(providers.begin(), *pd);
    providersMap[groupName] = *pd;
  }

  // A filter that does not compile fails the entry, naming the pattern.
  if (auto r = CompilePatterns("filter", opt.Filter); !r) return Fail(Errorf("{}: {}", groupName, r.error()));
  if (auto r = CompilePatterns("exclude-filter", opt.ExcludeFilter); !r)
    return Fail(Errorf("{}: {}", groupName, r.error()));

  // 11. The kind.
  if (opt.Type == "select") {
    auto k = DecodeKind<SelectorOption>(config);
    if (!k) return Fail(k.error());
    auto g = NewSelector(k->DefaultSelected, emptyFallback, std::move(providers), opt);
    if (!g) return Fail(g.error());
    return constant::ProxyAdapterPtr(std::move(*g));
  }
  if (opt.Type == "fallback") {
    auto g = NewFallback(emptyFallback, std::move(providers), opt);
    if (!g) return Fail(g.error());
    return constant::ProxyAdapterPtr(std::move(*g));
  }
  if (opt.Type == "url-test") {
    auto k = DecodeKind<URLTestOption>(config);
    if (!k) return Fail(k.error());
    auto g = NewURLTest(k->Tolerance, emptyFallback, std::move(providers), opt);
    if (!g) return Fail(g.error());
    return constant::ProxyAdapterPtr(std::move(*g));
  }
  if (opt.Type == "load-balance") {
    auto k = DecodeKind<LoadBalanceOption>(config);
    if (!k) return Fail(k.error());
    auto g = NewLoadBalance(k->Strategy, k->HashKey, emptyFallback, std::move(providers), opt);
    if (!g) return Fail(g.error());
    return constant::ProxyAdapterPtr(std::move(*g));
  }
  if (opt.Type == "relay")
    return Fail(Errorf("{}: The group [{}] with relay type was removed, please using dialer-proxy instead",
                       ErrUnsupportedType(), groupName));
  return Fail(Errorf("{}: {}", ErrUnsupportedType(), opt.Type));
}

}  // namespace zarvo::outboundgroup
