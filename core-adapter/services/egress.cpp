#include "core-adapter/services/egress.h"

#include <charconv>
#include <cstdio>
#include <functional>

#include "core-adapter/logs/logging.h"
#include "core-adapter/services/answer_json.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/constant/types.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::services {

namespace {

constexpr std::string_view kFallbackPrefix = "当前 IP：";

void field(std::string& out, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  out += '"';
  out += key;
  out += "\":";
  value::AppendQuoteJSON(out, v);
  out += ',';
}

bool twoLetters(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<netip::Addr> publicAddr(std::string_view text) {
  auto a = netip::ParseAddr(text);
  if (!a || !a->Zone().empty()) return std::nullopt;
  netip::Addr u = a->Unmap();
  if (!u.IsGlobalUnicast() || u.IsPrivate()) return std::nullopt;
  return u;
}

// A text member of a decoded struct: absent or null is "", another kind
// fails the decoding.
bool textMember(const AnswerValue& obj, std::string_view key, std::string& out) {
  const AnswerValue* v = obj.Field(key);
  if (!v || v->kind == AnswerValue::Kind::Null) return true;
  if (!v->IsString()) return false;
  out = v->text;
  return true;
}

// A JSON number that an int64 field takes: an integer in range.
std::optional<int64_t> integerText(const AnswerValue& v) {
  if (v.kind != AnswerValue::Kind::Number || v.text.find_first_of(".eE") != std::string::npos)
    return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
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

Result<EchoAnswer> parseEgressResponse(std::string_view body) {
  const std::string_view trimmed = text::TrimSpace(body);
  std::string candidate, country;
  if (netip::ParseAddr(trimmed)) {
    candidate = std::string(trimmed);
  } else {
    if (auto doc = parseAnswer(body); doc && doc->IsObject()) {
      const AnswerValue* ip = doc->Field("ip");
      if (ip && ip->IsString()) candidate = ip->text;
    }
    if (candidate.empty() && trimmed.starts_with(kFallbackPrefix)) {
      auto words = text::Fields(trimmed.substr(kFallbackPrefix.size()));
      if (!words.empty()) candidate = std::string(words[0]);
    }
    if (candidate.empty()) {
      std::string_view rest = trimmed;
      while (true) {
        const size_t nl = rest.find('\n');
        std::string_view line = text::TrimSpace(rest.substr(0, nl));
        if (const size_t eq = line.find('='); eq != std::string_view::npos) {
          std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);
          if (key == "ip") candidate = std::string(v);
          if (key == "loc") country = upper(v);
        }
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
      }
    }
  }
  auto addr = publicAddr(text::TrimSpace(candidate));
  if (!addr) return Fail(Error("出口查询没有返回有效公网 IP"));
  return EchoAnswer{addr->ToString(), twoLetters(country) ? country : std::string()};
}

Result<EgressResult> parseEgressMetadata(std::string_view body, std::string_view expectedIP) {
  auto doc = parseAnswer(body);
  const Error invalid("出口信息响应无效");
  if (!doc || !doc->IsObject()) return Fail(invalid);
  std::string ip, org, isp, country, code, state, city;
  const AnswerValue* ispObj = doc->Field("isp");
  const AnswerValue* loc = doc->Field("location");
  auto objectOrNull = [](const AnswerValue* v) {
    return !v || v->kind == AnswerValue::Kind::Null || v->IsObject();
  };
  if (!textMember(*doc, "ip", ip) || !objectOrNull(ispObj) || !objectOrNull(loc)) return Fail(invalid);
  if (ispObj && (!textMember(*ispObj, "org", org) || !textMember(*ispObj, "isp", isp))) return Fail(invalid);
  if (loc && (!textMember(*loc, "country", country) || !textMember(*loc, "country_code", code) ||
              !textMember(*loc, "state", state) || !textMember(*loc, "city", city)))
    return Fail(invalid);
  auto got = publicAddr(ip);
  auto want = netip::ParseAddr(expectedIP);
  if (!got || !want || want->Unmap() != *got) return Fail(Error("出口信息与本次IP不一致"));

  EgressResult r;
  r.Organization = cleanText(org, 200);
  if (r.Organization.empty()) r.Organization = cleanText(isp, 200);
  r.Country = cleanText(country, 100);
  r.Region = cleanText(state, 100);
  r.City = cleanText(city, 100);
  if (std::string cc = upper(code); twoLetters(cc)) r.CountryCode = std::move(cc);
  r.IP = std::string(expectedIP);
  r.MetadataSource = "ipquery";

  // "risk" counts only when it decodes as {risk_score int, is_datacenter
  // bool, is_mobile bool}, each optional.
  if (const AnswerValue* risk = doc->Field("risk");
      risk && (risk->IsObject() || risk->kind == AnswerValue::Kind::Null)) {
    auto present = [](const AnswerValue* v) { return v && v->kind != AnswerValue::Kind::Null; };
    const AnswerValue* score = risk->Field("risk_score");
    const AnswerValue* dc = risk->Field("is_datacenter");
    const AnswerValue* mobile = risk->Field("is_mobile");
    std::optional<int64_t> n;
    bool fits = true;
    if (present(score)) {
      n = integerText(*score);
      fits = n.has_value();
    }
    if (present(dc) && dc->kind != AnswerValue::Kind::Bool) fits = false;
    if (present(mobile) && mobile->kind != AnswerValue::Kind::Bool) fits = false;
    if (fits) {
      if (n && *n >= 0 && *n <= 100) r.RiskScore = *n;
      if (present(dc) && dc->boolean)
        r.IPType = "hosting";
      else if (present(mobile) && mobile->boolean)
        r.IPType = "mobile";
      else if (present(dc) && present(mobile))
        r.IPType = "other";
    }
  }
  if (auto q = parseIPQuality("ipQuery", expectedIP, body)) r.Quality = std::move(*q);
  return r;
}

void copyEgressMetadata(EgressResult& target, const EgressResult& source) {
  target.Organization = source.Organization;
  target.IPType = source.IPType;
  target.RiskScore = source.RiskScore;
  target.MetadataSource = source.MetadataSource;
  target.Quality.reset();
  if (source.Quality) {
    AnswerValue ip;
    ip.kind = AnswerValue::Kind::String;
    ip.text = source.Quality->IP;
    if (qualityIPMatches(&ip, target.IP)) target.Quality = source.Quality;
  }
  if (target.CountryCode.empty() || target.CountryCode == source.CountryCode) {
    if (!source.CountryCode.empty()) target.CountryCode = source.CountryCode;
    target.Country = source.Country;
    target.Region = source.Region;
    target.City = source.City;
  }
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

std::string egressProxyDependenciesJSON(const runtime::ProxyMembers& all, const std::string& group) {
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
