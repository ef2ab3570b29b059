// Nameserver entries ("1.1.1.1", "tls://dns.lan:853#proxy&ecs=1.2.3.0/24",
// "system", "rcode://refused") and the nameserver-policy mappings.
#include <array>

#include "engine/common/netip/netip.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/utils/utils.h"
#include "engine/component/trie/domain.h"
#include "engine/config/config.h"
#include "engine/config/matchers.h"
#include "engine/rules/common/geo.h"

namespace zarvo::config {

namespace {

constexpr std::array<std::string_view, 6> kRCodes = {"success",      "refused",        "name_error",
                                                     "format_error", "server_failure", "not_implemented"};

// The kind and address of one entry by its scheme; an Error for a bad
// address, nothing for an unknown scheme.
struct Kind {
  // Empty means plain UDP; HTTP and HTTPS entries both carry "https".
  std::string net;
  // Depends on net: host and port, a full URL for "https", an interface, response code or proxy
  // name, and empty for "system".
  std::string addr;
};

Result<std::optional<Kind>> KindOf(const url::URL& u, std::string_view normalized) {
  auto withPort = [&](std::string net, std::string_view port) -> Result<std::optional<Kind>> {
    auto addr = hostWithDefaultPort(u.host, port);
    if (!addr) return Fail(addr.error());
    return std::optional<Kind>(Kind{std::move(net), std::move(*addr)});
  };
  auto named = [&](std::string net, std::string_view missing) -> Result<std::optional<Kind>> {
    if (u.host.empty()) return Fail(Error(std::string(missing)));
    return std::optional<Kind>(Kind{std::move(net), u.host});
  };
  const std::string& scheme = u.scheme;
  if (scheme == "udp") return withPort("", "53");
  if (scheme == "tcp") return withPort("tcp", "53");
  if (scheme == "tls") return withPort("tls", "853");
  if (scheme == "quic") return withPort("quic", "853");
  if (scheme == "https" || scheme == "http") {
    auto host = hostWithDefaultPort(u.host, scheme == "https" ? "443" : "80");
    if (!host) return Fail(host.error());
    // Only what names the endpoint: query and fragment are dropped.
    url::URL clear;
    clear.scheme = scheme;
    clear.user = u.user;
    clear.host = std::move(*host);
    clear.path = u.path;
    return std::optional<Kind>(Kind{"https", clear.String()});
  }
  if (scheme == "dhcp") {
    // The rest as written, fragment included: "eth0#p" stays the address
    // (the DHCP client takes the interface name before the '#').
    std::string_view rest = normalized.substr(std::min<size_t>(7, normalized.size()));
    if (rest == "system") return std::optional<Kind>(Kind{"system", ""});
    return std::optional<Kind>(Kind{"dhcp", std::string(rest)});
  }
  if (scheme == "system") return std::optional<Kind>(Kind{"system", ""});
  if (scheme == "rcode") {
    for (auto code : kRCodes)
      if (u.host == code) return std::optional<Kind>(Kind{"rcode", u.host});
    return Fail(text::Errorf("unsupported RCode type: %s", u.host));
  }
  if (scheme == "easytier" || scheme == "et") return named("easytier", "missing EasyTier proxy name");
  if (scheme == "tailscale" || scheme == "ts") return named("tailscale", "missing Tailscale proxy name");
  return std::optional<Kind>();
}

// A mapping key as text (a YAML key may have been read as a number).
std::string NameserverKeyText(const value::Value& key) {
  if (key.IsString()) return key.AsString();
  // Wrapped in a one-element sequence so that keys and server lists share one conversion to text.
  // A key that cannot be converted becomes "".
  auto texts = utils::ToStringSlice(value::Sequence{key});
  return texts && !texts->empty() ? (*texts)[0] : std::string();
}

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::ParseAddr(server); ip) {
    if (ip->Is4()) return "udp://" + std::string(server);
    // Without brackets the colons of the address would be read as a port separator.
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto hp = netip::SplitHostPort(host);
  if (!hp) {
    // A missing port is recognised by the error's wording, so that text in netip must not change
    // without this line. Other errors are returned as they are.
    if (hp.error().Text().find("missing port in address") == std::string::npos) return Fail(hp.error());
    std::string withPort = std::string(host) + ":" + std::string(defPort);
    hp = netip::SplitHostPort(withPort);
    if (!hp) return Fail(hp.error());
  }
  // Joined anew so that both paths give one form: "[::1]" with default port 53 becomes "[::1]:53".
  return netip::JoinHostPort(hp->host, hp->port);
}

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3) {
  std::vector<dns::NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string normalized = parsePureDNSServer(servers[i]);
    auto u = url::Parse(normalized);
    if (!u) return Fail(text::Errorf("DNS NameServer[%d] format error: %s", i, u.error().Text()));

    dns::NameServer ns;
    for (const auto& part : SplitAll(u->fragment, '&')) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        ns.ProxyName = part;
      else
        ns.Params[part.substr(0, eq)] = part.substr(eq + 1);
    }

    auto kind = KindOf(*u, normalized);
    if (!kind) return Fail(text::Errorf("DNS NameServer[%d] format error: %s", i, kind.error().Text()));
    if (!*kind) return Fail(text::Errorf("DNS NameServer[%d] unsupport scheme: %s", i, u->scheme));
    ns.Net = std::move((*kind)->net);
    ns.Addr = std::move((*kind)->addr);
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = preferH3;

    bool seen = false;
    // Compares the finished entry; the first of equal entries stays in place, so the order of the
    // list is kept.
    for (const auto& have : out) seen = seen || have.Equal(ns);
    if (!seen) out.push_back(std::move(ns));
  }
  return out;
}

