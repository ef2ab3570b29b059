#include "core-adapter/settings/dns_settings.h"

#include <array>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/internal.h"
#include "core-adapter/settings/settings_values.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::settings {

namespace {

Error keyError(std::string_view key, std::string_view reason) {
  return invalid("DNS " + std::string(key) + "：" + std::string(reason));
}

constexpr std::array<std::string_view, 7> kBoolKeys = {
    "prefer-h3", "ipv6", "use-hosts", "use-system-hosts", "respect-rules", "fallback-lazy-query",
    "direct-nameserver-follow-policy"};
constexpr std::array<std::string_view, 3> kNumberKeys = {"ipv6-timeout", "cache-max-size", "fake-ip-ttl"};
constexpr std::array<std::string_view, 5> kServerKeys = {"nameserver", "default-nameserver", "fallback",
                                                         "proxy-server-nameserver", "direct-nameserver"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view key) {
  for (auto k : set)
    if (k == key) return true;
  return false;
}

NameserverParser& parserSlot() {
  static NameserverParser p;
  return p;
}
std::function<std::string(std::string_view)>& redactorSlot() {
  static std::function<std::string(std::string_view)> r;
  return r;
}

std::string withDefaultPort(const url::URL& u, std::string_view port) {
  if (!u.Port().empty()) return u.host;
  return netip::JoinHostPort(u.Hostname(), port);
}

// The entry forms the engine's configuration accepts, for use until its
// parser is installed: optional scheme (udp when absent), a host, an
// optional port.
Result<std::vector<ParsedNameserver>> builtinParser(const std::vector<std::string>& servers) {
  std::vector<ParsedNameserver> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string s = servers[i];
    if (s == "system") {
      out.push_back({"system", ""});
      continue;
    }
    if (s.find("://") == std::string::npos) s = "udp://" + s;
    auto u = url::Parse(s);
    if (!u) return Fail(Errorf("DNS NameServer[{}] format error: {}", i, u.error()));
    const std::string& scheme = u->scheme;
    if (scheme == "udp" || scheme == "") {
      out.push_back({"", withDefaultPort(*u, "53")});
    } else if (scheme == "tcp") {
      out.push_back({"tcp", withDefaultPort(*u, "53")});
    } else if (scheme == "tls") {
      out.push_back({"tcp-tls", withDefaultPort(*u, "853")});
    } else if (scheme == "https") {
      out.push_back({"https", u->String()});
    } else if (scheme == "quic") {
      out.push_back({"quic", withDefaultPort(*u, "853")});
    } else if (scheme == "dhcp") {
      out.push_back({"dhcp", u->host});
    } else if (scheme == "system") {
      out.push_back({"system", u->host});
    } else if (scheme == "rcode") {
      out.push_back({"rcode", u->host});
    } else {
      return Fail(Errorf("DNS NameServer[{}] unsupport scheme: {}", i, scheme));
    }
    if (scheme != "system" && scheme != "dhcp" && scheme != "rcode" && u->Hostname().empty())
      return Fail(Errorf("DNS NameServer[{}] format error: missing host", i));
  }
  return out;
}

Result<void> checkServers(std::string_view key, const std::vector<std::string>& servers, bool bootstrap) {
  if (auto r = validateDNSServers(servers, bootstrap); !r) {
    if (protocol::AsAPIError(r.error())) return Fail(r.error());
    return Fail(keyError(key, r.error().Text()));
  }
  return {};
}

bool validCIDR(const value::Value& v, bool v6) {
  if (!v.IsString()) return false;
  auto c = netip::ParseCIDR(v.AsString());
  if (!c) return false;
  return v6 ? c->ip.Is6() : c->ip.Is4();
}

