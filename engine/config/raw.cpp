// The configuration document: record descriptions, defaults and reading.
//
// Every key is tagged `yaml:"<key>,omitempty"`: a key the document leaves out
// keeps the default already in the record, a nested section is decoded into
// the defaulted member record (so `dns: {enable: true}` keeps the default
// nameservers), and a list given in the document replaces the default list.
#include "engine/config/raw.h"

#include <set>
#include <type_traits>
#include <utility>

#include "engine/common/structure/netip_codec.h"
#include "engine/common/value/yaml.h"
#include "engine/component/age/age.h"
#include "engine/component/geodata/geodata.h"
#include "engine/constant/version.h"

namespace zarvo::structure {

// A `tunnels` entry: the short text "tcp/udp,address,target[,proxy]" or a
// mapping with network, address, target and proxy.
template <>
struct CustomDecode<lconfig::Tunnel> {
  struct Entry {
    std::vector<std::string> Network;
    std::string Address;
    std::string Target;
    std::string Proxy;
    static const RecordInfo& Fields() {
      using S = Entry;
      static const RecordInfo info("Tunnel", {
          Field<&S::Network>("Network", R"(yaml:"network,omitempty")"),
          Field<&S::Address>("Address", R"(yaml:"address,omitempty")"),
          Field<&S::Target>("Target", R"(yaml:"target,omitempty")"),
          Field<&S::Proxy>("Proxy", R"(yaml:"proxy,omitempty")"),
      });
      return info;
    }
  };
  static std::optional<Error> Decode(const Decoder& d, const std::string& name, const value::Value& in,
                                     lconfig::Tunnel& out) {
    if (in.IsString()) {
      auto t = lconfig::ParseTunnelShort(in.AsString());
      if (!t) return t.error();
      out = std::move(*t);
      return std::nullopt;
    }
    if (!in.IsMapping()) return detail::ExpectedMap(name, in);
    Entry e;
    if (auto err = d.DecodeStructFromMap(name, in.AsMapping(), Entry::Fields(), &e)) return err;
    out = lconfig::Tunnel{std::move(e.Network), std::move(e.Address), std::move(e.Target), std::move(e.Proxy)};
    return std::nullopt;
  }
};

// The `sniff` mapping: sniffer name -> setting, kept in document order.
template <>
struct CustomDecode<std::vector<std::pair<std::string, config::RawSniffingConfig>>> {
  static std::optional<Error> Decode(const Decoder& d, const std::string& name, const value::Value& in,
                                     std::vector<std::pair<std::string, config::RawSniffingConfig>>& out) {
    if (!in.IsMapping()) return detail::ExpectedMap(name, in);
    std::vector<std::pair<std::string, config::RawSniffingConfig>> fresh;
    std::vector<Error> errs;
    for (const auto& e : in.AsMapping()) {
      auto key = d.DecodeString(name + "[key]", e.key);
      if (!key) {
        errs.push_back(key.error());
        continue;
      }
      config::RawSniffingConfig cfg;
      if (auto err = d.DecodeValue(name + "[" + *key + "]", e.value, cfg)) errs.push_back(*err);
      fresh.emplace_back(std::move(*key), std::move(cfg));
    }
    if (!errs.empty()) return detail::JoinComma(std::move(errs));
    out = std::move(fresh);
    return std::nullopt;
  }
};

}  // namespace zarvo::structure

namespace zarvo::config {

namespace {

#define ZARVO_YAML(S, member, key) structure::Field<&S::member>(#member, "yaml:\"" key ",omitempty\"")

const structure::DecoderOption& YamlDecoderOption() {
  static const structure::DecoderOption opt{.Tag = "yaml", .WeakTyping = false, .KeyRewriter = {},
                                            .YamlScalars = true};
  return opt;
}

std::vector<netip::Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<netip::Prefix> out;
  for (auto t : texts) out.push_back(*netip::ParsePrefix(t));
  return out;
}

// Locations of the downloadable data; only their paths are significant.
constexpr std::string_view kRuleDataBase = "https://github.com/zarvo-project/rule-data/releases/download/latest/";
constexpr std::string_view kDashboardZip = "https://github.com/zarvo-project/dashboard/archive/refs/heads/gh-pages.zip";

}  // namespace

const structure::RecordInfo& RawCors::Fields() {
  using S = RawCors;
  static const structure::RecordInfo info("RawCors", {
      ZARVO_YAML(S, AllowOrigins, "allow-origins"),
      ZARVO_YAML(S, AllowPrivateNetwork, "allow-private-network"),
  });
  return info;
}

