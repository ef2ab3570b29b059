#include <array>
#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/context.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/listener/servershell/jls.h"
#include "engine/listener/servershell/restls.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/servershell/shadowtls.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_shadowsocks/internal.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "engine/transport/kcptun/kcptun.h"
#include "engine/transport/simple-obfs/simpleobfs.h"
#include "lib/shadowsocks/service.h"

namespace zarvo::sing_shadowsocks {

using async::Task;

namespace {

constexpr std::array<std::string_view, 22> kAead = {"aes-128-gcm",
                                                    "aes-192-gcm",
                                                    "aes-256-gcm",
                                                    "chacha20-ietf-poly1305",
                                                    "xchacha20-ietf-poly1305",
                                                    "chacha8-ietf-poly1305",
                                                    "xchacha8-ietf-poly1305",
                                                    "rabbit128-poly1305",
                                                    "aes-128-ccm",
                                                    "aes-192-ccm",
                                                    "aes-256-ccm",
                                                    "aes-128-gcm-siv",
                                                    "aes-256-gcm-siv",
                                                    "aegis-128l",
                                                    "aegis-256",
                                                    "aez-384",
                                                    "deoxys-ii-256-128",
                                                    "lea-128-gcm",
                                                    "lea-192-gcm",
                                                    "lea-256-gcm",
                                                    "ascon128",
                                                    "ascon128a"};

constexpr std::array<std::string_view, 6> k2022 = {
    "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

Error UsersNotSupported(std::string_view method) {
  return Error("shadowsocks: users is not supported for method: " + std::string(method));
}

Result<shadowsocks::ServicePtr> MultiUserService(const sing::ShadowsocksServer& cfg,
                                                 shadowsocks::ServiceOptions o) {
  Result<shadowsocks::ServicePtr> s = Fail(UsersNotSupported(cfg.Cipher));
  if (IsAeadMethod(cfg.Cipher)) {
    if (!cfg.Password.empty())
      return Fail(Error("shadowsocks: password must be empty when users is set for method: " + cfg.Cipher));
    s = shadowsocks::NewMultiUserService(cfg.Cipher, "", std::move(o));
  } else if (Is2022Method(cfg.Cipher)) {
    s = shadowsocks::NewMultiUserService(cfg.Cipher, cfg.Password, std::move(o));
    if (!s && s.error().SameAs(shadowsocks::ErrUsersNotSupported()))
      return Fail(UsersNotSupported(cfg.Cipher));
  }
  if (!s) return s;
  std::vector<std::string> names, passwords;
  for (const auto& [name, password] : *cfg.Users) {
    names.push_back(name);
    passwords.push_back(password);
  }
  if (auto r = (*s)->UpdateUsers(std::move(names), std::move(passwords)); !r) return Fail(r.error());
  return s;
}

struct Shared {
  shadowsocks::ServicePtr service;
  detail::ConnWrap obfs;
  std::shared_ptr<net::AuthHold> hold;
};

Task<void> ServeConn(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  auto ticket = sh->hold->Admit(c);
  // A client the obfuscation refuses reads as ended; the service then
  // discards it like one that fails to authenticate, until the deadline.
  if (sh->obfs) c = sh->obfs(std::move(c));
  // The user a ShadowTLS layer authenticated goes with the flow.
  inbound::Additions extra;
  if (auto [user, found] = shadowtls::UserFromConn(c.get()); found)
    extra.push_back(inbound::WithInUser(user));
  if (auto [user, found] = jls::UserFromConn(c.get()); found) extra.push_back(inbound::WithInUser(user));
  auto ctx = async::WithValue(async::Context::Background(), sing::kAdditionsKey, std::move(extra));
  ctx = async::WithValue(ctx, net::kAuthTicketKey, ticket);
  net::ProtocolMetadata md{"shadowsocks", netip::Destination(c->RemoteAddr()), {}};
  // A client the service refuses has been drained and closed already.
  auto r = co_await sh->service->NewConnection(std::move(ctx), c, std::move(md));
  if (!r) c->Close();
}

// Until the socket closes with the listener; the socket stays the
// listener's.
Task<void> ServeKcp(std::shared_ptr<kcptun::Server> kcp, detail::UDPSocket sock, shell::ConnHandler handle) {
  auto err = co_await kcp->Serve(sock.pc, std::move(handle));
  if (!sock.closed->load())
    log::Warnln("kcp-tun on %s ended: %s", sock.pc->LocalAddr().ToString(), err.Text());
}

Task<void> ReadUDP(std::shared_ptr<const Shared> sh, detail::UDPSocket sock) {
  auto reader = net::packet::NewEnhancePacketConn(inbound::PacketSocket(sock.pc));
  const auto in = sock.pc->LocalAddr();
  inbound::LoopBackoff backoff("read udp " + in.ToString());
  for (;;) {
    auto d = co_await reader->WaitReadFrom();
    if (!d) {
      if (sock.closed->load()) co_return;
      co_await inbound::Pause(backoff.Failed(d.error()));
      continue;
    }
    backoff.Succeeded();
    auto from = d->from.ToAddrPort();
    std::vector<uint8_t> data(d->data.begin(), d->data.end());
    d->release();
    auto ctx = async::WithValue(async::Context::Background(), sing::kInAddrKey, in);
    net::ProtocolMetadata md{
        "shadowsocks", netip::Destination(netip::AddrPort(from.addr().Unmap(), from.port())), {}};
    // A datagram that does not open is dropped without a reply.
    (void)co_await sh->service->NewPacket(std::move(ctx), sock.pc, std::move(data), std::move(md));
  }
}

}  // namespace

bool IsAeadMethod(std::string_view method) {
  return std::find(kAead.begin(), kAead.end(), method) != kAead.end();
}

bool Is2022Method(std::string_view method) {
  return std::find(k2022.begin(), k2022.end(), method) != k2022.end();
}

Result<sing::MultiAddrListenerPtr> New(const sing::ShadowsocksServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty())
    additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};

