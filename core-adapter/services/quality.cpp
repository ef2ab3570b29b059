#include "core-adapter/services/quality.h"

#include <array>

#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::services {

namespace {

const AnswerValue* at(const AnswerValue* v, std::initializer_list<std::string_view> path) {
  return v ? v->Path(path) : nullptr;
}
bool flag(const AnswerValue* v) { return v && v->IsTrue(); }
std::string qtext(const AnswerValue* v) {
  return v && v->IsString() ? cleanText(v->text, 200) : std::string();
}

// A source's own type text as one of the four types.
std::string typeWord(const AnswerValue* v) {
  if (!v || !v->IsString()) return "";
  const std::string& t = v->text;
  if (t == "isp" || t == "residential") return "residential";
  if (t == "business" || t == "education" || t == "government" || t == "banking") return "business";
  if (t == "hosting") return "hosting";
  if (t == "mobile") return "mobile";
  return "";
}

std::string firstOf(std::string a, std::string b) { return a.empty() ? b : a; }

bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

void appendIPQualityJSON(std::string& out, const IPQuality& q) {
  out += "{\"ip\":";
  value::AppendQuoteJSON(out, q.IP);
  out += ",\"source\":";
  value::AppendQuoteJSON(out, q.Source);
  if (!q.Type.empty()) {
    out += ",\"type\":";
    value::AppendQuoteJSON(out, q.Type);
  }
  out += ",\"level\":";
  value::AppendQuoteJSON(out, q.Level);
  if (!q.Organization.empty()) {
    out += ",\"organization\":";
    value::AppendQuoteJSON(out, q.Organization);
  }
  if (q.ASN) out += ",\"asn\":" + std::to_string(q.ASN);
  auto b = [](bool v) { return v ? "true" : "false"; };
  out += std::string(",\"isProxy\":") + b(q.IsProxy) + ",\"isVpn\":" + b(q.IsVPN) +
         ",\"isTor\":" + b(q.IsTor) + ",\"isAbuser\":" + b(q.IsAbuser) + "}";
}

bool qualityIPMatches(const AnswerValue* v, std::string_view ip) {
  if (!v || !v->IsString()) return false;
  auto a = netip::ParseAddr(v->text);
  auto b = netip::ParseAddr(ip);
  if (!a || !b || !a->Zone().empty() || !b->Zone().empty()) return false;
  const netip::Addr x = a->Unmap();
  return x == b->Unmap() && x.IsGlobalUnicast() && !x.IsPrivate();
}

std::string cleanText(std::string_view s, size_t limit) {
  if (!text::ValidUTF8(s)) return "";
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (controlRune(d.rune)) return "";
    i += static_cast<size_t>(d.size);
  }
  std::string_view t = text::TrimSpace(s);
  size_t i = 0, runes = 0;
  while (i < t.size() && runes < limit) {
    i += static_cast<size_t>(text::DecodeRune(t.substr(i)).size);
    ++runes;
  }
  return std::string(t.substr(0, i));
}

uint32_t qualityASN(const AnswerValue* v) {
  if (!v) return 0;
  std::string_view digits;
  if (v->kind == AnswerValue::Kind::Number) {
    digits = v->text;
    for (char c : digits)
      if (c < '0' || c > '9') return 0;
  } else if (v->IsString()) {
    const std::string& t = v->text;
    const size_t start = t.find_first_of("0123456789");
    if (start == std::string::npos) return 0;
    size_t end = start;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    digits = std::string_view(t).substr(start, end - start);
  } else {
    return 0;
  }
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(n);
}

