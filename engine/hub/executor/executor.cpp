#include "engine/hub/executor/executor.h"

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/async/runtime.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/http/http.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/profile/profile.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/updater/updater.h"
#include "engine/dns/exchange.h"
#include "engine/dns/server.h"
#include "engine/dns/system_client.h"
#include "engine/hub/executor/steps.h"
#include "engine/listener/inner/inner.h"
#include "engine/log/log.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/statistic/statistic.h"
#include "platform/platform.h"

namespace zarvo::executor {

namespace {

// Serialises whole applies; nothing else takes it.
std::mutex& ApplyLock() {
  static std::mutex mu;
  return mu;
}

// Runs a coroutine on the engine runtime and waits for it on this (plain)
// thread.
template <class T>
T BlockOn(async::Task<T> task) {
  auto fut = boost::asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(task),
                                   boost::asio::use_future);
  return fut.get();
}

// ---- the engine's system resolver ----

dns::ClientPtr PlainUdpClient(std::string addr, std::string proxyName) {
  return dns::NewClient(std::move(addr), nullptr, "udp", {}, nullptr, std::move(proxyName));
}

async::Task<Result<dns::Msg>> BatchAll(async::Context ctx, dns::Msg query,
                                       std::vector<dns::ClientPtr> clients) {
  auto batch = dns::BatchExchange(std::move(ctx), std::move(clients), std::move(query));
  auto r = co_await std::move(batch);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

// The system's nameservers asked directly (not the OS's name service), with
// the default public pair while the system lists none that is usable.
resolver::ResolverPtr NewEngineSystemResolver() {
  std::vector<dns::ClientPtr> defaults;
  for (auto& addr : dns::SystemDefaultNameservers()) defaults.push_back(PlainUdpClient(addr, ""));
  auto sys =
      dns::NewSystemClient({.makeUdp = PlainUdpClient, .batch = BatchAll, .defaultNS = std::move(defaults)});
  return dns::NewResolverWithClients({std::move(sys)}, true);
}

// What only the first apply installs.
void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    cachefile::InstallFakeIpStore();
    resolver::SystemDnsResolver().Store(NewEngineSystemResolver());
  });
}

void updateCertificates(const std::shared_ptr<config::TLS>& tls) {
  ca::ResetCertificate();
  if (!tls) return;
  for (const auto& cert : tls->CustomTrustCert) {
    if (auto r = ca::AddCertificate(cert); !r) log::Warnln("%s\nadd error: %s", cert, r.error().Text());
  }
}

void updateHosts(const resolver::HostsPtr& hosts) { resolver::EngineHosts().Store(hosts); }

// A usable resolver (one with a main client) or, failing that, the main one.
resolver::ResolverPtr UsableOr(const dns::ResolverPtr& r, const dns::ResolverPtr& main) {
  if (r && r->Invalid()) return r;
  return main;
}

async::Task<void> InitialOne(std::shared_ptr<constant::provider::Provider> p, std::string kind) {
  const std::string name = p->Name();
  if (p->VehicleType() == constant::provider::VehicleType::Compatible)
    log::Infoln("Start initial compatible provider %s", name);
  else
    log::Infoln("Start initial provider %s", name);
  auto init = p->Initial();
  auto r = co_await std::move(init);
  if (!r) log::Errorln("initial %s provider %s error: %s", kind, name, r.error().Text());
}

template <class Map>
void LoadAll(const Map& providers, const std::string& kind) {
  // Every provider starts at once; each future is awaited below.
  std::vector<std::future<void>> running;
  running.reserve(providers.size());
  for (const auto& [name, p] : providers) {
    if (!p) continue;
    running.push_back(boost::asio::co_spawn(async::Runtime::Default().NextExecutor(), InitialOne(p, kind),
                                            boost::asio::use_future));
  }
  for (auto& f : running) f.get();
}

