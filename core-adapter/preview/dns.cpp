/*
 * Builds the DNS lookup for a node's entry domain from the profile's dns section, and answers
 * lookups from a diagnosis' stored results. previewDNSLookupWith asks choosePreviewDNSServers for
 * the primary servers and, where some of these are given by domain, the bootstrap servers;
 * parseEndpoint reads each entry of those lists. The outcome is two lookups, the bootstrap one
 * handed to the primary one. Server forms and options that the parsing does not cover end in
 * previewDNSRefusal, so the profile is refused rather than resolved differently.
 */
#include "core-adapter/preview/dns.h"

#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/common/text/strconv.h"
#include "engine/common/url/url.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::preview {

namespace {

bool validPortText(std::string_view p) {
  auto n = text::ParseInt(p, 10, 64);
  return n && *n >= 1 && *n <= 65535;
}

bool literalIP(std::string_view host) { return !host.empty() && netip::ParseAddr(host).has_value(); }

Result<previewDNSEndpoint> parseEndpoint(const value::Value& item) {
  if (!item.IsString() || item.AsString().empty() ||
      item.AsString().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Fail(previewDNSRefusal("nameserver 地址格式"));
  std::string_view s = item.AsString();
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    if (s.substr(hash + 1) != "DIRECT") return Fail(previewDNSRefusal("nameserver 分组或额外参数"));
    s = s.substr(0, hash);
  }
  if (s == "system" || s == "system://") return previewDNSEndpoint{.network = "system", .address = "", .name = ""};
  std::string scheme = "udp";
  std::string hostPart(s);
  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    auto u = url::Parse(s);
    if (!u || u->Hostname().empty() || u->user || !u->opaque.empty())
      return Fail(previewDNSRefusal("nameserver 地址或凭据"));
    scheme = std::string(s.substr(0, sep));
    // For DoH the whole URL is the address, so path and query stay; the other schemes refuse both.
    if (scheme == "https") {
      if (std::string port = u->Port(); !port.empty() && !validPortText(port)) return Fail(previewDNSRefusal("DoH 端口"));
      return previewDNSEndpoint{.network = "https", .address = u->String(), .name = u->Hostname()};
    }
    if (scheme != "udp" && scheme != "tcp" && scheme != "tls") return Fail(previewDNSRefusal("nameserver 协议"));
    if (!u->path.empty() || !u->raw_query.empty() || u->force_query)
      return Fail(previewDNSRefusal("nameserver 额外参数"));
    hostPart = u->host;
  }
  const std::string network = scheme == "tls" ? "tcp-tls" : scheme;
  const std::string defaultPort = scheme == "tls" ? "853" : "53";
  // Catches entries without a scheme, which never went through url::Parse: "dns.example/x" stops
  // here.
  if (hostPart.find_first_of("/?#@") != std::string::npos)
    return Fail(previewDNSRefusal("nameserver 协议或额外参数"));
  std::string host, port;
  if (auto hp = netip::SplitHostPort(hostPart)) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else {
    // No port could be split off. Brackets are removed so that "[::1]" reads as a literal. A bare
    // IPv6 address has colons too, so the literal test must come before the colon test.
    std::string bare = hostPart;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (literalIP(bare)) {
      host = std::move(bare);
    } else {
      if (hostPart.find(':') != std::string::npos) return Fail(previewDNSRefusal("nameserver 地址或端口"));
      host = hostPart;
    }
    port = defaultPort;
  }
  if (host.empty() || host.find_first_of(" \t[]") != std::string::npos)
    return Fail(previewDNSRefusal("nameserver 主机名"));
  if (!validPortText(port)) return Fail(previewDNSRefusal("nameserver 端口"));
  return previewDNSEndpoint{.network = network, .address = netip::JoinHostPort(host, port), .name = host};
}

// A server list key: absent and null are an empty list; anything else must
// be a list of at most 16 servers.
Result<const value::Sequence*> serverList(const value::Mapping& dns, std::string_view key) {
  // Static because its address is returned. Otherwise the result points into dns, which must
  // outlive it.
  static const value::Sequence none;
  const auto* v = dns.Find(key);
  if (!v || v->IsNull()) return &none;
  if (!v->IsSequence() || v->AsSequence().size() > kMaxPreviewDNSServers)
    return Fail(previewDNSRefusal(std::string(key) + " 格式或上游数量"));
  return &v->AsSequence();
}

bool present(const value::Mapping& dns, std::string_view key) { return diagnosis::nonemptyPreviewValue(dns.Find(key)); }

}  // namespace

Error previewDNSRefusal(std::string_view detail) {
  std::string m = "域名入口依赖 DNS ";
  m += detail;
  m += "，独立测速暂不能等价解析；请连接后测速";
  return protocol::NewAPIError("PREVIEW_UNSUPPORTED", std::move(m));
}

