// The configuration document as read: one record per section, every key
// with its default. DefaultRawConfig fills the defaults; UnmarshalRawConfig
// decodes a document over them (unknown keys ignored, a key of the wrong
// type fails). ParseRawConfig (config.h) turns the result into Config.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/value.h"
#include "engine/component/process/process.h"
#include "engine/constant/types.h"
#include "engine/listener/config/config.h"
#include "engine/listener/config/tun.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::config {

struct RawCors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
  static const structure::RecordInfo& Fields();
};

struct RawNTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
  static const structure::RecordInfo& Fields();
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;  // key "custom-certifactes"
  static const structure::RecordInfo& Fields();
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // milliseconds
  int64_t AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t CWND = 0;
  static const structure::RecordInfo& Fields();
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
  static const structure::RecordInfo& Fields();
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;  // key "dialer-ip4p-convert"
  static const structure::RecordInfo& Fields();
};

struct RawProfile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
  static const structure::RecordInfo& Fields();
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  static const structure::RecordInfo& Fields();
};

struct RawPlenkForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  static const structure::RecordInfo& Fields();
};

struct RawFallbackFilter {
  bool GeoIP = false;
  std::string GeoIPCode;
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  static const structure::RecordInfo& Fields();
};

// The `dns` section. Lists that default to "none" (absent) and those that
// default to empty are both plain vectors: an absent list and an empty one
// mean the same to the parser.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  bool UseHosts = false;
  bool UseSystemHosts = false;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int64_t ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::string FakeIPRange;
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int64_t FakeIPTTL = 0;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Key to a text or a list of texts, in document order.
  value::Mapping NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  value::Mapping ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  static const structure::RecordInfo& Fields();
};

// The `tun` section: the TUN inbound's record read without inet4-address,
// which the parser derives from the fake-IP range (the key is ignored).
struct RawTun : lconfig::Tun {
  RawTun() { Stack = constant::TUNStack::Mips; }
  static const structure::RecordInfo& Fields();
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;  // key "override-destination"
  static const structure::RecordInfo& Fields();
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = false;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;  // key "port-whitelist"
  bool ForceDnsMapping = false;
  bool ParsePureIP = false;
  // Sniffer name as written -> its setting, in document order.
  std::vector<std::pair<std::string, RawSniffingConfig>> Sniff;
  static const structure::RecordInfo& Fields();
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string ExternalController;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;  // key "interface-name"
  int64_t RoutingMark = 0;
  std::vector<lconfig::Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;  // hours
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0;      // seconds
  int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;

  // Sections handed to their parsers as read. Mappings keep document order.
  value::Mapping ProxyProvider;  // "proxy-providers": name -> option mapping
  value::Mapping RuleProvider;   // "rule-providers": name -> option mapping
  value::Sequence Proxy;         // "proxies": option mappings
  value::Sequence ProxyGroup;    // "proxy-groups": option mappings
  std::vector<std::string> Rule; // "rules"
  value::Mapping SubRules;       // "sub-rules": name -> list of rule lines
  value::Sequence Listeners;     // "listeners": option mappings
  value::Mapping Hosts;          // "hosts": name -> text or list of texts

  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawPlenkForAndroid PlenkForAndroid;

  static const structure::RecordInfo& Fields();
};

// Every default of the document; fresh lists and maps per call.
RawConfig DefaultRawConfig();

// Decrypts (an armoured document fails: "decrypt config error: %w"), then
// decodes the YAML over the defaults: anchors, aliases and merge keys
// resolved, unknown keys skipped, a wrong type fails with the reader's error.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);
// The two halves of UnmarshalRawConfig, for a caller that reads the same
// document for more than the engine: the bytes decrypted and read as YAML,
// then the document decoded over the defaults.
Result<value::Value> ReadConfigDocument(std::string_view bytes);
Result<RawConfig> DecodeRawConfig(const value::Value& doc);

// Whether the document's top level has a field named key; the decoder skips
// any other key without a word.
bool IsRawConfigKey(std::string_view key);

}  // namespace zarvo::config