bool InPrivateRange(const netip::Prefix& p) {
  static const std::vector<netip::Prefix> ranges = [] {
    std::vector<netip::Prefix> v;
    for (const char* s : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                          "fc00::/7", "fe80::/10", "::1/128"})
      v.push_back(*netip::ParsePrefix(s));
    return v;
  }();
  const netip::Prefix m = p.Masked();
  netip::Addr addr = m.addr();
  int bits = m.bits();
  if (addr.Is4In6()) {  // an IPv4-mapped prefix counts as the IPv4 one it covers
    addr = addr.Unmap();
    bits -= 96;
    if (bits < 0) return false;
  }
  for (const auto& r : ranges)
    if (r.bits() <= bits && r.Contains(addr)) return true;
  return false;
}

}  // namespace

// ---- the steps ----

void updateExperimental(const config::Experimental& c) {
  if (c.QUICGoDisableGSO) (void)platform::SetEnv("QUIC_GO_DISABLE_GSO", "true");
  if (c.QUICGoDisableECN) (void)platform::SetEnv("QUIC_GO_DISABLE_ECN", "true");
  resolver::SetIP4PEnable(c.IP4PEnable);
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
  auto authenticator = auth::NewAuthenticator(users);
  lconfig::DefaultAuthStore()->SetAuthenticator(authenticator);
  if (authenticator) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const std::shared_ptr<sniff::Config>& snifferConfig, const tunnel::TunnelPtr& tunnel) {
  const sniff::Config cfg = snifferConfig ? *snifferConfig : sniff::Config{};
  auto [dispatcher, err] = sniff::NewDispatcher(cfg);
  if (err) log::Warnln("initial sniffer failed, err:%s", err->Text());
  tunnel->UpdateSnifferBlocking(dispatcher);
  if (cfg.Enable)
    log::Infoln("Sniffer is loaded and working");
  else
    log::Infoln("Sniffer is closed");
}

void updateDNS(const std::shared_ptr<config::DNS>& c, bool generalIPv6) {
  if (!c || !c->Enable) {
    resolver::EngineResolver().Store(nullptr);
    resolver::EngineEnhancer().Store(nullptr);
    resolver::EngineDnsService().Store(nullptr);
    resolver::ProxyServerAddrResolver().Store(nullptr);
    resolver::DirectDialResolver().Store(nullptr);
    dns::ReCreateServer("", nullptr, nullptr);
    return;
  }
  const bool ipv6 = c->IPv6 && generalIPv6;
  dns::Resolvers r = dns::NewResolver(dns::Config{
      .Main = c->NameServer,
      .Fallback = c->Fallback,
      .Default = c->DefaultNameserver,
      .ProxyServer = c->ProxyServerNameserver,
      .DirectServer = c->DirectNameServer,
      .DirectFollowPolicy = c->DirectFollowPolicy,
      .IPv6 = ipv6,
      .IPv6Timeout = c->IPv6Timeout,
      .FallbackIPFilter = c->FallbackIPFilter,
      .FallbackDomainFilter = c->FallbackDomainFilter,
      .FallbackLazyQuery = c->FallbackLazyQuery,
      .NameServerPolicy = c->NameServerPolicy,
      .ProxyServerPolicy = c->ProxyServerPolicy,
      .CacheAlgorithm = c->CacheAlgorithm,
      .CacheSize = c->CacheMaxSize,
  });
  auto enhancer = dns::NewEnhancer(ipv6, c->EnhancedMode, c->FakeIPPool, c->FakeIPPool6,
                                   c->FakeIPSkipper ? *c->FakeIPSkipper : fakeip::Skipper{},
                                   static_cast<int>(c->FakeIPTTL), c->UseHosts);
  // The fake-IP mappings handed out so far stay valid across the apply.
  if (auto old = std::dynamic_pointer_cast<const dns::ResolverEnhancer>(resolver::EngineEnhancer().Load()))
    enhancer->PatchFrom(*old);
  auto service = dns::NewService(r, enhancer);

  resolver::EngineResolver().Store(r.Main);
  resolver::EngineEnhancer().Store(enhancer);
  resolver::EngineDnsService().Store(service);
  resolver::SetSystemHostsEnabled(c->UseSystemHosts);
  resolver::ProxyServerAddrResolver().Store(UsableOr(r.ProxyResolver, r.Main));
  resolver::DirectDialResolver().Store(UsableOr(r.DirectResolver, r.Main));

  // A routing mark needs the inbound socket factory; without one the DNS
  // server's own sockets (one UDP socket per I/O thread) serve.
  std::shared_ptr<constant::InboundListenConfig> lc;
  if (c->ListenRoutingMark != 0)
    lc = std::make_shared<inbound::ListenConfig>(static_cast<int>(c->ListenRoutingMark));
  else
    lc = dns::NewPlainListenConfig();
  dns::ReCreateServer(c->Listen, std::move(lc), std::move(service));
}

