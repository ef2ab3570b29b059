#include "engine/listener/listener.h"

#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/text/format.h"
#include "engine/common/value/json.h"
#include "engine/listener/http/http.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/listener/sing_tun/sing_tun.h"
#include "engine/listener/sing_tuic/sing_tuic.h"
#include "engine/listener/sing_vmess/sing_vmess.h"
#include "engine/listener/socks/socks.h"
#include "engine/listener/tproxy/tproxy.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/log/log.h"

namespace zarvo::listener {

namespace {

// A kind's TCP side and, for the pairs, its UDP side.
template <class T, class U>
struct Pair {
  std::mutex mu;
  std::shared_ptr<T> tcp;
  std::shared_ptr<U> udp;

  void CloseTCP() {
    if (tcp) (void)tcp->Close();
    tcp.reset();
  }
  void CloseUDP() {
    if (udp) (void)udp->Close();
    udp.reset();
  }
};

struct NoUDP {
  Result<void> Close() { return {}; }
  std::string RawAddress() const { return {}; }
  std::string Address() const { return {}; }
};

struct ServerSlot {
  std::mutex mu;
  sing::MultiAddrListenerPtr server;
  std::string text;  // the running server's record text
};

struct Forwarder {
  std::string network, addr, target, proxy;
  bool operator==(const Forwarder&) const = default;
  std::string Key() const { return text::Sprintf("%s/%s/%s", addr, target, proxy); }
};

struct State {
  std::mutex settingsMu;
  bool allowLan = false;
  std::string bindAddress = "*";

  Pair<shell::Listener, NoUDP> http;
  Pair<shell::Listener, socks::UDPListener> socks;
  Pair<shell::Listener, tproxy::UDPListener> redir;
  Pair<shell::Listener, tproxy::UDPListener> tproxy;
  Pair<shell::Listener, socks::UDPListener> mixed;
  ServerSlot ss, vmess, tuic;
  sing::TuicServer tuicConf;

  std::mutex tunMu;
  lconfig::Tun tunConf;
  sing_tun::ListenerPtr tun;

  std::mutex inboundMu;
  std::map<std::string, constant::InboundListenerPtr> inbounds;

