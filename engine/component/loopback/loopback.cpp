/*
 * Records the ends of open sockets in two shared maps and looks new flows up in them. NewConn and
 * NewPacketConn store an entry and return a wrapper whose close hook removes it; CheckConn and
 * CheckPacketConn take a flow's source and report a loop when a matching entry is present.
 * Recording and checking both unmap IPv4-mapped addresses, because the TCP lookup needs equal
 * keys.
 */
#include "engine/component/loopback/loopback.h"

#include "engine/common/callback/callback.h"
#include "engine/component/iface/iface.h"
#include "platform/platform.h"

namespace zarvo::loopback {

const Error& ErrReject() {
  static const Error e("reject loopback connection");
  return e;
}

bool ParseBoolEnv(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

namespace {

bool Disabled() {
  static const bool disabled = [] {
    auto v = platform::GetEnv("DISABLE_LOOPBACK_DETECTOR");
    return v && ParseBoolEnv(*v);
  }();
  return disabled;
}

// The endpoint as a flow destination would hold it; nothing when it has no
// IP address.
std::optional<netip::AddrPort> Endpoint(const netip::AddrPort& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  auto ip = m.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return netip::AddrPort(ip, m.DstPort);
}

// The inbounds whose flow destination is where the engine's own connection
// was headed when the system turned it back into the engine.
bool Transparent(constant::Type t) {
  return t == constant::Type::REDIR || t == constant::Type::TPROXY || t == constant::Type::TUN;
}

Error LoopError(const constant::Metadata& m) { return Errorf("{} to: {}", ErrReject(), m.RemoteAddress()); }

}  // namespace

net::ConnPtr Detector::NewConn(net::ConnPtr c) {
  auto local = Endpoint(c->LocalAddr());
  auto remote = Endpoint(c->RemoteAddr());
  // The key needs both ends, so a connection lacking either passes through unwrapped.
  if (!local || !remote) return c;
  SocketEnds key{*local, *remote};
  st_->connMap.Store(key, true);
  return callback::NewCloseCallbackConn(std::move(c), [st = st_, key] { st->connMap.LoadAndDelete(key); });
}

net::PacketConnPtr Detector::NewPacketConn(net::PacketConnPtr c) {
  auto ep = Endpoint(c->LocalAddr());
  if (!ep) return c;
  uint16_t port = ep->port();
  st_->packetConnMap.Store(port, true);
  return callback::NewCloseCallbackPacketConn(std::move(c),
                                              [st = st_, port] { st->packetConnMap.LoadAndDelete(port); });
}

std::optional<Error> Detector::CheckConn(const constant::Metadata& m) {
  auto src = m.SrcIP.Unmap();
  // Without a source address there is no key to look up, so the flow passes.
  if (!src.IsValid()) return std::nullopt;
  netip::AddrPort from(src, m.SrcPort);
  auto recorded = [&](netip::Addr ip, uint16_t port) {
    ip = ip.Unmap();
    return ip.IsValid() && st_->connMap.Load(SocketEnds{from, netip::AddrPort(ip, port)}).has_value();
  };
  bool inKnown = m.InIP.IsValid() && m.InPort != 0;
  if (inKnown && recorded(m.InIP, m.InPort)) return LoopError(m);
  // With a known inbound address the destination is tried only for the transparent types. Say a
  // client shares local port 5000 with our connection to a server and asks a SOCKS5 inbound for
  // that same server: the destination would match the recorded remote end, yet the flow is no
  // loop.
  if ((!inKnown || Transparent(m.Type)) && recorded(m.DstIP, m.DstPort)) return LoopError(m);
  return std::nullopt;
}

std::optional<Error> Detector::CheckPacketConn(const constant::Metadata& m) {
  auto src = m.SrcIP.Unmap();
  if (!src.IsValid()) return std::nullopt;
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && st_->packetConnMap.Load(m.SrcPort)) return LoopError(m);
  return std::nullopt;
}

std::shared_ptr<Detector> NewDetector() {
  if (Disabled()) return nullptr;
  return std::make_shared<Detector>();
}

net::ConnPtr NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c) {
  return d ? d->NewConn(std::move(c)) : c;
}
net::PacketConnPtr NewPacketConn(const std::shared_ptr<Detector>& d, net::PacketConnPtr c) {
  return d ? d->NewPacketConn(std::move(c)) : c;
}
std::optional<Error> CheckConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m) {
  return d ? d->CheckConn(m) : std::nullopt;
}
std::optional<Error> CheckPacketConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m) {
  return d ? d->CheckPacketConn(m) : std::nullopt;
}

}  // namespace zarvo::loopback