// Works in two passes: the first splits each key into policies that carry the same servers, the
// second attaches matchers and checks plain domains.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const value::Mapping& policy, std::string_view adapterName,
                                                       const RuleProviderMap& ruleProviders, bool respectRules,
                                                       bool preferH3) {
  std::vector<dns::Policy> out;
  for (const auto& entry : policy) {
    std::string key = NameserverKeyText(entry.key);
    auto servers = utils::ToStringSlice(entry.value);
    if (!servers) return Fail(servers.error());
    auto nameservers = parseNameServer(*servers, respectRules, preferH3);
    if (!nameservers) return Fail(nameservers.error());

    auto add = [&](std::string domain) { out.push_back(dns::Policy{std::move(domain), nullptr, *nameservers}); };
    if (key.find(',') != std::string::npos) {
      if (HasPrefixFold(key, "geosite:") || HasPrefixFold(key, "rule-set:")) {
        // The prefix is rebuilt in lower case because the second pass tests it with starts_with,
        // which minds case: "GeoSite:cn,private" turns into "geosite:cn" and "geosite:private".
        std::string prefix = HasPrefixFold(key, "geosite:") ? "geosite:" : "rule-set:";
        auto fields = SplitAll(key, ':');
        for (auto& name : SplitAll(fields[1], ',')) add(prefix + name);
      } else {
        for (auto& domain : SplitAll(key, ',')) add(std::move(domain));
      }
    } else if (HasPrefixFold(key, "geosite:")) {
      // 8 is the length of "geosite:", as 9 below is that of "rule-set:". The rest is kept whole,
      // even a further colon, while the comma form above ends at the second colon.
      add("geosite:" + key.substr(8));
    } else if (HasPrefixFold(key, "rule-set:")) {
      add("rule-set:" + key.substr(9));
    } else {
      add(std::move(key));
    }
  }

  // j counts expanded policies, not keys of the document: after a first key "a.com,b.com" an error
  // in the second key is reported as [2].
  for (size_t j = 0; j < out.size(); ++j) {
    dns::Policy& p = out[j];
    if (p.Domain.starts_with("rule-set:")) {
      auto m = parseDomainRuleSet(std::string_view(p.Domain).substr(9), adapterName, ruleProviders);
      if (!m) return Fail(m.error());
      p.Matcher = std::move(*m);
    } else if (p.Domain.starts_with("geosite:")) {
      auto m = rules::common::NewGEOSITE(std::string_view(p.Domain).substr(8), adapterName);
      if (!m) return Fail(m.error());
      p.Matcher = std::move(*m);
    } else if (auto labels = trie::ValidAndSplitDomain(p.Domain); !labels) {
      return Fail(text::Errorf("%s[%d]: %w", adapterName, j, labels.error()));
    }
  }
  return out;
}

// Both flags are false, so servers parsed through the hook are not given "RULES" or the PreferH3
// flag. Calling it again sets the same parser.
void InstallNameServerParser() {
  dns::SetNameServerParser(
      [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
}

}  // namespace zarvo::config