  std::mutex tunnelMu;
  struct TcpFwd {
    Forwarder id;
    shell::ListenerPtr l;
  };
  struct UdpFwd {
    Forwarder id;
    ltunnel::PacketConnPtr l;
  };
  std::vector<TcpFwd> tcpFwd;  // in start order
  std::vector<UdpFwd> udpFwd;
};

State& S() {
  static State s;
  return s;
}

std::string ListenAddr(int port) {
  std::lock_guard lk(S().settingsMu);
  return GenAddr(S().bindAddress, port, S().allowLan);
}

int PortOf(const std::string& bound) {
  auto hp = netip::SplitHostPort(bound);
  if (!hp) return 0;
  int v = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Keep-or-restart of the kinds that listen on one address. Returns true
// when the running listener stays.
template <class T, class U>
bool Keep(Pair<T, U>& slot, const std::string& addr, bool pairBoth, bool udpKind) {
  if (!udpKind) {
    if (slot.tcp && slot.tcp->RawAddress() == addr) return true;
  } else if (pairBoth) {
    // SOCKS and mixed: both halves present and matching.
    const bool tcpOk = slot.tcp && slot.tcp->RawAddress() == addr;
    const bool udpOk = slot.udp && slot.udp->RawAddress() == addr;
    if (tcpOk && udpOk) return true;
  } else {
    // Redirect and transparent proxy: a matching TCP half keeps the pair
    // (its UDP half is not retried); else a matching lone UDP half.
    if (slot.tcp && slot.tcp->RawAddress() == addr) return true;
    if (!slot.tcp && slot.udp && slot.udp->RawAddress() == addr) return true;
  }
  slot.CloseTCP();
  slot.CloseUDP();
  return false;
}

void LocalAddressKind(Pair<shell::Listener, NoUDP>& slot, int port, constant::TunnelPtr tunnel) {
  std::lock_guard lk(slot.mu);
  auto addr = ListenAddr(port);
  if (Keep(slot, addr, false, false) || PortIsZero(addr)) return;
  auto l = lhttp::New(addr, tunnel, {});
  if (!l) {
    log::Errorln("Start HTTP server error: %s", l.error().Text());
    return;
  }
  slot.tcp = *l;
  log::Infoln("HTTP proxy listening at: %s", (*l)->Address());
}

using ShellNew = Result<shell::ListenerPtr> (*)(std::string, constant::TunnelPtr, inbound::Additions);

void SocksKind(Pair<shell::Listener, socks::UDPListener>& slot, int port, constant::TunnelPtr tunnel, ShellNew make,
               const char* started, const char* failed) {
  std::lock_guard lk(slot.mu);
  auto addr = ListenAddr(port);
  if (Keep(slot, addr, true, true) || PortIsZero(addr)) return;
  auto l = make(addr, tunnel, {});
  if (!l) {
    log::Errorln(failed, l.error().Text());
    return;
  }
  auto u = socks::NewUDP(addr, tunnel, {});
  if (!u) {
    (void)(*l)->Close();  // neither half stays
    log::Errorln(failed, u.error().Text());
    return;
  }
  slot.tcp = *l;
  slot.udp = *u;
  log::Infoln(started, (*l)->Address());
}

template <class T, class MakeTCP>
void TransparentKind(Pair<T, tproxy::UDPListener>& slot, int port, constant::TunnelPtr tunnel, MakeTCP make,
                     const char* started, const char* failed, const char* udpWarn) {
  std::lock_guard lk(slot.mu);
  auto addr = ListenAddr(port);
  if (Keep(slot, addr, false, true) || PortIsZero(addr)) return;
  auto l = make(addr, tunnel, {});
  if (!l) {
    log::Errorln(failed, l.error().Text());
    return;
  }
  slot.tcp = *l;
  auto u = tproxy::NewUDP(addr, tunnel, {});
  std::optional<Error> udpErr;
  if (!u) {
    log::Warnln(udpWarn, u.error().Text());
    udpErr = u.error();
  } else {
    slot.udp = *u;
  }
  log::Infoln(started, (*l)->Address());
  if (udpErr) log::Errorln(failed, udpErr->Text());
}

template <class Record, class Make>
void ServerKind(ServerSlot& slot, const Record& want, constant::TunnelPtr tunnel, Make make, const char* started,
                const char* failed) {
  std::lock_guard lk(slot.mu);
  const auto text = want.String();
  if (slot.server) {
    if (slot.text == text) return;
    (void)slot.server->Close();
    slot.server.reset();
    slot.text.clear();
  }
  if (!want.Enable) return;
  auto s = make(want, std::make_shared<inbound::ListenConfig>(), tunnel, inbound::Additions{});
  if (!s) {
    log::Errorln(failed, s.error().Text());
    return;
  }
  slot.server = *s;
  slot.text = text;
  for (const auto& a : (*s)->AddrList()) log::Infoln(started, a.ToString());
}

}  // namespace

std::string GenAddr(std::string_view bind, int port, bool allowLan) {
  if (!allowLan) return text::Sprintf("127.0.0.1:%d", port);
  if (bind == "*") return text::Sprintf(":%d", port);
  return text::Sprintf("%s:%d", bind, port);
}

bool PortIsZero(std::string_view addr) {
  auto hp = netip::SplitHostPort(addr);
  return !hp || hp->port == "0" || hp->port.empty();
}

void SetAllowLan(bool allow) {
  std::lock_guard lk(S().settingsMu);
  S().allowLan = allow;
}
bool AllowLan() {
  std::lock_guard lk(S().settingsMu);
  return S().allowLan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lk(S().settingsMu);
  S().bindAddress = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lk(S().settingsMu);
  return S().bindAddress;
}

void ReCreateHTTP(int port, constant::TunnelPtr tunnel) { LocalAddressKind(S().http, port, std::move(tunnel)); }

void ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  SocksKind(S().socks, port, std::move(tunnel), &socks::New, "SOCKS proxy listening at: %s",
            "Start SOCKS server error: %s");
}

void ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  SocksKind(S().mixed, port, std::move(tunnel), &mixed::New, "Mixed(http+socks) proxy listening at: %s",
            "Start Mixed(http+socks) server error: %s");
}

void ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  TransparentKind(S().redir, port, std::move(tunnel), &redir::New, "Redirect proxy listening at: %s",
                  "Start Redir server error: %s", "Failed to start Redir UDP Listener: %s");
}

void ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  TransparentKind(S().tproxy, port, std::move(tunnel), &tproxy::New, "TProxy server listening at: %s",
                  "Start TProxy server error: %s", "Failed to start TProxy UDP Listener: %s");
}

