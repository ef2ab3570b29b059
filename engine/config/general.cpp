// General and controller settings. The switches live in the packages that
// read them; updateGeneral writes them there and GetGeneral reads them back,
// so this package keeps no copy of its own.
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/adapter/adapter.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/text/strconv.h"
#include "engine/common/value/json.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/http/http.h"
#include "engine/component/iface/iface.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/resource/resource.h"
#include "engine/config/config.h"
#include "engine/constant/path/path.h"
#include "engine/listener/listener.h"

namespace zarvo::config {

namespace {

// A relative path that stays inside the folder it is joined to: not empty,
// no leading slash or backslash, no colon, no reserved device name as an
// element, and no ".." step that climbs above the start.
bool IsLocalName(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.front() == '\\') return false;
  // A Windows drive prefix such as "C:" does not start with a slash, so the test above would let
  // it through; refusing every colon stops it.
  if (p.find(':') != std::string_view::npos) return false;
  int depth = 0;
  size_t start = 0;
  // The bound is inclusive so that the element after a trailing separator is looked at too: "ui/"
  // yields "ui" and then "". The last pass sets start to size + 1, which ends the loop.
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (path::IsReservedDeviceName(elem)) return false;
    if (elem == "..") {
      // The depth is tested at each step, not at the end, because a path may climb out and come
      // back. "a/../b" runs 1, 0, 1 and passes; "../a" falls to -1 at its first element and is
      // refused.
      if (--depth < 0) return false;
    } else if (!elem.empty() && elem != ".") {
      // Empty elements and "." name no folder, so they must not raise the depth; otherwise "./.."
      // would count 1, 0 and pass.
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// A null list reads as an empty one. The result is a copy, so a snapshot from GetGeneral keeps its
// ranges when the inbound package takes new ones.
std::vector<netip::Prefix> Copy(const std::shared_ptr<const std::vector<netip::Prefix>>& p) {
  return p ? *p : std::vector<netip::Prefix>{};
}

// Whole seconds, the unit updateGeneral writes back; a fraction is cut off, so 1500 ms becomes 1.
int64_t Seconds(keepalive::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

value::Value Texts(const std::vector<std::string>& list) {
  value::Sequence out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

value::Value PrefixTexts(const std::vector<netip::Prefix>& list) {
  value::Sequence out;
  for (const auto& p : list) out.emplace_back(p.ToString());
  return out;
}

// The TUIC record's JSON form, as the inbound package writes it.
value::Value TuicValue(const sing::TuicServer& t) {
  // The text is parsed back so that the record nests as a mapping instead of appearing as a quoted
  // string. If it does not parse, an empty mapping stands in and the key is still present.
  auto v = value::ParseJSON(t.String());
  return v ? std::move(*v) : value::Value(value::Mapping{});
}

// The TUN record the listener manager holds (running, else the last one it
// was given).
lconfig::Tun CurrentTun() { return listener::GetTunConf(); }

}  // namespace

// Copies the document's values and cannot fail; a removed key is merely logged. The TUIC record is
// not filled here: ParseLocked has parseTuicServer write it later into this same object, which the
// Config shares.
std::shared_ptr<General> parseGeneral(const RawConfig& cfg) {
  if (!cfg.GlobalClientFingerprint.empty())
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on "
        "the proxy instead");
  auto g = std::make_shared<General>();
  Inbound& in = g->Inbound;
  in.Port = cfg.Port;
  in.SocksPort = cfg.SocksPort;
  in.RedirPort = cfg.RedirPort;
  in.TProxyPort = cfg.TProxyPort;
  in.MixedPort = cfg.MixedPort;
  in.ShadowSocksConfig = cfg.ShadowSocksConfig;
  in.VmessConfig = cfg.VmessConfig;
  in.SkipAuthPrefixes = cfg.SkipAuthPrefixes;
  in.LanAllowedIPs = cfg.LanAllowedIPs;
  in.LanDisAllowedIPs = cfg.LanDisAllowedIPs;
  in.AllowLan = cfg.AllowLan;
  in.BindAddress = cfg.BindAddress;
  in.InboundTfo = cfg.InboundTfo;
  in.InboundMPTCP = cfg.InboundMPTCP;
  g->Mode = cfg.Mode;
  g->UnifiedDelay = cfg.UnifiedDelay;
  g->LogLevel = cfg.LogLevel;
  g->IPv6 = cfg.IPv6;
  g->Interface = cfg.Interface;
  g->RoutingMark = cfg.RoutingMark;
  g->GeoXUrl = config::GeoXUrl{cfg.GeoXUrl.GeoIp, cfg.GeoXUrl.Mmdb, cfg.GeoXUrl.ASN, cfg.GeoXUrl.GeoSite};
  g->GeoAutoUpdate = cfg.GeoAutoUpdate;
  g->GeoUpdateInterval = cfg.GeoUpdateInterval;
  g->GeodataMode = cfg.GeodataMode;
  g->GeodataLoader = cfg.GeodataLoader;
  g->GeositeMatcher = cfg.GeositeMatcher;
  g->TCPConcurrent = cfg.TCPConcurrent;
  g->FindProcessMode = cfg.FindProcessMode;
  g->GlobalUA = cfg.GlobalUA;
  g->ETagSupport = cfg.ETagSupport;
  g->KeepAliveIdle = cfg.KeepAliveIdle;
  g->KeepAliveInterval = cfg.KeepAliveInterval;
  g->DisableKeepAlive = cfg.DisableKeepAlive;
  return g;
}

// Both path checks come before the record is made, so a refused path gives an error and no
// half-filled controller. An empty path or name means not set and skips its check.
Result<std::shared_ptr<Controller>> parseController(const RawConfig& cfg) {
  if (!cfg.ExternalUI.empty() && !path::Path().IsSafePath(cfg.ExternalUI))
    return Fail(path::Path().ErrNotSafePath(cfg.ExternalUI));
  if (!cfg.ExternalUIName.empty() && !IsLocalName(cfg.ExternalUIName))
    return Fail(Errorf("external UI name is not local: {}", cfg.ExternalUIName));
  auto c = std::make_shared<Controller>();
  c->ExternalController = cfg.ExternalController;
  c->ExternalControllerTLS = cfg.ExternalControllerTLS;
  c->ExternalControllerUnix = cfg.ExternalControllerUnix;
  c->ExternalControllerPipe = cfg.ExternalControllerPipe;
  c->ExternalControllerRoutingMark = cfg.ExternalControllerRoutingMark;
  c->ExternalUI = cfg.ExternalUI;
  c->ExternalUIURL = cfg.ExternalUIURL;
  c->ExternalUIName = cfg.ExternalUIName;
  c->ExternalDohServer = cfg.ExternalDohServer;
  c->Secret = cfg.Secret;
  c->Cors = config::Cors{cfg.ExternalControllerCors.AllowOrigins, cfg.ExternalControllerCors.AllowPrivateNetwork};
  return c;
}

// Changes process-wide state that lasts until it is set again. Of the inbound settings it applies
// the TFO and MPTCP switches alone; ports, bind address, access lists and the log level stay as
// they are, so a temporary update does not disturb them.
void updateGeneral(const General& general, bool logging) {
  const auto& tun = tunnel::Default();
  tun->SetMode(general.Mode);  // no change when equal
  tun->SetFindProcessMode(general.FindProcessMode);
  resolver::SetDisableIPv6(!general.IPv6);

  dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (general.TCPConcurrent && logging) log::Infoln("Use tcp concurrent");

  inbound::SetTfo(general.Inbound.InboundTfo);
  inbound::SetMPTCP(general.Inbound.InboundMPTCP);

  keepalive::SetKeepAliveIdle(std::chrono::seconds(general.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(general.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(general.DisableKeepAlive);

  adapter::UnifiedDelay().store(general.UnifiedDelay);

  dialer::GlobalInterfaceName().Store(general.Interface);
  // Stored even when it is 0, so a mark from an earlier configuration is cleared; just the log
  // line below depends on a positive mark.
  dialer::GlobalRoutingMark().store(static_cast<int32_t>(general.RoutingMark));
  if (general.RoutingMark > 0 && logging) log::Infoln("Use routing mark: %#x", general.RoutingMark);
  // The next dial reads the interfaces anew.
  iface::FlushCache();

  geodata::SetGeodataMode(general.GeodataMode);
  geodata::SetLoader(general.GeodataLoader);
  geodata::SetSiteMatcher(general.GeositeMatcher);
  geodata::SetGeoIpUrl(general.GeoXUrl.GeoIp);
  geodata::SetGeoSiteUrl(general.GeoXUrl.GeoSite);
  geodata::SetMmdbUrl(general.GeoXUrl.Mmdb);
  geodata::SetASNUrl(general.GeoXUrl.ASN);
  http::SetGlobalUA(general.GlobalUA);
  resource::SetETag(general.ETagSupport);
}

// Builds a fresh snapshot from the running parts. It reads back more than updateGeneral writes
// (ports, users, log level), so handing a snapshot to updateGeneral restores the switches but not
// those.
std::shared_ptr<General> GetGeneral() {
  auto g = std::make_shared<General>();
  Inbound& in = g->Inbound;
  listener::Ports ports = listener::GetPorts();
  in.Port = ports.Port;
  in.SocksPort = ports.SocksPort;
  in.RedirPort = ports.RedirPort;
  in.TProxyPort = ports.TProxyPort;
  in.MixedPort = ports.MixedPort;
  in.ShadowSocksConfig = ports.ShadowSocksConfig;
  in.VmessConfig = ports.VmessConfig;
  in.Tun = CurrentTun();
  in.TuicServer = listener::GetTuicConf();
  if (auto a = lconfig::DefaultAuthStore()->Authenticator()) in.Authentication = a->Users();
  in.SkipAuthPrefixes = Copy(inbound::SkipAuthPrefixes());
  in.LanAllowedIPs = Copy(inbound::AllowedIPs());
  in.LanDisAllowedIPs = Copy(inbound::DisAllowedIPs());
  in.AllowLan = listener::AllowLan();
  in.BindAddress = listener::BindAddress();
  in.InboundTfo = inbound::Tfo();
  in.InboundMPTCP = inbound::MPTCP();

  const auto& tun = tunnel::Default();
  g->Mode = tun->Mode();
  g->UnifiedDelay = adapter::UnifiedDelay().load();
  g->LogLevel = log::Level();
  g->IPv6 = !resolver::DisableIPv6();
  g->Interface = dialer::GlobalInterfaceName().Load();
  g->RoutingMark = dialer::GlobalRoutingMark().load();
  g->GeoXUrl = config::GeoXUrl{geodata::GeoIpUrl(), geodata::MmdbUrl(), geodata::ASNUrl(), geodata::GeoSiteUrl()};
  g->GeoAutoUpdate = geodata::GeoAutoUpdate();
  g->GeoUpdateInterval = geodata::GeoUpdateInterval();
  g->GeodataMode = geodata::GeodataMode();
  g->GeodataLoader = geodata::LoaderName();
  g->GeositeMatcher = geodata::SiteMatcher();
  g->TCPConcurrent = dialer::GetTcpConcurrent();
  g->FindProcessMode = tun->ProcessMode();
  // No switch is stored for this; a tunnel that has a sniffer counts as sniffing.
  g->Sniffing = tun->Sniffer() != nullptr;
  g->GlobalUA = http::GlobalUA();
  g->ETagSupport = resource::ETag();
  g->KeepAliveIdle = Seconds(keepalive::KeepAliveIdle());
  g->KeepAliveInterval = Seconds(keepalive::KeepAliveInterval());
  g->DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

// Applies general and returns the step that undoes it. The caller must run that step, or the
// values stay in force for the whole process. Nested updates must be undone in reverse order,
// since each step puts back what it found at its own start.
std::function<void()> temporaryUpdateGeneral(const General& general) {
  // Taken before the update; afterwards it would hold the new values and the restore would change
  // nothing.
  std::shared_ptr<const General> before = GetGeneral();
  updateGeneral(general, false);
  // The closure shares ownership of the snapshot, so it stays valid after this function returns
  // and does not depend on the caller's General.
  return [before] { updateGeneral(*before, false); };
}

// A false answer makes parseIPV6 drop the fake-IP range and TUN address for IPv6, so it is given
// only when the interfaces could be listed and none has a usable address.
bool verifyIP6() {
  if (const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    if (auto on = text::ParseBool(skip); on && *on) return true;
  }
  auto ifaces = iface::Interfaces();
  // A failed listing proves nothing, so IPv6 is taken to be present.
  if (!ifaces) return true;
  for (const auto& [name, i] : **ifaces) {
    for (const netip::Prefix& p : i->Addresses) {
      netip::Addr a = p.addr();
      if (a.Is6() && !a.Is4In6() && a.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

value::Value General::ToValue() const {
  // Inside the class the bare name Inbound is the data member, so the type needs its namespace.
  const config::Inbound& in = Inbound;
  value::Mapping m;
  m.Set("port", in.Port);
  m.Set("socks-port", in.SocksPort);
  m.Set("redir-port", in.RedirPort);
  m.Set("tproxy-port", in.TProxyPort);
  m.Set("mixed-port", in.MixedPort);
  m.Set("tun", in.Tun.ToValue());
  m.Set("tuic-server", TuicValue(in.TuicServer));
  m.Set("ss-config", in.ShadowSocksConfig);
  m.Set("vmess-config", in.VmessConfig);
  m.Set("authentication", Texts(in.Authentication));
  m.Set("skip-auth-prefixes", PrefixTexts(in.SkipAuthPrefixes));
  m.Set("lan-allowed-ips", PrefixTexts(in.LanAllowedIPs));
  m.Set("lan-disallowed-ips", PrefixTexts(in.LanDisAllowedIPs));
  m.Set("allow-lan", in.AllowLan);
  m.Set("bind-address", in.BindAddress);
  m.Set("inbound-tfo", in.InboundTfo);
  m.Set("inbound-mptcp", in.InboundMPTCP);
  m.Set("mode", std::string(tunnel::String(Mode)));
  m.Set("unified-delay", UnifiedDelay);
  m.Set("log-level", std::string(log::String(LogLevel)));
  m.Set("ipv6", IPv6);
  m.Set("interface-name", Interface);
  m.Set("routing-mark", RoutingMark);
  m.Set("geox-url", value::Mapping{{"geo-ip", GeoXUrl.GeoIp},
                                   {"mmdb", GeoXUrl.Mmdb},
                                   {"asn", GeoXUrl.ASN},
                                   {"geo-site", GeoXUrl.GeoSite}});
  m.Set("geo-auto-update", GeoAutoUpdate);
  m.Set("geo-update-interval", GeoUpdateInterval);
  m.Set("geodata-mode", GeodataMode);
  m.Set("geodata-loader", GeodataLoader);
  m.Set("geosite-matcher", GeositeMatcher);
  m.Set("tcp-concurrent", TCPConcurrent);
  m.Set("find-process-mode", std::string(process::String(FindProcessMode)));
  // parseGeneral does not set this, so it describes the running tunnel only in a record that came
  // from GetGeneral.
  m.Set("sniffing", Sniffing);
  m.Set("global-ua", GlobalUA);
  m.Set("etag-support", ETagSupport);
  m.Set("keep-alive-idle", KeepAliveIdle);
  m.Set("keep-alive-interval", KeepAliveInterval);
  m.Set("disable-keep-alive", DisableKeepAlive);
  return m;
}

}  // namespace zarvo::config
