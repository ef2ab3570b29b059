#include "core-adapter/settings/overrides.h"

#include <algorithm>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/internal.h"
#include "core-adapter/settings/settings.h"
#include "core-adapter/settings/settings_values.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::settings {

namespace {

using T = StrictField::Type;

bool hasBadByte(std::string_view s, std::string_view bad) { return s.find_first_of(bad) != std::string_view::npos; }
constexpr std::string_view kCRLFNUL("\r\n\0", 3);

bool fieldFits(T type, const value::Value& v) {
  if (v.IsNull()) return true;
  switch (type) {
    case T::kBool:
      return v.IsBool();
    case T::kText:
      return v.IsString();
    case T::kInt:
      return wholeNumber(v, INT64_MIN / 2, INT64_MAX / 2).has_value();
    case T::kTextList:
      if (!v.IsSequence()) return false;
      for (const auto& e : v.AsSequence())
        if (!e.IsString() && !e.IsNull()) return false;
      return true;
    case T::kAny:
      return true;
  }
  return false;
}

const std::vector<StrictField>& ntpRecord() {
  static const std::vector<StrictField> r = {{T::kBool, "enable"},   {T::kText, "server"},
                                             {T::kInt, "port"},      {T::kInt, "interval"},
                                             {T::kText, "dialer-proxy"}, {T::kBool, "write-to-system"}};
  return r;
}
const std::vector<StrictField>& geoxRecord() {
  static const std::vector<StrictField> r = {
      {T::kText, "geoip"}, {T::kText, "mmdb"}, {T::kText, "asn"}, {T::kText, "geosite"}};
  return r;
}
const std::vector<StrictField>& experimentalRecord() {
  static const std::vector<StrictField> r = {{T::kTextList, "fingerprints"},
                                             {T::kBool, "quic-go-disable-gso"},
                                             {T::kBool, "quic-go-disable-ecn"},
                                             {T::kBool, "dialer-ip4p-convert"}};
  return r;
}
const std::vector<StrictField>& snifferRecord() {
  static const std::vector<StrictField> r = {
      {T::kBool, "enable"},         {T::kBool, "override-destination"}, {T::kTextList, "sniffing"},
      {T::kTextList, "force-domain"}, {T::kTextList, "skip-src-address"}, {T::kTextList, "skip-dst-address"},
      {T::kTextList, "skip-domain"},  {T::kTextList, "port-whitelist"},   {T::kBool, "force-dns-mapping"},
      {T::kBool, "parse-pure-ip"},    {T::kAny, "sniff"}};
  return r;
}
const std::vector<StrictField>& sniffEntryRecord() {
  static const std::vector<StrictField> r = {{T::kTextList, "ports"}, {T::kBool, "override-destination"}};
  return r;
}

std::vector<std::string> texts(const value::Value& list) {
  std::vector<std::string> out;
  if (list.IsSequence())
    for (const auto& e : list.AsSequence()) out.push_back(e.IsString() ? e.AsString() : std::string());
  return out;
}

bool validHostName(std::string_view s) {
  return !s.empty() && s.size() <= 253 && !hasBadByte(s, std::string_view(" \r\n\0/:", 7));
}

bool boundedTextList(const value::Value& v, bool (*each)(std::string_view)) {
  if (!v.IsSequence() || v.AsSequence().size() > 4096) return false;
  for (const auto& e : v.AsSequence()) {
    if (!e.IsString() || e.AsString().empty() || e.AsString().size() > 4096) return false;
    if (!each(e.AsString())) return false;
  }
  return true;
}

bool validAuthentication(std::string_view s) {
  return s.find(':') != std::string_view::npos && !hasBadByte(s, kCRLFNUL);
}
bool validPrefixText(std::string_view s) { return netip::ParsePrefix(s).has_value(); }

bool validNTP(const value::Value& v) {
  if (!strictOverride(v, ntpRecord())) return false;
  const value::Value& enable = v["enable"];
  const value::Value& wts = v["write-to-system"];
  if (wts.IsBool() && wts.AsBool()) return false;
  int64_t port = v["port"].IsNull() ? 0 : *wholeNumber(v["port"], INT64_MIN / 2, INT64_MAX / 2);
  int64_t interval = v["interval"].IsNull() ? 0 : *wholeNumber(v["interval"], INT64_MIN / 2, INT64_MAX / 2);
  if (port < 0 || port > 65535 || interval < 0 || interval > 10080) return false;
  if (enable.IsBool() && enable.AsBool()) {
    const value::Value& server = v["server"];
    std::string s = server.IsString() ? server.AsString() : std::string();
    if (s.empty() || hasBadByte(s, std::string_view("/\r\n\0", 4))) return false;
    if (port < 1 || interval < 1) return false;
  }
  return true;
}

bool validGeoxURL(const value::Value& v) {
  if (!strictOverride(v, geoxRecord())) return false;
  for (const auto& e : v.AsMapping()) {
    if (!e.value.IsString() || e.value.AsString().empty()) continue;
    if (!validateTestURL(e.value.AsString())) return false;
  }
  return true;
}

bool validValue(std::string_view key, const value::Value& v) {
  if (key == "authentication") return boundedTextList(v, validAuthentication);
  if (key == "disable-keep-alive" || key == "etag-support" || key == "geo-auto-update" || key == "geodata-mode" ||
      key == "inbound-mptcp" || key == "inbound-tfo")
    return v.IsBool();
  if (key == "geo-update-interval") return wholeNumber(v, 1, 8760).has_value();
  if (key == "keep-alive-idle" || key == "keep-alive-interval") return wholeNumber(v, 0, 86400).has_value();
  if (key == "geodata-loader")
    return v.IsString() && (v.AsString() == "standard" || v.AsString() == "memconservative");
  if (key == "geosite-matcher") return v.IsString() && (v.AsString() == "succinct" || v.AsString() == "mph");
  if (key == "lan-allowed-ips" || key == "lan-disallowed-ips" || key == "skip-auth-prefixes")
    return boundedTextList(v, validPrefixText);
  if (key == "experimental") return static_cast<bool>(strictOverride(v, experimentalRecord()));
  if (key == "geox-url") return validGeoxURL(v);
  if (key == "hosts") return validHostsOverride(v);
  if (key == "ntp") return validNTP(v);
  if (key == "sniffer") return validSnifferOverride(v);
  return false;
}

}  // namespace