Result<value::Value> cleanFallbackFilter(const value::Value& v) {
  constexpr std::string_view key = "fallback-filter";
  if (!v.IsMapping()) return Fail(keyError(key, "必须为对象"));
  value::Mapping out;
  for (const auto& e : v.AsMapping()) {
    std::string inner = e.key.IsString() ? e.key.AsString() : value::ToText(e.key);
    if (inner != "geoip" && inner != "geoip-code" && inner != "ipcidr" && inner != "domain" && inner != "geosite")
      return Fail(keyError(key, "不支持字段 " + inner));
    if (emptyDNSValue(e.value)) continue;
    if (inner == "geoip") {
      if (!e.value.IsBool()) return Fail(keyError(key, "geoip 必须为布尔值"));
    } else if (inner == "geoip-code") {
      if (!e.value.IsString() || e.value.AsString().size() > 32) return Fail(keyError(key, "geoip-code 必须为字符串"));
    } else {
      auto list = dnsStringList(e.value, std::string(key) + "." + inner);
      if (!list) return Fail(list.error());
      if (inner == "ipcidr")
        for (const auto& c : *list)
          if (!netip::ParseCIDR(c)) return Fail(keyError(key, "ipcidr 包含无效 CIDR"));
    }
    out.Set(inner, e.value);
  }
  return value::Value(std::move(out));
}

Result<value::Value> cleanPolicy(std::string_view key, const value::Value& v) {
  if (!v.IsMapping()) return Fail(keyError(key, "必须为域名策略映射"));
  value::Mapping out;
  for (const auto& e : v.AsMapping()) {
    std::string pattern = e.key.IsString() ? e.key.AsString() : value::ToText(e.key);
    if (pattern.empty() || pattern.size() > 2048 || pattern.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Fail(keyError(key, "策略名称无效"));
    if (emptyDNSValue(e.value)) continue;
    std::vector<std::string> servers;
    if (e.value.IsString()) {
      servers.push_back(e.value.AsString());
    } else {
      auto list = dnsStringList(e.value, key);
      if (!list) return Fail(list.error());
      servers = std::move(*list);
    }
    if (auto r = checkServers(key, servers, false); !r) return Fail(r.error());
    out.Set(pattern, e.value);
  }
  return value::Value(std::move(out));
}

}  // namespace

std::string defaultDNSListen(bool allowLAN) { return allowLAN ? "0.0.0.0:1053" : "127.0.0.1:1053"; }

Result<void> validateDNSListen(const value::Value& v) {
  if (!v.IsString()) return Fail(keyError("listen", "必须为 IP:端口字符串"));
  auto hp = netip::SplitHostPort(v.AsString());
  if (!hp) return Fail(keyError("listen", "必须为 IP:端口，端口 0 表示禁用"));
  if (hp->host.empty() || !netip::ParseAddr(hp->host)) return Fail(keyError("listen", "必须使用明确 IP 地址，不能使用域名"));
  auto port = text::ParseInt(hp->port, 10, 64);
  if (!port || *port < 0 || *port > 65535) return Fail(keyError("listen", "端口必须在 0～65535 之间"));
  return {};
}

bool dnsListenDisabled(std::string_view listen) {
  if (listen.empty()) return true;
  auto hp = netip::SplitHostPort(listen);
  if (!hp) return false;
  auto port = text::ParseInt(hp->port, 10, 64);
  return port && *port == 0;
}

void setNameserverParser(NameserverParser parser) { parserSlot() = std::move(parser); }
void setDNSErrorRedactor(std::function<std::string(std::string_view)> redact) { redactorSlot() = std::move(redact); }

bool emptyDNSValue(const value::Value& v) { return emptyValue(v); }

bool dnsInteger(const value::Value& v) { return wholeNumber(v, 0, 2147483647).has_value(); }