Result<std::vector<previewDNSEndpoint>> previewDNSEndpoints(const value::Sequence& servers) {
  std::vector<previewDNSEndpoint> out;
  out.reserve(servers.size());
  for (const auto& item : servers) {
    auto e = parseEndpoint(item);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<previewDNSServers> choosePreviewDNSServers(const value::Mapping& config) {
  static const value::Mapping empty;
  const auto* section = config.Find(std::string_view("dns"));
  const value::Mapping& dns = section && section->IsMapping() ? section->AsMapping() : empty;
  const auto* respect = dns.Find(std::string_view("respect-rules"));
  if (respect && !respect->IsNull() && !respect->IsBool())
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "DNS respect-rules 必须为布尔值"));
  if (present(dns, "proxy-server-nameserver-policy")) return Fail(previewDNSRefusal("proxy-server-nameserver-policy"));
  auto chosen = serverList(dns, "proxy-server-nameserver");
  if (!chosen) return Fail(chosen.error());
  // A filled proxy-server-nameserver list settles the choice alone; only when it is empty do
  // nameserver and the keys beside it count. So a fallback next to a filled list is not refused.
  if ((*chosen)->empty()) {
    if (respect && respect->IsBool() && respect->AsBool())
      return Fail(protocol::NewAPIError("INVALID_CONFIG", "DNS 开启 respect-rules 时必须提供 proxy-server-nameserver"));
    for (std::string_view key : {"nameserver-policy", "fallback", "fallback-filter"})
      if (present(dns, key)) return Fail(previewDNSRefusal(key));
    chosen = serverList(dns, "nameserver");
    if (!chosen) return Fail(chosen.error());
  }
  auto primary = previewDNSEndpoints(**chosen);
  if (!primary) return Fail(primary.error());
  previewDNSServers out;
  out.primary = std::move(*primary);
  if (out.primary.empty()) out.primary.push_back({.network = "system", .address = "", .name = ""});
  // A server given by domain has to be resolved before it can be asked. default-nameserver is read
  // only in that case, so a bad entry there does no harm when the primaries are literals or the
  // system.
  const bool needsBootstrap = std::any_of(out.primary.begin(), out.primary.end(), [](const previewDNSEndpoint& e) {
    return e.network != "system" && !literalIP(e.name);
  });
  if (!needsBootstrap) return out;
  auto defaults = serverList(dns, "default-nameserver");
  if (!defaults) return Fail(defaults.error());
  // bootstrap stays unset, which previewDNSLookupWith turns into the system resolver.
  if ((*defaults)->empty()) return out;
  auto bootstrap = previewDNSEndpoints(**defaults);
  if (!bootstrap) return Fail(bootstrap.error());
  // A bootstrap server given by domain would itself need resolving, so only literals and the
  // system are accepted.
  for (const auto& e : *bootstrap)
    if (e.network != "system" && !literalIP(e.name)) return Fail(previewDNSRefusal("default-nameserver 递归域名引导"));
  out.bootstrap = std::move(*bootstrap);
  return out;
}

Result<previewLookup> previewDNSLookup(const value::Mapping& config) {
  return previewDNSLookupWith(config, defaultPreviewDNSTransport());
}

Result<previewLookup> previewDNSLookupWith(const value::Mapping& config, const previewDNSTransport& transport) {
  auto servers = choosePreviewDNSServers(config);
  if (!servers) return Fail(servers.error());
  // Without a bootstrap of the profile's, server names go to the system.
  std::vector<previewDNSEndpoint> boot = servers->bootstrap
                                             ? std::move(*servers->bootstrap)
                                             : std::vector<previewDNSEndpoint>{{.network = "system", .address = "", .name = ""}};
  // The bootstrap lookup is built first because the primary one takes it over; it gets no
  // bootstrap of its own, which ends the chain.
  auto bootstrap = newPreviewDNSLookup(std::move(boot), false, std::nullopt, transport);
  return newPreviewDNSLookup(std::move(servers->primary), true, std::move(bootstrap), transport);
}

// Index 0 holds IPv4 and index 1 IPv6. Addresses win over errors: for a network other than ip4 and
// ip6 one filled family is enough, IPv4 first, and an error of the other family is dropped. With
// no fitting address, the stored error of a family asked for is returned, IPv4 before IPv6; if
// there is none, the result is a DNS error naming the host.
Result<std::vector<netip::Addr>> previewDiagnosisAnswers::lookup(std::string_view host,
                                                                 std::string_view network) const {
  const auto& a = families[0];
  const auto& aaaa = families[1];
  if (network == "ip4" && !a.empty()) return a;
  if (network == "ip6" && !aaaa.empty()) return aaaa;
  if (network != "ip4" && network != "ip6" && !(a.empty() && aaaa.empty())) {
    std::vector<netip::Addr> out = a;
    out.insert(out.end(), aaaa.begin(), aaaa.end());
    return out;
  }
  if (network != "ip6" && errors[0]) return Fail(*errors[0]);
  if (network != "ip4" && errors[1]) return Fail(*errors[1]);
  return Fail(resolver::NewDNSError("入口 DNS 未返回该地址族的 IP", std::string(host), true));
}

}  // namespace zarvo::coreadapter::preview