void ReCreateShadowSocks(std::string ssConfig, constant::TunnelPtr tunnel) {
  sing::ShadowsocksServer want;
  if (auto p = sing::ParseSSURL(ssConfig)) {
    want.Enable = !ssConfig.empty();
    want.Listen = p->addr;
    want.Password = p->password;
    want.Cipher = p->user;
    want.Udp = true;
  }
  ServerKind(S().ss, want, std::move(tunnel), &sing_shadowsocks::New, "ShadowSocks proxy listening at: %s",
             "Start ShadowSocks server error: %s");
}

void ReCreateVmess(std::string vmessConfig, constant::TunnelPtr tunnel) {
  // One user with alter id 1: legacy and AEAD clients are both served.
  sing_vmess::VmessServer want;
  if (auto p = sing::ParseVmessURL(vmessConfig)) {
    want.Enable = !vmessConfig.empty();
    want.Listen = p->addr;
    want.Users = {{p->user, p->password, 1}};
  }
  ServerKind(S().vmess, want, std::move(tunnel), &sing_vmess::New, "Vmess proxy listening at: %s",
             "Start Vmess server error: %s");
}

void ReCreateTuic(sing::TuicServer cfg, constant::TunnelPtr tunnel) {
  ServerKind(S().tuic, cfg, std::move(tunnel), &sing_tuic::New, "Tuic proxy listening at: %s",
             "Start Tuic server error: %s");
  std::lock_guard lk(S().tuic.mu);
  if (S().tuic.server) S().tuicConf = cfg;
}

void ReCreateTun(lconfig::Tun conf, constant::TunnelPtr tunnel) {
  conf.Sort();
  auto& s = S();
  std::lock_guard lk(s.tunMu);
  if (conf.Equal(s.tunConf)) {
    if (s.tun) s.tun->OnReload();
    return;
  }
  if (s.tun) {
    (void)s.tun->Close();
    s.tun.reset();
  }
  if (conf.Enable) {
    auto l = sing_tun::New(std::move(tunnel), {}, conf);
    if (l) {
      s.tun = *l;
      log::Infoln("[TUN] Tun adapter listening at: %s", s.tun->Address());
    } else {
      log::Errorln("Start TUN listening error: %s", l.error().Text());
      conf.Enable = false;
    }
  }
  s.tunConf = std::move(conf);
}

lconfig::Tun GetTunConf() {
  std::lock_guard lk(S().tunMu);
  return S().tun ? S().tun->Config() : S().tunConf;
}

void Cleanup() {
  std::lock_guard lk(S().tunMu);
  if (S().tun) {
    (void)S().tun->Close();
    S().tun.reset();
  }
  S().tunConf = lconfig::Tun{};
}

sing::TuicServer GetTuicConf() {
  std::lock_guard lk(S().tuic.mu);
  if (S().tuic.server) return S().tuicConf;
  return {};
}