const structure::RecordInfo& RawNTP::Fields() {
  using S = RawNTP;
  static const structure::RecordInfo info("RawNTP", {
      ZARVO_YAML(S, Enable, "enable"),
      ZARVO_YAML(S, Server, "server"),
      ZARVO_YAML(S, Port, "port"),
      ZARVO_YAML(S, Interval, "interval"),
      ZARVO_YAML(S, DialerProxy, "dialer-proxy"),
      ZARVO_YAML(S, WriteToSystem, "write-to-system"),
  });
  return info;
}

const structure::RecordInfo& RawTLS::Fields() {
  using S = RawTLS;
  static const structure::RecordInfo info("RawTLS", {
      ZARVO_YAML(S, Certificate, "certificate"),
      ZARVO_YAML(S, PrivateKey, "private-key"),
      ZARVO_YAML(S, ClientAuthType, "client-auth-type"),
      ZARVO_YAML(S, ClientAuthCert, "client-auth-cert"),
      ZARVO_YAML(S, EchKey, "ech-key"),
      ZARVO_YAML(S, CustomTrustCert, "custom-certifactes"),
  });
  return info;
}

const structure::RecordInfo& RawTuicServer::Fields() {
  using S = RawTuicServer;
  static const structure::RecordInfo info("RawTuicServer", {
      ZARVO_YAML(S, Enable, "enable"),
      ZARVO_YAML(S, Listen, "listen"),
      ZARVO_YAML(S, Token, "token"),
      ZARVO_YAML(S, Users, "users"),
      ZARVO_YAML(S, Certificate, "certificate"),
      ZARVO_YAML(S, PrivateKey, "private-key"),
      ZARVO_YAML(S, CongestionController, "congestion-controller"),
      ZARVO_YAML(S, MaxIdleTime, "max-idle-time"),
      ZARVO_YAML(S, AuthenticationTimeout, "authentication-timeout"),
      ZARVO_YAML(S, ALPN, "alpn"),
      ZARVO_YAML(S, MaxUdpRelayPacketSize, "max-udp-relay-packet-size"),
      ZARVO_YAML(S, CWND, "cwnd"),
  });
  return info;
}

const structure::RecordInfo& RawIPTables::Fields() {
  using S = RawIPTables;
  static const structure::RecordInfo info("RawIPTables", {
      ZARVO_YAML(S, Enable, "enable"),
      ZARVO_YAML(S, InboundInterface, "inbound-interface"),
      ZARVO_YAML(S, Bypass, "bypass"),
      ZARVO_YAML(S, DnsRedirect, "dns-redirect"),
  });
  return info;
}

const structure::RecordInfo& RawExperimental::Fields() {
  using S = RawExperimental;
  static const structure::RecordInfo info("RawExperimental", {
      ZARVO_YAML(S, Fingerprints, "fingerprints"),
      ZARVO_YAML(S, QUICGoDisableGSO, "quic-go-disable-gso"),
      ZARVO_YAML(S, QUICGoDisableECN, "quic-go-disable-ecn"),
      ZARVO_YAML(S, IP4PEnable, "dialer-ip4p-convert"),
  });
  return info;
}

const structure::RecordInfo& RawProfile::Fields() {
  using S = RawProfile;
  static const structure::RecordInfo info("RawProfile", {
      ZARVO_YAML(S, StoreSelected, "store-selected"),
      ZARVO_YAML(S, StoreFakeIP, "store-fake-ip"),
  });
  return info;
}

const structure::RecordInfo& RawGeoXUrl::Fields() {
  using S = RawGeoXUrl;
  static const structure::RecordInfo info("RawGeoXUrl", {
      ZARVO_YAML(S, GeoIp, "geoip"),
      ZARVO_YAML(S, Mmdb, "mmdb"),
      ZARVO_YAML(S, ASN, "asn"),
      ZARVO_YAML(S, GeoSite, "geosite"),
  });
  return info;
}

const structure::RecordInfo& RawPlenkForAndroid::Fields() {
  using S = RawPlenkForAndroid;
  static const structure::RecordInfo info("RawPlenkForAndroid", {
      ZARVO_YAML(S, AppendSystemDNS, "append-system-dns"),
      ZARVO_YAML(S, UiSubtitlePattern, "ui-subtitle-pattern"),
  });
  return info;
}

const structure::RecordInfo& RawFallbackFilter::Fields() {
  using S = RawFallbackFilter;
  static const structure::RecordInfo info("RawFallbackFilter", {
      ZARVO_YAML(S, GeoIP, "geoip"),
      ZARVO_YAML(S, GeoIPCode, "geoip-code"),
      ZARVO_YAML(S, IPCIDR, "ipcidr"),
      ZARVO_YAML(S, Domain, "domain"),
      ZARVO_YAML(S, GeoSite, "geosite"),
  });
  return info;
}

