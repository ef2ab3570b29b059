// The engine's configuration record and the parsers that build it from the
// document (raw.h). Parse is the entry: read, then ParseRawConfig, whose
// section parsers run in a fixed order. The executor (engine/hub/executor)
// applies the result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"
#include "engine/component/auth/auth.h"
#include "engine/component/cidr/cidr.h"
#include "engine/component/fakeip/fakeip.h"
#include "engine/component/process/process.h"
#include "engine/component/resolver/table.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/component/trie/domain_set.h"
#include "engine/config/raw.h"
#include "engine/constant/adapters.h"
#include "engine/constant/listener.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/constant/types.h"
#include "engine/dns/config.h"
#include "engine/listener/config/config.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/sing/sing.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"
#include "platform/netif.h"

namespace zarvo::config {

using ProxyMap = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;
using ListenerMap = std::map<std::string, constant::InboundListenerPtr, std::less<>>;
using RuleProviderMap = constant::provider::RuleProviderTable;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleMap = std::map<std::string, RuleList, std::less<>>;

// ---- general and controller settings (general.cpp) ----

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  lconfig::Tun Tun;
  sing::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct General {
  config::Inbound Inbound;  // embedded: flattened in the JSON form
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::Strict;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0;      // seconds
  int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;

  // The JSON form: document keys ("geox-url" holds geo-ip, mmdb, asn, geo-site).
  value::Value ToValue() const;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

std::shared_ptr<General> parseGeneral(const RawConfig& cfg);
Result<std::shared_ptr<Controller>> parseController(const RawConfig& cfg);
// Writes each switch into the package that owns it (logging on for a real
// apply, off for the temporary one of a parse).
void updateGeneral(const General& general, bool logging);
// The switches as the engine runs with them.
std::shared_ptr<General> GetGeneral();
// Applies general for the duration of a parse; the returned step restores
// what ran before.
std::function<void()> temporaryUpdateGeneral(const General& general);
// Whether the machine has a global IPv6 address (SKIP_SYSTEM_IPV6_CHECK=true: yes).
bool verifyIP6();

// ---- small sections (parse.cpp) ----

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

// ---- domain and address lists (lists.cpp) ----

Result<std::vector<constant::DomainMatcherPtr>> parseDomain(const std::vector<std::string>& list,
                                                            trie::DomainSetBuilder* builder,
                                                            std::string_view adapterName,
                                                            const RuleProviderMap& ruleProviders);
Result<std::vector<constant::IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& list,
                                                        cidr::IpCidrSet* set, std::string_view adapterName,
                                                        const RuleProviderMap& ruleProviders);
Result<constant::DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view adapterName,
                                                      const RuleProviderMap& ruleProviders);
Result<constant::IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view adapterName,
                                              const RuleProviderMap& ruleProviders);

// ---- nameserver entries (nameserver.cpp) ----

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3);
std::string parsePureDNSServer(std::string_view server);
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);
Result<std::vector<dns::Policy>> parseNameServerPolicy(const value::Mapping& policy, std::string_view adapterName,
                                                       const RuleProviderMap& ruleProviders, bool respectRules,
                                                       bool preferH3);
// Installs parseNameServer (both flags off) as the engine's nameserver
// parsing hook. Called once at engine start, never from a static initialiser.
void InstallNameServerParser();

// ---- DNS settings (dns.cpp) ----

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int64_t ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  netip::Prefix FakeIPRange;  // invalid when not configured
  fakeip::PoolPtr FakeIPPool;
  netip::Prefix FakeIPRange6;
  fakeip::PoolPtr FakeIPPool6;
  std::shared_ptr<fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

Result<std::shared_ptr<DNS>> parseDNS(const RawConfig& cfg, const RuleProviderMap& ruleProviders);
Result<RuleList> parseFakeIPRules(const std::vector<std::string>& rules, const RuleProviderMap& ruleProviders);

// ---- TUN, sniffer, users (tun_sniffer.cpp) ----

// Fills general.Inbound.Tun; never fails.
Result<void> parseTun(const DNS& dnsCfg, General& general, const RawTun& rawTun);
Result<std::shared_ptr<sniff::Config>> parseSniffer(const RuleProviderMap& ruleProviders, const RawSniffer& snifferRaw);
std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords);

// ---- proxies, providers, groups (proxies.cpp) ----

struct ProxiesResult {
  ProxyMap proxies;
  ProviderMap providers;
};
Result<ProxiesResult> parseProxies(const RawConfig& cfg);
// Reorders the group mappings so that each comes after the groups it names.
Result<void> proxyGroupsDagSort(value::Sequence& groupsConfig);
Result<void> validateDialerProxies(const ProxyMap& proxies);

// ---- listeners, rule providers, sub-rules, rules, hosts (rules.cpp) ----

Result<ListenerMap> parseListeners(const RawConfig& cfg);
Result<RuleProviderMap> parseRuleProviders(const RawConfig& cfg);
Result<SubRuleMap> parseSubRules(const RawConfig& cfg, const ProxyMap& proxies,
                                 const RuleProviderMap& ruleProviders);
// label: "rules" (rules are wrapped) or "sub-rules[name]".
Result<RuleList> parseRules(const std::vector<std::string>& rulesConfig, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRuleMap& subRules,
                            std::string_view format);
Result<void> verifySubRuleCircularReferences(const std::string& name, const SubRuleMap& subRules,
                                             std::vector<std::string> arr);
Result<resolver::HostsPtr> parseHosts(const RawConfig& cfg);
// The machine's interfaces as the `lan` hosts value lists them; tests
// replace the lister (an empty function restores the system's).
using InterfaceLister = std::function<Result<std::vector<platform::NetInterface>>()>;
void SetHostsInterfaceListerForTest(InterfaceLister lister);

// ---- the whole record and the parse (parse.cpp) ----

struct Config {
  std::shared_ptr<config::General> General;
  std::shared_ptr<config::Controller> Controller;
  std::shared_ptr<config::Experimental> Experimental;
  std::shared_ptr<config::IPTables> IPTables;
  std::shared_ptr<config::NTP> NTP;
  std::shared_ptr<config::DNS> DNS;
  resolver::HostsPtr Hosts;
  std::shared_ptr<config::Profile> Profile;
  RuleList Rules;
  SubRuleMap SubRules;
  std::vector<auth::AuthUser> Users;
  ProxyMap Proxies;
  ListenerMap Listeners;
  ProviderMap Providers;
  RuleProviderMap RuleProviders;
  std::vector<lconfig::Tunnel> Tunnels;
  std::shared_ptr<sniff::Config> Sniffer;
  std::shared_ptr<config::TLS> TLS;
};

// The sections in their fixed order; the first error is returned as its
// parser produced it. The general switches hold the document's values while
// it runs and are restored on every way out.
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig rawCfg);
// UnmarshalRawConfig, then ParseRawConfig. Parses never overlap: a second
// caller waits for the first (the temporary switches are process-wide).
Result<std::shared_ptr<Config>> Parse(std::string_view buf);
// The same on a document ReadConfigDocument returned: the caller reads the
// bytes once and may look into the document itself.
Result<std::shared_ptr<Config>> ParseDocument(const value::Value& doc);

}  // namespace zarvo::config