void PatchInboundListeners(std::map<std::string, constant::InboundListenerPtr> newListeners,
                           constant::TunnelPtr tunnel, bool dropOld) {
  auto& s = S();
  std::lock_guard lk(s.inboundMu);
  for (auto& [name, l] : newListeners) {
    auto it = s.inbounds.find(name);
    if (it != s.inbounds.end()) {
      auto oldCfg = it->second->Config();
      auto newCfg = l->Config();
      if (oldCfg && newCfg && oldCfg->Equal(*newCfg)) continue;  // the new object is dropped unopened
      (void)it->second->Close();
      s.inbounds.erase(it);
    }
    if (auto r = l->Listen(tunnel); !r) {
      log::Errorln("Listener %s listen err: %s", name, r.error().Text());
      continue;
    }
    s.inbounds[name] = l;
  }
  if (!dropOld) return;
  for (auto it = s.inbounds.begin(); it != s.inbounds.end();) {
    if (newListeners.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = s.inbounds.erase(it);
  }
}

void PatchTunnel(std::vector<lconfig::Tunnel> tunnels, constant::TunnelPtr tunnel) {
  auto& s = S();
  std::lock_guard lk(s.tunnelMu);
  std::vector<Forwarder> oldSet, newSet;
  auto add = [](std::vector<Forwarder>& set, Forwarder f) {
    if (std::find(set.begin(), set.end(), f) == set.end()) set.push_back(std::move(f));
  };
  for (const auto& f : s.tcpFwd) add(oldSet, f.id);
  for (const auto& f : s.udpFwd) add(oldSet, f.id);
  for (const auto& t : tunnels)
    for (const auto& n : t.Network) add(newSet, {n, t.Address, t.Target, t.Proxy});

  for (const auto& f : oldSet) {
    if (std::find(newSet.begin(), newSet.end(), f) != newSet.end()) continue;
    if (f.network == "tcp") {
      std::erase_if(s.tcpFwd, [&](const State::TcpFwd& x) {
        if (!(x.id == f)) return false;
        (void)x.l->Close();
        return true;
      });
    } else {
      std::erase_if(s.udpFwd, [&](const State::UdpFwd& x) {
        if (!(x.id == f)) return false;
        (void)x.l->Close();
        return true;
      });
    }
  }
  for (const auto& f : newSet) {
    if (std::find(oldSet.begin(), oldSet.end(), f) != oldSet.end()) continue;
    auto lc = std::make_shared<inbound::ListenConfig>();
    if (f.network == "tcp") {
      auto l = ltunnel::New(f.addr, f.target, f.proxy, lc, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", f.target, l.error().Text());
        continue;
      }
      s.tcpFwd.push_back({f, *l});
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", f.target, f.proxy, (*l)->Address());
    } else {
      auto l = ltunnel::NewUDP(f.addr, f.target, f.proxy, lc, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", f.target, l.error().Text());
        continue;
      }
      s.udpFwd.push_back({f, *l});
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", f.target, f.proxy, (*l)->Address());
    }
  }
}

std::string Ports::JSON() const {
  auto t = value::ToJSON(value::Value(value::Mapping{{"port", Port},
                                                     {"socks-port", SocksPort},
                                                     {"redir-port", RedirPort},
                                                     {"tproxy-port", TProxyPort},
                                                     {"mixed-port", MixedPort},
                                                     {"ss-config", ShadowSocksConfig},
                                                     {"vmess-config", VmessConfig}}));
  return t ? *t : std::string();
}

Ports GetPorts() {
  auto& s = S();
  Ports p;
  auto portOf = [](auto& slot, int& out) {
    std::lock_guard lk(slot.mu);
    if (slot.tcp) out = PortOf(slot.tcp->Address());
  };
  portOf(s.http, p.Port);
  portOf(s.socks, p.SocksPort);
  portOf(s.redir, p.RedirPort);
  portOf(s.tproxy, p.TProxyPort);
  portOf(s.mixed, p.MixedPort);
  {
    std::lock_guard lk(s.ss.mu);
    if (s.ss.server) p.ShadowSocksConfig = s.ss.server->Config();
  }
  {
    std::lock_guard lk(s.vmess.mu);
    if (s.vmess.server) p.VmessConfig = s.vmess.text;
  }
  return p;
}

std::map<std::string, constant::InboundListenerPtr> InboundListeners() {
  std::lock_guard lk(S().inboundMu);
  return S().inbounds;
}

std::vector<std::string> TunnelAddresses() {
  std::lock_guard lk(S().tunnelMu);
  std::vector<std::string> out;
  for (const auto& f : S().tcpFwd) out.push_back("tcp:" + f.id.Key() + "=" + f.l->Address());
  for (const auto& f : S().udpFwd) out.push_back("udp:" + f.id.Key() + "=" + f.l->Address());
  return out;
}

std::pair<std::string, std::string> BoundAddresses(std::string_view kind) {
  auto get = [](auto& slot) {
    std::lock_guard lk(slot.mu);
    return std::pair<std::string, std::string>(slot.tcp ? slot.tcp->Address() : "",
                                               slot.udp ? slot.udp->Address() : "");
  };
  auto& s = S();
  if (kind == "http") return get(s.http);
  if (kind == "socks") return get(s.socks);
  if (kind == "redir") return get(s.redir);
  if (kind == "tproxy") return get(s.tproxy);
  if (kind == "mixed") return get(s.mixed);
  return {};
}

void ResetForTesting() {
  auto& s = S();
  auto reset = [](auto& slot) {
    std::lock_guard lk(slot.mu);
    slot.CloseTCP();
    slot.CloseUDP();
  };
  reset(s.http);
  reset(s.socks);
  reset(s.redir);
  reset(s.tproxy);
  reset(s.mixed);
  PatchInboundListeners({}, nullptr, true);
  PatchTunnel({}, nullptr);
  SetAllowLan(false);
  SetBindAddress("*");
}

}  // namespace zarvo::listener