const structure::RecordInfo& RawDNS::Fields() {
  using S = RawDNS;
  static const structure::RecordInfo info("RawDNS", {
      ZARVO_YAML(S, Enable, "enable"),
      ZARVO_YAML(S, PreferH3, "prefer-h3"),
      ZARVO_YAML(S, IPv6, "ipv6"),
      ZARVO_YAML(S, IPv6Timeout, "ipv6-timeout"),
      ZARVO_YAML(S, UseHosts, "use-hosts"),
      ZARVO_YAML(S, UseSystemHosts, "use-system-hosts"),
      ZARVO_YAML(S, RespectRules, "respect-rules"),
      ZARVO_YAML(S, NameServer, "nameserver"),
      ZARVO_YAML(S, Fallback, "fallback"),
      ZARVO_YAML(S, FallbackFilter, "fallback-filter"),
      ZARVO_YAML(S, FallbackLazyQuery, "fallback-lazy-query"),
      ZARVO_YAML(S, Listen, "listen"),
      ZARVO_YAML(S, ListenRoutingMark, "listen-routing-mark"),
      ZARVO_YAML(S, EnhancedMode, "enhanced-mode"),
      ZARVO_YAML(S, FakeIPRange, "fake-ip-range"),
      ZARVO_YAML(S, FakeIPRange6, "fake-ip-range6"),
      ZARVO_YAML(S, FakeIPFilter, "fake-ip-filter"),
      ZARVO_YAML(S, FakeIPFilterMode, "fake-ip-filter-mode"),
      ZARVO_YAML(S, FakeIPTTL, "fake-ip-ttl"),
      ZARVO_YAML(S, DefaultNameserver, "default-nameserver"),
      ZARVO_YAML(S, CacheAlgorithm, "cache-algorithm"),
      ZARVO_YAML(S, CacheMaxSize, "cache-max-size"),
      ZARVO_YAML(S, NameServerPolicy, "nameserver-policy"),
      ZARVO_YAML(S, ProxyServerNameserver, "proxy-server-nameserver"),
      ZARVO_YAML(S, ProxyServerNameserverPolicy, "proxy-server-nameserver-policy"),
      ZARVO_YAML(S, DirectNameServer, "direct-nameserver"),
      ZARVO_YAML(S, DirectNameServerFollowPolicy, "direct-nameserver-follow-policy"),
  });
  return info;
}

// The record's fields decode through a lconfig::Tun pointer to the same
// address.
static_assert(std::is_standard_layout_v<RawTun>);

const structure::RecordInfo& RawTun::Fields() {
  static const structure::RecordInfo info = [] {
    auto fields = lconfig::Tun::Fields().fields;
    std::erase_if(fields, [](const structure::FieldDesc& f) { return f.name == "Inet4Address"; });
    return structure::RecordInfo("RawTun", std::move(fields));
  }();
  return info;
}

const structure::RecordInfo& RawSniffingConfig::Fields() {
  using S = RawSniffingConfig;
  static const structure::RecordInfo info("RawSniffingConfig", {
      ZARVO_YAML(S, Ports, "ports"),
      ZARVO_YAML(S, OverrideDest, "override-destination"),
  });
  return info;
}

const structure::RecordInfo& RawSniffer::Fields() {
  using S = RawSniffer;
  static const structure::RecordInfo info("RawSniffer", {
      ZARVO_YAML(S, Enable, "enable"),
      ZARVO_YAML(S, OverrideDest, "override-destination"),
      ZARVO_YAML(S, Sniffing, "sniffing"),
      ZARVO_YAML(S, ForceDomain, "force-domain"),
      ZARVO_YAML(S, SkipSrcAddress, "skip-src-address"),
      ZARVO_YAML(S, SkipDstAddress, "skip-dst-address"),
      ZARVO_YAML(S, SkipDomain, "skip-domain"),
      ZARVO_YAML(S, Ports, "port-whitelist"),
      ZARVO_YAML(S, ForceDnsMapping, "force-dns-mapping"),
      ZARVO_YAML(S, ParsePureIP, "parse-pure-ip"),
      ZARVO_YAML(S, Sniff, "sniff"),
  });
  return info;
}