void updateNTP(const std::shared_ptr<config::NTP>& c, const tunnel::TunnelPtr& tunnel) {
  if (!c || !c->Enable) {
    ntp::ReCreateNTPService("", 0, "", tunnel, false);
    return;
  }
  ntp::ReCreateNTPService(netip::JoinHostPort(c->Server, std::to_string(c->Port)), c->Interval,
                          c->DialerProxy, tunnel, c->WriteToSystem);
}

bool OpensProxyToPublic(const config::General& general, bool hasUsers) {
  if (!general.Inbound.AllowLan || hasUsers) return false;
  for (const auto& p : general.Inbound.LanAllowedIPs)
    if (p.IsValid() && !InPrivateRange(p)) return true;
  return false;
}

void WarnIfOpenProxy(const config::General& general) {
  if (OpensProxyToPublic(general, lconfig::DefaultAuthStore()->Authenticator() != nullptr))
    log::Warnln(
        "allow-lan is on without authentication and lan-allowed-ips admits non-private addresses: "
        "anyone who can reach the proxy ports may use them");
}


void updateListeners(const config::General& general, const config::ListenerMap& listeners, bool force,
                     const tunnel::TunnelPtr& tunnel) {
  listener::PatchInboundListeners({listeners.begin(), listeners.end()}, tunnel, true);
  if (!force) return;

  const config::Inbound& in = general.Inbound;
  WarnIfOpenProxy(general);
  listener::SetAllowLan(in.AllowLan);
  inbound::SetSkipAuthPrefixes(in.SkipAuthPrefixes);
  inbound::SetAllowedIPs(in.LanAllowedIPs);
  inbound::SetDisAllowedIPs(in.LanDisAllowedIPs);
  listener::SetBindAddress(in.BindAddress);

  listener::ReCreateHTTP(static_cast<int>(in.Port), tunnel);
  listener::ReCreateSocks(static_cast<int>(in.SocksPort), tunnel);
  listener::ReCreateRedir(static_cast<int>(in.RedirPort), tunnel);
  listener::ReCreateTProxy(static_cast<int>(in.TProxyPort), tunnel);
  listener::ReCreateMixed(static_cast<int>(in.MixedPort), tunnel);
  listener::ReCreateShadowSocks(in.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(in.VmessConfig, tunnel);
  listener::ReCreateTuic(in.TuicServer, tunnel);
}

void updateTun(const config::General& general, const tunnel::TunnelPtr& tunnel) {
  listener::ReCreateTun(general.Inbound.Tun, tunnel);
}

void updateTunnels(const std::vector<lconfig::Tunnel>& tunnels, const tunnel::TunnelPtr& tunnel) {
  listener::PatchTunnel(tunnels, tunnel);
}

void initInnerTcp(const tunnel::TunnelPtr& tunnel) {
  // The dialers over outbounds (multiplex carriers with `statistic`, dialer
  // proxies) list their connections in this tunnel's manager.
  constant::SetDefaultStatistic(statistic::NewStatistic(tunnel->manager()));
  std::weak_ptr<tunnel::Tunnel> weak = tunnel;
  http::SetInnerHandler([weak](std::string address, std::string proxy) -> Result<net::ConnPtr> {
    auto t = weak.lock();
    if (!t) return Fail(inner::ErrTunnelUninitialized());
    return inner::HandleTcp(std::move(t), std::move(address), std::move(proxy));
  });
}

void loadProvider(const config::ProviderMap& providers) { LoadAll(providers, "proxy"); }
void loadProvider(const config::RuleProviderMap& providers) { LoadAll(providers, "rule"); }

void updateProfile(const config::Config& cfg) {
  const bool store = cfg.Profile && cfg.Profile->StoreSelected;
  profile::StoreSelected.store(store);
  if (store) patchSelectGroup(cfg.Proxies);
}

void patchSelectGroup(const config::ProxyMap& proxies) {
  auto selected = cachefile::Cache()->SelectedMap();
  if (!selected || selected->empty()) return;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    auto adapter = proxy->Adapter();
    auto* group = dynamic_cast<outboundgroup::SelectAble*>(adapter.get());
    if (!group) continue;
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    group->ForceSet(it->second);
  }
}