  auto handler = sing::NewListenerHandler({.Tunnel = tunnel,
                                           .Type = constant::Type::SHADOWSOCKS,
                                           .Additions = additions,
                                           .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());

  // 2022 timestamps (multi-user too) are checked against the NTP-corrected
  // clock.
  shadowsocks::ServiceOptions o{
      .handler = *handler, .udp_timeout = kUDPTimeout, .drain_idle = kDrainIdle, .now = [] {
        return ntp::Now();
      }};
  Result<shadowsocks::ServicePtr> service = Fail(Error(""));
  if (cfg.Users && !cfg.Users->empty()) {
    service = MultiUserService(cfg, std::move(o));
  } else if (cfg.Cipher == "none" || IsAeadMethod(cfg.Cipher)) {
    service = shadowsocks::NewService(cfg.Cipher, cfg.Password, std::move(o));
  } else if (Is2022Method(cfg.Cipher)) {
    service = shadowsocks::NewService(cfg.Cipher, cfg.Password, std::move(o));
  } else {
    return NewClassic(cfg, std::move(lc), std::move(tunnel), std::move(additions));
  }
  if (!service) return Fail(service.error());

  auto layers = detail::CheckLayers(cfg, tunnel);
  if (!layers) return Fail(layers.error());
  auto sh = std::make_shared<const Shared>(Shared{*service, std::move(layers->obfs), shell::NewAuthHold(lc)});
  if (cfg.KcpTun.Enable)
    return detail::ListenKcp(cfg, std::move(lc), shell::BindHandler<Shared>(&ServeConn, sh));

  return detail::ListenAll(
      cfg, cfg.Udp, std::move(lc),
      [sh](const detail::UDPSocket& s) { async::Spawn(s.pc->GetExecutor(), ReadUDP(sh, s)); },
      shell::BindHandler<Shared>(&ServeConn, sh), std::move(layers->camouflage));
}

namespace detail {

Result<sing::MultiAddrListenerPtr> ListenKcp(const sing::ShadowsocksServer& cfg,
                                             std::shared_ptr<constant::InboundListenConfig> lc,
                                             shell::ConnHandler handle) {
  // UDP only: one kcptun server per socket, its streams served as accepted
  // connections; no TCP listener, no Shadowsocks UDP reader.
  auto kcp = std::make_shared<kcptun::Server>(kcptun::ConfigFrom(cfg.KcpTun));
  return ListenAll(
      cfg, true, std::move(lc),
      [kcp, handle](const UDPSocket& s) { async::Spawn(s.pc->GetExecutor(), ServeKcp(kcp, s, handle)); },
      nullptr);
}

std::vector<netip::AddrPort> ServerListener::AddrList() const {
  std::vector<netip::AddrPort> out;
  for (const auto& l : tcp_) out.push_back(l->Addr());
  for (const auto& u : udp_) out.push_back(u.pc->LocalAddr());
  return out;
}

Result<void> ServerListener::Close() {
  closed_.store(true);
  std::optional<Error> last;
  for (const auto& l : tcp_)
    if (auto r = l->Close(); !r) last = r.error();
  for (const auto& u : udp_) {
    u.closed->store(true);
    u.pc->Close();
  }
  if (last) return Fail(*last);
  return {};
}

Result<Layers> CheckLayers(const sing::ShadowsocksServer& cfg, constant::TunnelPtr tunnel) {
  servershell::Record r;
  r.ShadowTLS = cfg.ShadowTLS;
  r.ResTLS = cfg.ResTLS;
  r.JLSConfig = cfg.JLSConfig;
  auto modes = servershell::SecurityModes(r);
  if (modes.size() > 1) {
    std::string names;
    for (const auto& m : modes) names += (names.empty() ? "" : ", ") + m;
    return Fail(Error("security modes are mutually exclusive: " + names));
  }
  Layers out;
  if (cfg.ShadowTLS.Enable) {
    auto b = servershell::ShadowTLSBuilder::New(std::move(tunnel), cfg.ShadowTLS);
    if (!b) return Fail(b.error());
    out.camouflage = [b = std::move(*b)](std::shared_ptr<net::Listener> l) {
      return b.NewListener(std::move(l));
    };
  } else if (cfg.JLSConfig.Enable) {
    auto b = servershell::JLSBuilder::New(std::move(tunnel), cfg.JLSConfig);
    if (!b) return Fail(b.error());
    out.camouflage = [b = std::move(*b)](std::shared_ptr<net::Listener> l) {
      return b.NewListener(std::move(l));
    };
  } else if (cfg.ResTLS.Enable) {
    auto b = servershell::RestlsBuilder::New(std::move(tunnel), cfg.ResTLS);
    if (!b) return Fail(b.error());
    out.camouflage = [b = std::move(*b)](std::shared_ptr<net::Listener> l) {
      return b.NewListener(std::move(l));
    };
  }
  if (!cfg.SimpleObfs.Enable) return out;
  if (cfg.SimpleObfs.Mode == "tls") {
    out.obfs = [](net::ConnPtr c) { return simpleobfs::NewTLSObfsServer(c); };
  } else if (cfg.SimpleObfs.Mode == "http") {
    out.obfs = [](net::ConnPtr c) { return simpleobfs::NewHTTPObfsServer(c); };
  } else {
    return Fail(Error("unsupported simple obfs mode: " + cfg.SimpleObfs.Mode));
  }
  return out;
}

Result<sing::MultiAddrListenerPtr> ListenAll(const sing::ShadowsocksServer& cfg, bool udp,
                                             std::shared_ptr<constant::InboundListenConfig> lc,
                                             const std::function<void(const UDPSocket&)>& startUDP,
                                             shell::ConnHandler handle, ListenerWrap camouflage) {
  auto l = std::make_shared<ServerListener>(cfg.String());
  // Nothing of a failed start stays open: a restart on the same addresses
  // must not meet its own leftovers.
  auto fail = [&l](const Error& e) -> Result<sing::MultiAddrListenerPtr> {
    (void)l->Close();
    return Fail(e);
  };
  for (auto& addr : servershell::SplitListen(cfg.Listen, false)) {
    if (udp) {
      auto pc = shell::ListenPacket(lc, addr);
      if (!pc) return fail(pc.error());
      if (auto r = sockopt::UDPReuseaddr(**pc); !r)
        log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
      UDPSocket s{*pc};
      l->AddUDP(s);
      startUDP(s);
    }
    if (!handle) continue;  // UDP only
    auto sock = shell::Listen(lc, addr);
    if (!sock) return fail(sock.error());
    std::shared_ptr<net::Listener> socket = *sock;
    if (camouflage) socket = camouflage(std::move(socket));
    l->AddTCP(shell::Listener::Start(
        {.socket = std::move(socket), .handle = handle, .rawAddress = addr, .config = l->Config()}));
  }
  return sing::MultiAddrListenerPtr(l);
}

}  // namespace detail

}  // namespace zarvo::sing_shadowsocks