Result<IPQuality> parseIPQuality(std::string_view source, std::string_view ip, std::string_view body) {
  auto doc = parseAnswer(body);
  if (!doc || !doc->IsObject()) return Fail(Error("failed"));
  const AnswerValue* d = &*doc;
  IPQuality q;
  q.IP = std::string(ip);
  q.Source = std::string(source);
  if (source != "proxyCheck" && !qualityIPMatches(d->Find(source == "ipApiCom" ? "query" : "ip"), ip))
    return Fail(Error("ip_mismatch"));
  if (source == "identMe") {
    q.Type = typeWord(d->Find("type"));
    q.Organization = qtext(d->Find("aso"));
    q.ASN = qualityASN(d->Find("asn"));
  } else if (source == "ipApiCom") {
    const AnswerValue* status = d->Find("status");
    if (!status || !status->IsString() || status->text != "success") return Fail(Error("failed"));
    q.Type = flag(d->Find("hosting")) ? "hosting" : flag(d->Find("mobile")) ? "mobile" : "";
    q.Organization = firstOf(qtext(d->Find("org")), qtext(d->Find("isp")));
    q.ASN = qualityASN(d->Find("as"));
    q.IsProxy = flag(d->Find("proxy"));
  } else if (source == "ipQuery") {
    q.Type = flag(at(d, {"risk", "is_datacenter"})) ? "hosting"
             : flag(at(d, {"risk", "is_mobile"}))   ? "mobile"
                                                    : "";
    q.Organization = firstOf(qtext(at(d, {"isp", "org"})), qtext(at(d, {"isp", "isp"})));
    q.ASN = qualityASN(at(d, {"isp", "asn"}));
    q.IsProxy = flag(at(d, {"risk", "is_proxy"}));
    q.IsVPN = flag(at(d, {"risk", "is_vpn"}));
    q.IsTor = flag(at(d, {"risk", "is_tor"}));
    q.IsAbuser = flag(at(d, {"risk", "is_abuser"}));
  } else if (source == "ipLocate") {
    q.Type = firstOf(typeWord(at(d, {"company", "type"})), typeWord(at(d, {"asn", "type"})));
    if (flag(at(d, {"privacy", "is_hosting"}))) q.Type = "hosting";
    q.Organization = firstOf(qtext(at(d, {"company", "name"})), qtext(at(d, {"asn", "name"})));
    q.ASN = qualityASN(at(d, {"asn", "asn"}));
    q.IsProxy = flag(at(d, {"privacy", "is_proxy"}));
    q.IsVPN = flag(at(d, {"privacy", "is_vpn"}));
    q.IsTor = flag(at(d, {"privacy", "is_tor"}));
    q.IsAbuser = flag(at(d, {"privacy", "is_abuser"}));
  } else if (source == "ipApiIs") {
    q.Type = firstOf(typeWord(at(d, {"company", "type"})), typeWord(at(d, {"asn", "type"})));
    if (flag(d->Find("is_datacenter")))
      q.Type = "hosting";
    else if (flag(d->Find("is_mobile")))
      q.Type = "mobile";
    q.Organization = firstOf(qtext(at(d, {"company", "name"})), qtext(at(d, {"asn", "org"})));
    q.ASN = qualityASN(at(d, {"asn", "asn"}));
    q.IsProxy = flag(d->Find("is_proxy"));
    q.IsVPN = flag(d->Find("is_vpn"));
    q.IsTor = flag(d->Find("is_tor"));
    q.IsAbuser = flag(d->Find("is_abuser"));
  } else if (source == "proxyCheck") {
    const AnswerValue* status = d->Find("status");
    const std::string st = status && status->IsString() ? status->text : "";
    if (st == "denied") return Fail(Error("rate_limited"));
    if (st != "ok" && st != "warning") return Fail(Error("failed"));
    const AnswerValue* entry = d->Find(ip);
    if (!entry) return Fail(Error("ip_mismatch"));
    const AnswerValue* netType = at(entry, {"network", "type"});
    const std::string nt = netType && netType->IsString() ? netType->text : "";
    if (flag(at(entry, {"detections", "hosting"})) || nt == "Hosting")
      q.Type = "hosting";
    else if (nt == "Wireless")
      q.Type = "mobile";
    else if (nt == "Residential")
      q.Type = "residential";
    else if (nt == "Business")
      q.Type = "business";
    q.Organization = qtext(at(entry, {"network", "organisation"}));
    q.ASN = qualityASN(at(entry, {"network", "asn"}));
    q.IsProxy = flag(at(entry, {"detections", "proxy"}));
    q.IsVPN = flag(at(entry, {"detections", "vpn"}));
    q.IsTor = flag(at(entry, {"detections", "tor"}));
  } else {
    return Fail(Error("failed"));
  }
  if (q.IsTor || q.IsAbuser)
    q.Level = "risky";
  else if (q.Type == "hosting")
    q.Level = "normal";
  else if (!q.Type.empty())
    q.Level = "good";
  else
    return Fail(Error("no_type"));
  return q;
}

}  // namespace zarvo::coreadapter::services
