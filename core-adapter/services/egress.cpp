#include "core-adapter/services/egress.h"

#include <cstdio>
#include <functional>

#include "core-adapter/logs/logging.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/value/json.h"
#include "engine/constant/types.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::services {

namespace {

void field(std::string& out, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  out += '"';
  out += key;
  out += "\":";
  value::AppendQuoteJSON(out, v);
  out += ',';
}

}  // namespace

std::string reportTime(const text::Time& t) { return t.UTC().Format(text::kRFC3339Nano); }

std::string egressResultJSON(const EgressResult& r) {
  std::string out = "{";
  if (r.Quality) {
    out += "\"quality\":";
    appendIPQualityJSON(out, *r.Quality);
    out += ',';
  }
  field(out, "organization", r.Organization);
  field(out, "ipType", r.IPType);
  if (r.RiskScore) out += "\"riskScore\":" + std::to_string(*r.RiskScore) + ",";
  field(out, "metadataSource", r.MetadataSource);
  field(out, "country", r.Country);
  field(out, "countryCode", r.CountryCode);
  field(out, "region", r.Region);
  field(out, "city", r.City);
  if (!r.Chain.empty()) {
    out += "\"chain\":[";
    for (size_t i = 0; i < r.Chain.size(); ++i) {
      if (i) out += ',';
      value::AppendQuoteJSON(out, r.Chain[i]);
    }
    out += "],";
  }
  out += "\"status\":";
  value::AppendQuoteJSON(out, r.Status);
  out += ',';
  field(out, "ip", r.IP);
  field(out, "group", r.Group);
  out += "\"mode\":";
  value::AppendQuoteJSON(out, r.Mode);
  out += ",\"kind\":";
  value::AppendQuoteJSON(out, r.Kind);
  out += ',';
  field(out, "checkedAt", r.CheckedAt);
  field(out, "expiresAt", r.ExpiresAt);
  field(out, "error", r.Error);
  out += r.Cached ? "\"cached\":true}" : "\"cached\":false}";
  return out;
}

void finishEgressResult(const Error* err, EgressResult& r, const text::Time& now) {
  r.CheckedAt = reportTime(now);
  r.ExpiresAt = reportTime(now.Add(std::chrono::seconds(60)));
  r.Cached = false;
  if (err) {
    r.Status = "error";
    r.Error = egressErrorMessage(*err);
    r.IP.clear();
  } else {
    r.Status = "ok";
    r.Error.clear();
  }
}

std::string egressErrorMessage(const Error& err) {
  if (const auto* cert = As<ssl::CertificateError>(err)) {
    switch (cert->kind) {
      case ssl::CertificateError::Kind::Hostname:
        return "出口检测收到与目标域名不匹配的 TLS 证书，请检查当前网络或节点后重试。";
      case ssl::CertificateError::Kind::UnknownAuthority:
        return "出口检测收到不受信任的 TLS 证书，请检查当前网络或节点后重试。";
      case ssl::CertificateError::Kind::Invalid:
        return "出口检测的 TLS 证书未通过验证，请检查系统时间和当前网络后重试。";
    }
  }
  return logs::redactLog(err.Text());
}

std::string egressProxyDependenciesJSON(const ProxyTable& all, const std::string& group) {
  value::Mapping deps;
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    if (deps.Contains(name)) return;
    auto it = all.find(name);
    if (it == all.end() || !it->second) {
      deps.Set(value::Value(name), value::Value());
      return;
    }
    const constant::ProxyPtr& proxy = it->second;
    value::Mapping d;
    d.Set(value::Value("address"), value::Value(proxy->Addr()));
    d.Set(value::Value("type"), value::Value(std::string(constant::String(proxy->Type()))));
    char instance[2 + 2 * sizeof(void*) + 1];
    std::snprintf(instance, sizeof instance, "0x%jx",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(proxy.get())));
    d.Set(value::Value("instance"), value::Value(std::string(instance)));
    std::vector<std::string> next;
    auto adapter = proxy->Adapter();
    const auto* g = dynamic_cast<const outboundgroup::ProxyGroup*>(adapter.get());
    const std::string now = g ? g->Now() : std::string();
    if (!now.empty()) {
      d.Set(value::Value("now"), value::Value(now));
      next.push_back(now);
    } else {
      using constant::AdapterType;
      const AdapterType t = proxy->Type();
      if (t == AdapterType::Relay || t == AdapterType::Selector || t == AdapterType::Fallback ||
          t == AdapterType::URLTest || t == AdapterType::LoadBalance) {
        if (auto j = proxy->MarshalJSON()) {
          if (auto doc = value::ParseJSON(*j); doc && doc->IsMapping()) {
            if (const value::Value* list = doc->Find("all"); list && list->IsSequence()) {
              value::Sequence names;
              bool texts = true;
              for (const value::Value& m : list->AsSequence()) {
                if (!m.IsString()) texts = false;
                names.push_back(m);
              }
              if (texts) {
                d.Set(value::Value("all"), value::Value(names));
                for (const value::Value& m : names) next.push_back(m.AsString());
              }
            }
          }
        }
      }
    }
    const std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (!dialer.empty()) {
      d.Set(value::Value("dialer"), value::Value(dialer));
      next.push_back(dialer);
    }
    // Entered before its members are visited, so that a cycle ends here.
    deps.Set(value::Value(name), value::Value(d));
    for (const std::string& n : next) visit(n);
  };
  visit(group);
  value::JSONWriteOptions opts;
  opts.sort_keys = true;
  auto text = value::ToJSON(value::Value(deps), opts);
  return text ? *text : "{}";
}

std::string selectionsJSON(const std::map<std::string, std::string>& selections) {
  std::string out = "{";
  for (const auto& [group, member] : selections) {
    if (out.size() > 1) out += ',';
    value::AppendQuoteJSON(out, group);
    out += ':';
    value::AppendQuoteJSON(out, member);
  }
  out += '}';
  return out;
}

std::string egressRouteKey(uint64_t generation, std::string_view revision, std::string_view mode,
                           std::string_view group, std::string_view json) {
  std::string out = std::to_string(generation);
  for (std::string_view part : {revision, mode, group, json}) {
    out += '/';
    out += part;
  }
  return out;
}

}  // namespace zarvo::coreadapter::services
