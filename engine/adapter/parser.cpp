#include <map>
#include <mutex>
#include <shared_mutex>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/anytls.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outbound/easytier.h"
#include "engine/adapter/outbound/gost_relay.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/hysteria.h"
#include "engine/adapter/outbound/hysteria2.h"
#include "engine/adapter/outbound/masque.h"
#include "engine/adapter/outbound/mieru.h"
#include "engine/adapter/outbound/openvpn.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/adapter/outbound/shadowsocksr.h"
#include "engine/adapter/outbound/singmux.h"
#include "engine/adapter/outbound/snell.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/adapter/outbound/sudoku.h"
#include "engine/adapter/outbound/tailscale.h"
#include "engine/adapter/outbound/trojan.h"
#include "engine/adapter/outbound/shadowquic.h"
#include "engine/adapter/outbound/trusttunnel.h"
#include "engine/adapter/outbound/tuic.h"
#include "engine/adapter/outbound/vless.h"
#include "engine/adapter/outbound/vmess.h"
#include "engine/adapter/outbound/wireguard.h"
#include "engine/adapter/outbound/zerotier.h"

namespace zarvo::adapter {

namespace {

using Table = std::map<std::string, ProxyConstructor, std::less<>>;

// The outbound kinds. Each protocol adds one line here (its option record
// and constructor); the list is code, not self-registration, so every kind
// is linked into every program that parses proxies.
Table BuiltinKinds() {
  Table t;
  t["direct"] =
      Kind<outbound::DirectOption>([](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> {
        return outbound::NewDirectWithOption(o);
      });
  t["dns"] = Kind<outbound::DnsOption>([](const outbound::DnsOption& o) -> Result<outbound::ProxyAdapterPtr> {
    return outbound::NewDnsWithOption(o);
  });
  t["reject"] =
      Kind<outbound::RejectOption>([](const outbound::RejectOption& o) -> Result<outbound::ProxyAdapterPtr> {
        return outbound::NewRejectWithOption(o);
      });
  t["gost-relay"] = Kind<outbound::GostRelayOption>(
      [](const outbound::GostRelayOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewGostRelay(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["rematch"] = Kind<outbound::RematchOption>(
      [](const outbound::RematchOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewRematch(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["tuic"] =
      Kind<outbound::TuicOption>([](const outbound::TuicOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewTuic(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["shadowquic"] = Kind<outbound::ShadowQuicOption>(
      [](const outbound::ShadowQuicOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewShadowQuic(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["trusttunnel"] = Kind<outbound::TrustTunnelOption>(
      [](const outbound::TrustTunnelOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewTrustTunnel(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["masque"] = Kind<outbound::MasqueOption>(
      [](const outbound::MasqueOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewMasque(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["hysteria"] = Kind<outbound::HysteriaOption>(
      [](const outbound::HysteriaOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewHysteria(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["wireguard"] = Kind<outbound::WireGuardOption>(
      [](const outbound::WireGuardOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewWireGuard(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["openvpn"] = Kind<outbound::OpenVPNOption>(
      [](const outbound::OpenVPNOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewOpenVPN(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["zerotier"] = Kind<outbound::ZeroTierOption>(
      [](const outbound::ZeroTierOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewZeroTier(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["easytier"] = Kind<outbound::EasyTierOption>(
      [](const outbound::EasyTierOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewEasyTier(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["tailscale"] = Kind<outbound::TailscaleOption>(
      [](const outbound::TailscaleOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewTailscale(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["hysteria2"] = Kind<outbound::Hysteria2Option>(
      [](const outbound::Hysteria2Option& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewHysteria2(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["mieru"] =
      Kind<outbound::MieruOption>([](const outbound::MieruOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewMieru(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["ss"] = Kind<outbound::ShadowSocksOption>(
      [](const outbound::ShadowSocksOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewShadowSocks(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["ssr"] = Kind<outbound::ShadowSocksROption>(
      [](const outbound::ShadowSocksROption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewShadowSocksR(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["anytls"] =
      Kind<outbound::AnyTLSOption>([](const outbound::AnyTLSOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewAnyTLS(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["snell"] =
      Kind<outbound::SnellOption>([](const outbound::SnellOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewSnell(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["sudoku"] =
      Kind<outbound::SudokuOption>([](const outbound::SudokuOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewSudoku(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["trojan"] =
      Kind<outbound::TrojanOption>([](const outbound::TrojanOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewTrojan(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["vmess"] =
      Kind<outbound::VmessOption>([](const outbound::VmessOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewVmess(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["http"] =
      Kind<outbound::HttpOption>([](const outbound::HttpOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewHttp(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["socks5"] =
      Kind<outbound::Socks5Option>([](const outbound::Socks5Option& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewSocks5(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  t["ssh"] = Kind<outbound::SshOption>([](const outbound::SshOption& o) -> Result<outbound::ProxyAdapterPtr> {
    auto r = outbound::NewSsh(o);
    if (!r) return Fail(r.error());
    return *r;
  });
  t["vless"] =
      Kind<outbound::VlessOption>([](const outbound::VlessOption& o) -> Result<outbound::ProxyAdapterPtr> {
        auto r = outbound::NewVless(o);
        if (!r) return Fail(r.error());
        return *r;
      });
  return t;
}

struct Registry {
  std::shared_mutex mu;
  Table kinds = BuiltinKinds();
  SingMuxFactory smux = [](outbound::ProxyAdapterPtr p, const SingMuxOption& o) {
    return outbound::NewSingMux(o, p);
  };
};

Registry& Kinds() {
  static Registry r;
  return r;
}

}  // namespace

const structure::DecoderOption& ProxyDecoderOption() {
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  return opt;
}

void RegisterProxyType(std::string type, ProxyConstructor ctor) {
  auto& r = Kinds();
  std::unique_lock lk(r.mu);
  r.kinds[std::move(type)] = std::move(ctor);
}

bool HasProxyType(std::string_view type) {
  auto& r = Kinds();
  std::shared_lock lk(r.mu);
  return r.kinds.find(type) != r.kinds.end();
}

void SetSingMuxFactory(SingMuxFactory f) {
  auto& r = Kinds();
  std::unique_lock lk(r.mu);
  r.smux = std::move(f);
}

ProxyOption WithDialerForAPI(constant::DialerPtr d) {
  return [d](proxyOption& o) { o.DialerForAPI = d; };
}
ProxyOption WithTunnelForAPI(constant::TunnelPtr t) {
  return [t](proxyOption& o) { o.TunnelForAPI = t; };
}
ProxyOption WithProviderName(std::string name) {
  return [name](proxyOption& o) { o.ProviderName = name; };
}

Result<std::shared_ptr<Proxy>> ParseProxy(const value::Mapping& entry, std::vector<ProxyOption> options) {
  const value::Value* type = entry.Find(std::string_view("type"));
  if (!type || !type->IsString()) return Fail(Error("missing type"));
  proxyOption po;
  for (auto& o : options)
    if (o) o(po);

  ProxyConstructor ctor;
  SingMuxFactory smux;
  {
    auto& r = Kinds();
    std::shared_lock lk(r.mu);
    auto it = r.kinds.find(type->AsString());
    if (it == r.kinds.end()) return Fail(Error("unsupport proxy type: " + type->AsString()));
    ctor = it->second;
    smux = r.smux;
  }
  auto built = ctor(entry, po);
  if (!built) return Fail(built.error());
  outbound::ProxyAdapterPtr out = std::move(*built);

  if (const value::Value* m = entry.Find(std::string_view("smux")); m && m->IsMapping()) {
    SingMuxOption so;
    structure::Decoder d(ProxyDecoderOption());
    if (auto r = d.Decode(m->AsMapping(), &so); !r) return Fail(r.error());
    if (so.Enabled) {
      auto muxed = smux ? smux(out, so) : outbound::NewSingMux(so, out);
      if (!muxed) return Fail(muxed.error());
      out = std::move(*muxed);
    }
  }
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(out)));
}

}  // namespace zarvo::adapter
