#include <map>
#include <mutex>

#include "engine/common/net/auth_hold.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/json.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_trojan/sing_trojan.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/trojan/trojan.h"

namespace zarvo::sing_trojan {

using async::Task;

namespace {

struct Shared {
  std::map<trojan::KeyBytes, std::string> keys;  // key -> user name
  shadowsocks::core::CipherPtr cipher;           // the Shadowsocks layer, when on
  sing::ListenerHandlerPtr handler;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  // No TLS and no camouflage below: a wrong key is discarded until the
  // deadline; behind TLS it is closed at once.
  bool plain = false;
  std::shared_ptr<net::AuthHold> hold;
};

// One datagram of a UDP association. The association address keys the
// tunnel's UDP table: a fresh id per association, so two associations of
// one client are never merged.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::packet::EnhancePacketConnPtr writer, net::CustomAddr raddr, netip::AddrPort in,
         net::packet::PooledDatagram d)
      : writer_(std::move(writer)), raddr_(std::move(raddr)), in_(in), d_(std::move(d)) {}

  net::ConstBytes Data() const override { return d_.data; }
  void Drop() override {
    std::lock_guard lk(mu_);
    d_.release();
    d_.data = {};
  }
  constant::NetAddr LocalAddr() const override { return raddr_; }
  netip::AddrPort InAddr() const override { return in_; }

  // Payloads over 8,192 bytes leave as several datagrams (the framing
  // splits them); writes reach the stream one at a time on its executor.
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    if (!addr.IsValid()) co_return Fail(Error("address is invalid"));
    auto w = writer_;
    co_return co_await w->WriteTo(b, netip::Destination(addr));
  }

 private:
  net::packet::EnhancePacketConnPtr writer_;
  net::CustomAddr raddr_;
  netip::AddrPort in_;
  std::mutex mu_;
  net::packet::PooledDatagram d_;
};

Task<void> ServeAssociation(std::shared_ptr<const Shared> sh, net::ConnPtr c, inbound::Additions additions) {
  // Datagrams name their targets, as IPs or names; a name goes to the
  // tunnel as the flow's host, which resolves it.
  auto pc = std::make_shared<trojan::PacketConn>(c, trojan::Reads::Targets);
  auto writer = net::packet::NewThreadSafePacketConn(pc);
  const net::CustomAddr raddr("Trojan", utils::NewUUIDV4().String(), c->RemoteAddr());
  const netip::AddrPort in = pc->LocalAddr();
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    // A datagram that does not parse ends the association: the stream is
    // out of step.
    if (!d) co_return;
    socks5::Addr target = socks5::AddrFromDestination(d->from);
    auto p = std::make_shared<Packet>(writer, raddr, in, std::move(*d));
    auto m = inbound::NewPacket(target, *p, constant::Type::TROJAN, additions);
    sh->tunnel->HandleUDPPacket(p, m);
  }
}

Task<void> ServeMux(std::shared_ptr<const Shared> sh, net::ConnPtr c, inbound::Additions additions);

// The command, the destination and (outside a multiplexed session) the
// line end, then the flow. Returns when the flow has ended; the caller
// closes the connection.
Task<void> ServeRequest(std::shared_ptr<const Shared> sh, bool inMux, net::ConnPtr c,
                        inbound::Additions additions) {
  auto req = co_await trojan::ReadCommand(c, !inMux);
  if (!req) co_return;
  switch (req->command) {
    case trojan::kCommandTCP:
      co_await sh->handler->HandleSocket(std::move(req->destination), c, std::move(additions));
      co_return;
    case trojan::kCommandUDP:
      co_await ServeAssociation(sh, c, std::move(additions));
      co_return;
    case trojan::kCommandMux:
      // No session inside a session: that stream is closed.
      if (!inMux) co_await ServeMux(sh, c, std::move(additions));
      co_return;
    default:
      co_return;
  }
}

Task<void> ServeMuxStream(std::shared_ptr<const Shared> sh, std::shared_ptr<smux::Stream> st,
                          inbound::Additions additions) {
  co_await ServeRequest(sh, true, st, std::move(additions));
  st->Close();
}

// Command 127: an smux version 1 session whose every stream is a request
// of its own (without line ends). Keep-alive is off, as the clients that
// open such sessions expect.
Task<void> ServeMux(std::shared_ptr<const Shared> sh, net::ConnPtr c, inbound::Additions additions) {
  smux::Config cfg = smux::DefaultConfig();
  cfg.KeepAliveDisabled = true;
  auto session = smux::Session::Server(c, cfg);
  if (!session) co_return;
  for (;;) {
    auto st = co_await (*session)->AcceptStream();
    if (!st) break;
    async::Spawn((*st)->GetExecutor(), ServeMuxStream(sh, *st, additions));
  }
  (*session)->Close();
}

