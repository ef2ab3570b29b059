// The readers of the echo's and the metadata service's answers, and the
// merge of metadata into a result (no network, no engine state: the fuzz
// target builds these alone).
#include <charconv>

#include "core-adapter/services/answer_json.h"
#include "core-adapter/services/egress.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::services {

namespace {

constexpr std::string_view kFallbackPrefix = "当前 IP：";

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

}  // namespace zarvo::coreadapter::services