const std::vector<std::string_view>& overrideAllowList() {
  static const std::vector<std::string_view> keys = {
      "authentication", "disable-keep-alive", "etag-support",  "experimental",       "geo-auto-update",
      "geo-update-interval", "geodata-loader", "geodata-mode", "geosite-matcher",    "geox-url",
      "hosts",          "inbound-mptcp",      "inbound-tfo",   "keep-alive-idle",    "keep-alive-interval",
      "lan-allowed-ips", "lan-disallowed-ips", "ntp",          "skip-auth-prefixes", "sniffer"};
  return keys;
}

bool overrideAllowed(std::string_view key) {
  const auto& keys = overrideAllowList();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool emptyOverride(const value::Value& v) { return emptyValue(v); }

Result<void> strictOverride(const value::Value& v, const std::vector<StrictField>& record) {
  if (!v.IsMapping()) return Fail(Error("必须为对象"));
  for (const auto& e : v.AsMapping()) {
    if (!e.key.IsString()) return Fail(Error("unknown field"));
    auto it = std::find_if(record.begin(), record.end(), [&](const StrictField& f) { return f.key == e.key.AsString(); });
    if (it == record.end()) return Fail(Error("unknown field \"" + e.key.AsString() + "\""));
    if (!fieldFits(it->type, e.value)) return Fail(Error("cannot decode field \"" + e.key.AsString() + "\""));
  }
  return {};
}

bool validHostsOverride(const value::Value& v) {
  if (!v.IsMapping() || v.AsMapping().size() > 4096) return false;
  auto hostOrIP = [](std::string_view s) { return validHostName(s) || netip::ParseAddr(s).has_value(); };
  for (const auto& e : v.AsMapping()) {
    if (!e.key.IsString() || !validHostName(e.key.AsString())) return false;
    if (e.value.IsString()) {
      if (!hostOrIP(e.value.AsString())) return false;
    } else if (e.value.IsSequence()) {
      if (e.value.AsSequence().size() > 4096) return false;
      for (const auto& x : e.value.AsSequence()) {
        if (!x.IsString() || x.AsString().empty() || x.AsString().size() > 4096 || !hostOrIP(x.AsString()))
          return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool validSnifferPorts(std::string_view s) {
  auto trimSet = [](char c) { return c == '[' || c == ' ' || c == ']'; };
  while (!s.empty() && trimSet(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimSet(s.back())) s.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = s.find('-', start);
    parts.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() > 2) return false;
  int64_t prev = 0;
  for (auto p : parts) {
    std::string_view t = text::TrimSpace(p);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto n = text::ParseInt(t, 10, 64);
    if (!n || *n < 1 || *n > 65535 || *n < prev) return false;
    prev = *n;
  }
  return true;
}

bool validSnifferOverride(const value::Value& v) {
  if (!strictOverride(v, snifferRecord())) return false;
  for (const auto& p : texts(v["port-whitelist"]))
    if (!validSnifferPorts(p)) return false;
  for (const char* k : {"skip-src-address", "skip-dst-address"})
    for (const auto& p : texts(v[k]))
      if (!netip::ParsePrefix(p)) return false;
  const value::Value& sniff = v["sniff"];
  if (!sniff.IsNull()) {
    if (!sniff.IsMapping()) return false;
    for (const auto& e : sniff.AsMapping()) {
      if (!e.key.IsString()) return false;
      const std::string& proto = e.key.AsString();
      if (proto != "HTTP" && proto != "TLS" && proto != "QUIC") return false;
      if (!e.value.IsNull()) {
        if (!strictOverride(e.value, sniffEntryRecord())) return false;
        for (const auto& p : texts(e.value["ports"]))
          if (!validSnifferPorts(p)) return false;
      }
    }
  }
  for (const auto& s : texts(v["sniffing"]))
    if (s != "http" && s != "tls" && s != "quic") return false;
  return true;
}

Result<std::optional<value::Mapping>> cleanCoreOverrides(const std::optional<value::Mapping>& overrides) {
  auto norm = jsonNormalize(overrides ? value::Value(*overrides) : value::Value(), 131072);
  if (!norm) return Fail(invalid("核心覆写必须为不超过 128KiB 的 JSON 对象"));
  if (norm->IsNull()) return std::optional<value::Mapping>();
  value::Mapping out;
  for (auto& e : norm->AsMapping()) {
    const std::string& key = e.key.AsString();
    if (!overrideAllowed(key)) return Fail(invalid("不支持的核心覆写字段：" + key));
    if (emptyOverride(e.value)) continue;
    if (!validValue(key, e.value)) return Fail(invalid("核心覆写字段格式或取值无效：" + key));
    out.Set(key, std::move(e.value));
  }
  if (out.empty()) return std::optional<value::Mapping>();
  return std::optional<value::Mapping>(std::move(out));
}

}  // namespace zarvo::coreadapter::settings