void updateUpdater(const config::Config& cfg) {
  if (cfg.General) {
    geodata::SetGeoAutoUpdate(cfg.General->GeoAutoUpdate);
    geodata::SetGeoUpdateInterval(cfg.General->GeoUpdateInterval);
  }
  const config::Controller ctl = cfg.Controller ? *cfg.Controller : config::Controller{};
  auto u = updater::NewUiUpdater(ctl.ExternalUI, ctl.ExternalUIURL, ctl.ExternalUIName);
  updater::SetDefaultUiUpdater(u);
  BlockOn(u->AutoDownloadUI());
}

// ---- the apply ----

namespace {

Result<void> applyConfig(const config::Config& cfg, bool force, const BeforeRunning& beforeRunning) {
  std::lock_guard lock(ApplyLock());  // 1: released on every way out
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  const config::General general = cfg.General ? *cfg.General : config::General{};

  log::SetLevel(general.LogLevel);                                                    // 2
  tunnel->SetStatus(tunnel::TunnelStatus::Suspend);                                   // 3
  updateCertificates(cfg.TLS);                                                        // 4
  updateExperimental(cfg.Experimental ? *cfg.Experimental : config::Experimental{});  // 5
  updateUsers(cfg.Users);                                                             // 6
  tunnel->UpdateProxiesBlocking(cfg.Proxies, cfg.Providers);                          // 7
  tunnel->UpdateRulesBlocking(cfg.Rules, cfg.SubRules, cfg.RuleProviders);            // 8
  updateSniffer(cfg.Sniffer, tunnel);                                                 // 9
  updateHosts(cfg.Hosts);                                                             // 10
  config::updateGeneral(general, true);                                               // 11
  updateDNS(cfg.DNS, general.IPv6);                                                   // 12
  updateNTP(cfg.NTP, tunnel);                                                         // 13
  updateListeners(general, cfg.Listeners, force, tunnel);                             // 14
  updateTun(general, tunnel);                                                         // 15
  updateTunnels(cfg.Tunnels, tunnel);                                                 // 16
  tunnel->SetStatus(tunnel::TunnelStatus::Inner);                                     // 17
  initInnerTcp(tunnel);                                                               // 18
  loadProvider(cfg.Providers);                                                        // 19
  updateProfile(cfg);                                                                 // 20
  loadProvider(cfg.RuleProviders);                                                    // 21
  if (beforeRunning) {                                                                // 22
    if (auto r = beforeRunning(); !r) return r;
  }
  // 23: nothing to collect; what the old configuration alone held was freed
  // when the tunnel and the slots dropped it.
  tunnel->SetStatus(tunnel::TunnelStatus::Running);  // 24
  updateUpdater(cfg);                                // 25
  resolver::ResetConnection();                       // 26
  return {};
}

}  // namespace

Result<void> ZarvoApplyConfig(std::shared_ptr<const config::Config> cfg, bool force,
                              BeforeRunning beforeRunning) {
  if (!cfg) return Fail(Error("configuration is empty"));
  InstallOnce();
  config::InstallNameServerParser();
  return applyConfig(*cfg, force, beforeRunning);
}

void Shutdown() {
  listener::Cleanup();
  if (auto e = std::dynamic_pointer_cast<const dns::ResolverEnhancer>(resolver::EngineEnhancer().Load()))
    e->StoreFakePoolState();
  log::Warnln("Harlun shutting down");
}

}  // namespace zarvo::executor