const structure::RecordInfo& RawConfig::Fields() {
  using S = RawConfig;
  static const structure::RecordInfo info("RawConfig", {
      ZARVO_YAML(S, Port, "port"),
      ZARVO_YAML(S, SocksPort, "socks-port"),
      ZARVO_YAML(S, RedirPort, "redir-port"),
      ZARVO_YAML(S, TProxyPort, "tproxy-port"),
      ZARVO_YAML(S, MixedPort, "mixed-port"),
      ZARVO_YAML(S, ShadowSocksConfig, "ss-config"),
      ZARVO_YAML(S, VmessConfig, "vmess-config"),
      ZARVO_YAML(S, InboundTfo, "inbound-tfo"),
      ZARVO_YAML(S, InboundMPTCP, "inbound-mptcp"),
      ZARVO_YAML(S, Authentication, "authentication"),
      ZARVO_YAML(S, SkipAuthPrefixes, "skip-auth-prefixes"),
      ZARVO_YAML(S, LanAllowedIPs, "lan-allowed-ips"),
      ZARVO_YAML(S, LanDisAllowedIPs, "lan-disallowed-ips"),
      ZARVO_YAML(S, AllowLan, "allow-lan"),
      ZARVO_YAML(S, BindAddress, "bind-address"),
      ZARVO_YAML(S, Mode, "mode"),
      ZARVO_YAML(S, UnifiedDelay, "unified-delay"),
      ZARVO_YAML(S, LogLevel, "log-level"),
      ZARVO_YAML(S, IPv6, "ipv6"),
      ZARVO_YAML(S, ExternalController, "external-controller"),
      ZARVO_YAML(S, ExternalControllerRoutingMark, "external-controller-routing-mark"),
      ZARVO_YAML(S, ExternalControllerPipe, "external-controller-pipe"),
      ZARVO_YAML(S, ExternalControllerUnix, "external-controller-unix"),
      ZARVO_YAML(S, ExternalControllerTLS, "external-controller-tls"),
      ZARVO_YAML(S, ExternalControllerCors, "external-controller-cors"),
      ZARVO_YAML(S, ExternalUI, "external-ui"),
      ZARVO_YAML(S, ExternalUIURL, "external-ui-url"),
      ZARVO_YAML(S, ExternalUIName, "external-ui-name"),
      ZARVO_YAML(S, ExternalDohServer, "external-doh-server"),
      ZARVO_YAML(S, Secret, "secret"),
      ZARVO_YAML(S, Interface, "interface-name"),
      ZARVO_YAML(S, RoutingMark, "routing-mark"),
      ZARVO_YAML(S, Tunnels, "tunnels"),
      ZARVO_YAML(S, GeoAutoUpdate, "geo-auto-update"),
      ZARVO_YAML(S, GeoUpdateInterval, "geo-update-interval"),
      ZARVO_YAML(S, GeodataMode, "geodata-mode"),
      ZARVO_YAML(S, GeodataLoader, "geodata-loader"),
      ZARVO_YAML(S, GeositeMatcher, "geosite-matcher"),
      ZARVO_YAML(S, TCPConcurrent, "tcp-concurrent"),
      ZARVO_YAML(S, FindProcessMode, "find-process-mode"),
      ZARVO_YAML(S, GlobalClientFingerprint, "global-client-fingerprint"),
      ZARVO_YAML(S, GlobalUA, "global-ua"),
      ZARVO_YAML(S, ETagSupport, "etag-support"),
      ZARVO_YAML(S, KeepAliveIdle, "keep-alive-idle"),
      ZARVO_YAML(S, KeepAliveInterval, "keep-alive-interval"),
      ZARVO_YAML(S, DisableKeepAlive, "disable-keep-alive"),
      ZARVO_YAML(S, ProxyProvider, "proxy-providers"),
      ZARVO_YAML(S, RuleProvider, "rule-providers"),
      ZARVO_YAML(S, Proxy, "proxies"),
      ZARVO_YAML(S, ProxyGroup, "proxy-groups"),
      ZARVO_YAML(S, Rule, "rules"),
      ZARVO_YAML(S, SubRules, "sub-rules"),
      ZARVO_YAML(S, Listeners, "listeners"),
      ZARVO_YAML(S, Hosts, "hosts"),
      ZARVO_YAML(S, DNS, "dns"),
      ZARVO_YAML(S, NTP, "ntp"),
      ZARVO_YAML(S, Tun, "tun"),
      ZARVO_YAML(S, TuicServer, "tuic-server"),
      ZARVO_YAML(S, IPTables, "iptables"),
      ZARVO_YAML(S, Experimental, "experimental"),
      ZARVO_YAML(S, Profile, "profile"),
      ZARVO_YAML(S, GeoXUrl, "geox-url"),
      ZARVO_YAML(S, Sniffer, "sniffer"),
      ZARVO_YAML(S, TLS, "tls"),
      ZARVO_YAML(S, PlenkForAndroid, "plenk-for-android"),
  });
  return info;
}