Task<void> HandleConn(std::shared_ptr<const Shared> sh, net::ConnPtr accepted) {
  auto ticket = sh->hold->Admit(accepted);
  net::ConnPtr c = sh->cipher ? sh->cipher->StreamConn(accepted) : accepted;
  auto key = co_await trojan::ReadKey(c);
  // A wrong key gets no answer.
  auto user = key ? sh->keys.find(*key) : sh->keys.end();
  if (user == sh->keys.end() && sh->plain) {
    co_await ticket->Discard(accepted);
    co_return;
  }
  if (user != sh->keys.end() && ticket->Pass()) {
    // The key's user wins over one a camouflage layer authenticated,
    // unless it has no name.
    inbound::Additions additions = sh->additions;
    auto camouflage = servershell::CamouflageUser(accepted.get());
    if (camouflage) additions.push_back(inbound::WithInUser(*camouflage));
    if (!camouflage || !user->second.empty()) additions.push_back(inbound::WithInUser(user->second));
    uint8_t crlf[2];
    if (co_await net::ReadFull(c, crlf)) co_await ServeRequest(sh, false, c, std::move(additions));
  }
  accepted->Close();
}

}  // namespace

std::string TrojanServer::String() const {
  value::Value users = nullptr;
  if (!Users.empty()) {
    value::Sequence s;
    for (const auto& u : Users)
      s.push_back(value::Mapping{{"Username", u.Username}, {"Password", u.Password}});
    users = std::move(s);
  }
  auto t = value::ToJSON(value::Value(value::Mapping{
      {"Enable", Enable},
      {"Listen", Listen},
      {"Users", users},
      {"WsPath", WsPath},
      {"GrpcServiceName", GrpcServiceName},
      {"Certificate", Certificate},
      {"PrivateKey", PrivateKey},
      {"ClientAuthType", ClientAuthType},
      {"ClientAuthCert", ClientAuthCert},
      {"EchKey", EchKey},
      {"AllowInsecure", AllowInsecure},
      {"ShadowTLS", sing::ToValue(ShadowTLS)},
      {"ResTLS", sing::ToValue(ResTLS)},
      {"JLSConfig", sing::ToValue(JLSConfig)},
      {"RealityConfig", servershell::RealityValue(RealityConfig)},
      {"MuxOption", sing::ToValue(MuxOption)},
      {"TrojanSSOption", value::Mapping{{"Enabled", TrojanSSOption.Enabled},
                                        {"Method", TrojanSSOption.Method},
                                        {"Password", TrojanSSOption.Password}}},
  }));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const TrojanServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TROJAN"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::TROJAN, .Additions = additions, .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());

  auto sh = std::make_shared<Shared>();
  // A later user with the same password takes the key over.
  for (const auto& u : cfg.Users) sh->keys[trojan::Key(u.Password)] = u.Username;
  if (cfg.TrojanSSOption.Enabled) {
    if (cfg.TrojanSSOption.Password.empty()) return Fail(Error("empty password"));
    std::string method = cfg.TrojanSSOption.Method.empty() ? "AES-128-GCM" : cfg.TrojanSSOption.Method;
    auto cipher = shadowsocks::core::PickCipher(method, {}, cfg.TrojanSSOption.Password);
    if (!cipher) return Fail(cipher.error());
    sh->cipher = std::move(*cipher);
  }
  sh->handler = std::move(*handler);
  sh->tunnel = std::move(tunnel);
  sh->additions = std::move(additions);
  sh->hold = shell::NewAuthHold(lc);

  servershell::Spec spec;
  spec.record = servershell::RecordOf(cfg);
  sh->plain = servershell::SecurityModes(spec.record).empty();
  spec.config = cfg.String();
  spec.allowPlain = cfg.TrojanSSOption.Enabled || cfg.AllowInsecure;
  spec.plainRefusal = std::string(servershell::kTrojanPlainRefusal);
  spec.handle = shell::BindHandler<Shared>(&HandleConn, sh);
  spec.tunnel = sh->tunnel;
  auto l = servershell::Listener::New(std::move(lc), std::move(spec));
  if (!l) return Fail(l.error());
  return sing::MultiAddrListenerPtr(std::move(*l));
}

}  // namespace zarvo::sing_trojan
