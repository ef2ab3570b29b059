// The whole parse: the section parsers in their fixed order over one raw
// record, with the document's general switches applied for its duration.
#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#include "engine/component/geodata/geodata.h"
#include "engine/config/config.h"

namespace zarvo::config {

namespace {

// Two parses at once would each see and restore the other's temporary
// switches, so they take turns.
std::mutex& ParseMutex() {
  static std::mutex m;
  return m;
}

// Runs the restore step of the temporary general update on every way out.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(std::function<void()> restore) : restore_(std::move(restore)) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  ~RestoreOnExit() {
    if (restore_) restore_();
  }

 private:
  std::function<void()> restore_;
};

std::shared_ptr<Experimental> parseExperimental(const RawExperimental& raw) {
  return std::make_shared<Experimental>(Experimental{raw.QUICGoDisableGSO, raw.QUICGoDisableECN, raw.IP4PEnable});
}

std::shared_ptr<IPTables> parseIPTables(const RawIPTables& raw) {
  return std::make_shared<IPTables>(IPTables{raw.Enable, raw.InboundInterface, raw.Bypass, raw.DnsRedirect});
}

std::shared_ptr<NTP> parseNTP(const RawNTP& raw) {
  return std::make_shared<NTP>(
      NTP{raw.Enable, raw.Server, raw.Port, raw.Interval, raw.DialerProxy, raw.WriteToSystem});
}

std::shared_ptr<Profile> parseProfile(const RawProfile& raw) {
  return std::make_shared<Profile>(Profile{raw.StoreSelected, raw.StoreFakeIP});
}

std::shared_ptr<TLS> parseTLS(const RawTLS& raw) {
  return std::make_shared<TLS>(
      TLS{raw.Certificate, raw.PrivateKey, raw.ClientAuthType, raw.ClientAuthCert, raw.EchKey, raw.CustomTrustCert});
}

// Without IPv6 (switched off, or no global address on this machine) the
// IPv6 fake-IP range and the TUN's IPv6 address are dropped before the DNS
// and TUN parsers read them.
void parseIPV6(RawConfig& raw) {
  if (raw.IPv6 && verifyIP6()) return;
  raw.DNS.FakeIPRange6.clear();
  raw.Tun.Inet6Address.clear();
}

// The record's numbers are ints; a document value beyond them is held at
// the nearest end instead of wrapping round.
int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

void parseTuicServer(const RawTuicServer& raw, General& general) {
  sing::TuicServer& t = general.Inbound.TuicServer;
  t = sing::TuicServer{};
  t.Enable = raw.Enable;
  t.Listen = raw.Listen;
  t.Token = raw.Token;
  t.Users.assign(raw.Users.begin(), raw.Users.end());
  t.Certificate = raw.Certificate;
  t.PrivateKey = raw.PrivateKey;
  t.CongestionController = raw.CongestionController;
  t.MaxIdleTime = ClampInt(raw.MaxIdleTime);
  t.AuthenticationTimeout = ClampInt(raw.AuthenticationTimeout);
  t.ALPN = raw.ALPN;
  t.MaxUdpRelayPacketSize = ClampInt(raw.MaxUdpRelayPacketSize);
  t.CWND = ClampInt(raw.CWND);
}

Result<std::shared_ptr<Config>> ParseLocked(RawConfig rawCfg) {
  auto config = std::make_shared<Config>();

  log::Infoln("Start initial configuration in progress");
  const auto startTime = std::chrono::steady_clock::now();

  auto general = parseGeneral(rawCfg);
  config->General = general;

  // The rule, DNS and geodata parsers below read the document's switches.
  RestoreOnExit restore(temporaryUpdateGeneral(*general));

  auto controller = parseController(rawCfg);
  if (!controller) return Fail(controller.error());
  config->Controller = std::move(*controller);

  config->Experimental = parseExperimental(rawCfg.Experimental);
  config->IPTables = parseIPTables(rawCfg.IPTables);
  config->NTP = parseNTP(rawCfg.NTP);
  config->Profile = parseProfile(rawCfg.Profile);
  config->TLS = parseTLS(rawCfg.TLS);

  auto proxies = parseProxies(rawCfg);
  if (!proxies) return Fail(proxies.error());
  config->Proxies = std::move(proxies->proxies);
  config->Providers = std::move(proxies->providers);

  auto listeners = parseListeners(rawCfg);
  if (!listeners) return Fail(listeners.error());
  config->Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: %s", geodata::LoaderName());
  log::Infoln("Geosite Matcher implementation: %s", geodata::SiteMatcher());

  auto ruleProviders = parseRuleProviders(rawCfg);
  if (!ruleProviders) return Fail(ruleProviders.error());
  config->RuleProviders = std::move(*ruleProviders);

  auto subRules = parseSubRules(rawCfg, config->Proxies, config->RuleProviders);
  if (!subRules) return Fail(subRules.error());
  config->SubRules = std::move(*subRules);

  auto rules = parseRules(rawCfg.Rule, config->Proxies, config->RuleProviders, config->SubRules, "rules");
  if (!rules) return Fail(rules.error());
  config->Rules = std::move(*rules);

  auto hosts = parseHosts(rawCfg);
  if (!hosts) return Fail(hosts.error());
  config->Hosts = std::move(*hosts);

  parseIPV6(rawCfg);

  auto dnsCfg = parseDNS(rawCfg, config->RuleProviders);
  if (!dnsCfg) return Fail(dnsCfg.error());
  config->DNS = std::move(*dnsCfg);

  if (auto r = parseTun(*config->DNS, *general, rawCfg.Tun); !r) return Fail(r.error());

  parseTuicServer(rawCfg.TuicServer, *general);

  config->Users = parseAuthentication(rawCfg.Authentication);

  config->Tunnels = rawCfg.Tunnels;
  for (const lconfig::Tunnel& t : config->Tunnels) {
    if (!t.Proxy.empty() && !config->Proxies.contains(t.Proxy))
      return Fail(Errorf("tunnel proxy {} not found", t.Proxy));
  }

  auto sniffer = parseSniffer(config->RuleProviders, rawCfg.Sniffer);
  if (!sniffer) return Fail(sniffer.error());
  config->Sniffer = std::move(*sniffer);

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(elapsed.count()));
  return config;
}

}  // namespace

Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig rawCfg) {
  std::lock_guard lk(ParseMutex());
  return ParseLocked(std::move(rawCfg));
}

Result<std::shared_ptr<Config>> Parse(std::string_view buf) {
  InstallNameServerParser();
  auto doc = ReadConfigDocument(buf);
  if (!doc) return Fail(doc.error());
  return ParseDocument(*doc);
}

Result<std::shared_ptr<Config>> ParseDocument(const value::Value& doc) {
  // Outbounds with nameserver lists of their own parse them through the hook.
  InstallNameServerParser();
  auto rawCfg = DecodeRawConfig(doc);
  if (!rawCfg) return Fail(rawCfg.error());
  return ParseRawConfig(std::move(*rawCfg));
}

}  // namespace zarvo::config