#undef ZARVO_YAML

RawConfig DefaultRawConfig() {
  RawConfig c;
  c.LanAllowedIPs = Prefixes({"0.0.0.0/0", "::/0"});
  c.BindAddress = "*";
  c.Mode = tunnel::TunnelMode::Rule;
  c.LogLevel = log::LogLevel::Info;
  c.IPv6 = true;
  c.ExternalControllerCors.AllowOrigins = {"*"};
  c.ExternalControllerCors.AllowPrivateNetwork = true;
  c.ExternalUIURL = std::string(kDashboardZip);
  c.GeoUpdateInterval = 24;
  c.GeodataMode = geodata::GeodataMode();
  c.GeodataLoader = "memconservative";
  c.FindProcessMode = process::FindProcessMode::Strict;
  c.GlobalUA = "plenk.orvo/" + constant::EngineVersion();
  c.ETagSupport = true;

  c.NTP.Server = "pool.ntp.org";
  c.NTP.Port = 123;
  c.NTP.Interval = 30;

  c.TuicServer.MaxIdleTime = 15000;
  c.TuicServer.AuthenticationTimeout = 1000;
  c.TuicServer.ALPN = {"h3"};
  c.TuicServer.MaxUdpRelayPacketSize = 1500;

  c.IPTables.InboundInterface = "lo";
  c.IPTables.DnsRedirect = true;

  c.Experimental.QUICGoDisableECN = true;
  c.Profile.StoreSelected = true;

  c.GeoXUrl.GeoIp = std::string(kRuleDataBase) + "geoip.dat";
  c.GeoXUrl.Mmdb = std::string(kRuleDataBase) + "geoip.vexadb";
  c.GeoXUrl.ASN = std::string(kRuleDataBase) + "GeoLite2-ASN.mmdb";
  c.GeoXUrl.GeoSite = std::string(kRuleDataBase) + "geosite.dat";

  RawDNS& d = c.DNS;
  d.IPv6Timeout = 100;
  d.UseHosts = true;
  d.UseSystemHosts = true;
  d.NameServer = {"https://cloudflare-dns.com/dns-query", "tls://1.1.1.1:853"};
  d.FallbackFilter.GeoIP = true;
  d.FallbackFilter.GeoIPCode = "CN";
  d.EnhancedMode = constant::DNSMode::Mapping;  // "redir-host"
  d.FakeIPRange = "198.18.0.1/16";
  // The names the operating system resolves for its connectivity probe:
  // a fake address would make it report the network as offline.
  d.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  d.FakeIPFilterMode = constant::FilterMode::BlackList;
  d.FakeIPTTL = 1;
  d.DefaultNameserver = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "208.67.222.222"};

  RawTun& t = c.Tun;
  t.Stack = constant::TUNStack::Mips;
  t.DNSHijack = {"0.0.0.0:53"};
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.Inet6Address = Prefixes({"fdfe:dcba:9876::1/126"});
  t.RecvMsgX = true;
  t.ProcessorsPerChannel = 1;

  RawSniffer& s = c.Sniffer;
  s.OverrideDest = true;
  s.ForceDnsMapping = true;
  s.ParsePureIP = true;
  return c;
}

Result<value::Value> ReadConfigDocument(std::string_view bytes) {
  // The document is read with no keys: an encrypted one is refused.
  auto plain = age::DecryptBytes(bytes, {});
  if (!plain) return Fail(Errorf("decrypt config error: {}", plain.error()));
  return value::ParseYAML(*plain);
}

Result<RawConfig> DecodeRawConfig(const value::Value& doc) {
  RawConfig cfg = DefaultRawConfig();
  if (doc.IsNull()) return cfg;
  structure::Decoder decoder(YamlDecoderOption());
  if (auto r = decoder.Decode(doc, &cfg); !r) return Fail(r.error());
  return cfg;
}

bool IsRawConfigKey(std::string_view key) {
  // The keys of the fields' yaml tags (`yaml:"key,omitempty"`).
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& f : RawConfig::Fields().fields) {
      std::string_view tag = f.tag;
      const size_t at = tag.find("yaml:\"");
      if (at == std::string_view::npos) continue;
      tag.remove_prefix(at + 6);
      out.emplace(tag.substr(0, tag.find_first_of(",\"")));
    }
    return out;
  }();
  return keys.contains(key);
}

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  auto doc = ReadConfigDocument(bytes);
  if (!doc) return Fail(doc.error());
  return DecodeRawConfig(*doc);
}

}  // namespace zarvo::config