Result<std::vector<std::string>> dnsStringList(const value::Value& v, std::string_view label) {
  if (!isTextList(v)) return Fail(keyError(label, "必须为字符串数组"));
  const auto& seq = v.AsSequence();
  if (seq.size() > 1024) return Fail(keyError(label, "数组不能超过 1024 项"));
  std::vector<std::string> out;
  out.reserve(seq.size());
  for (const auto& e : seq) {
    const std::string& s = e.AsString();
    if (text::TrimSpace(s).empty() || s.size() > 2048 ||
        s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Fail(keyError(label, "包含空白、过长或无效字符串"));
    out.push_back(s);
  }
  return out;
}

Result<void> validateDNSServers(const std::vector<std::string>& servers, bool bootstrap) {
  const NameserverParser& installed = parserSlot();
  auto parsed = installed ? installed(servers) : builtinParser(servers);
  if (!parsed) {
    const auto& redact = redactorSlot();
    std::string text = redact ? redact(parsed.error().Text()) : parsed.error().Text();
    return Fail(Error(std::move(text)));
  }
  if (!bootstrap) return {};
  for (const auto& ns : *parsed) {
    if (ns.net == "system") continue;
    std::string host;
    if (auto hp = netip::SplitHostPort(ns.addr)) {
      host = hp->host;
    } else if (auto u = url::Parse(ns.addr)) {
      host = u->Hostname();
    } else {
      return Fail(Error("引导 DNS 必须为纯 IP 地址"));
    }
    if (!netip::ParseAddr(host)) return Fail(Error("引导 DNS 必须为纯 IP 地址或 system"));
  }
  return {};
}

Result<std::optional<value::Mapping>> cleanDNSOverrides(const std::optional<value::Mapping>& dns) {
  if (!dns || dns->empty()) return std::optional<value::Mapping>();
  auto text = value::ToJSON(value::Value(*dns));
  if (!text || text->size() > 65536) return Fail(invalid("DNS 覆盖无效或超过 64KiB"));
  value::Mapping out;
  for (const auto& e : *dns) {
    std::string key = e.key.IsString() ? e.key.AsString() : value::ToText(e.key);
    const value::Value& v = e.value;
    bool known = oneOf(kBoolKeys, key) || oneOf(kNumberKeys, key) || oneOf(kServerKeys, key) || key == "listen" ||
                 key == "enhanced-mode" || key == "fake-ip-range" || key == "fake-ip-range6" ||
                 key == "fake-ip-filter" || key == "fake-ip-filter-mode" || key == "cache-algorithm" ||
                 key == "fallback-filter" || key == "nameserver-policy" || key == "proxy-server-nameserver-policy";
    if (!known) return Fail(invalid("当前核心不支持或平台持有 DNS 字段：" + key));
    if (emptyDNSValue(v)) continue;
    value::Value kept = v;
    if (oneOf(kBoolKeys, key)) {
      if (!v.IsBool()) return Fail(keyError(key, "必须为布尔值"));
    } else if (oneOf(kNumberKeys, key)) {
      if (!dnsInteger(v)) return Fail(keyError(key, "必须为 0～2147483647 的整数"));
    } else if (oneOf(kServerKeys, key)) {
      auto list = dnsStringList(v, key);
      if (!list) return Fail(list.error());
      if (auto r = checkServers(key, *list, key == "default-nameserver"); !r) return Fail(r.error());
    } else if (key == "listen") {
      if (auto r = validateDNSListen(v); !r) return Fail(r.error());
    } else if (key == "enhanced-mode") {
      if (!v.IsString() || (v.AsString() != "normal" && v.AsString() != "fake-ip" && v.AsString() != "redir-host"))
        return Fail(keyError(key, "仅支持 normal、fake-ip、redir-host"));
    } else if (key == "fake-ip-range" || key == "fake-ip-range6") {
      if (!validCIDR(v, key == "fake-ip-range6")) return Fail(keyError(key, "必须为对应 IPv4/IPv6 CIDR"));
    } else if (key == "fake-ip-filter") {
      if (auto list = dnsStringList(v, key); !list) return Fail(list.error());
    } else if (key == "cache-algorithm") {
      if (!v.IsString() || (v.AsString() != "lru" && v.AsString() != "arc")) return Fail(keyError(key, "仅支持 lru、arc"));
    } else if (key == "fake-ip-filter-mode") {
      if (!v.IsString() ||
          (v.AsString() != "blacklist" && v.AsString() != "whitelist" && v.AsString() != "rule"))
        return Fail(keyError(key, "仅支持 blacklist、whitelist、rule"));
    } else if (key == "fallback-filter") {
      auto r = cleanFallbackFilter(v);
      if (!r) return Fail(r.error());
      kept = std::move(*r);
    } else {  // the two policy keys
      auto r = cleanPolicy(key, v);
      if (!r) return Fail(r.error());
      kept = std::move(*r);
    }
    if (emptyDNSValue(kept)) continue;
    out.Set(key, std::move(kept));
  }
  if (out.empty()) return std::optional<value::Mapping>();
  return std::optional<value::Mapping>(std::move(out));
}

}  // namespace zarvo::coreadapter::settings
