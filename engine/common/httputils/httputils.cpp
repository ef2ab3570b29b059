#include "engine/common/httputils/httputils.h"

#include "engine/common/text/strconv.h"

namespace zarvo::httputils {

const async::ContextKey<netip::AddrPort> LocalAddrContextKey{"http-server-local-addr"};
const async::ContextKey<ClientTrace> ClientTraceContextKey{"http-client-trace"};

std::optional<netip::AddrPort> NetAddr::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}
std::optional<netip::AddrPort> NetAddr::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}
void NetAddr::SetRemoteAddr(netip::AddrPort a) {
  std::lock_guard lk(mu_);
  remote_ = a;
}
void NetAddr::SetLocalAddr(netip::AddrPort a) {
  std::lock_guard lk(mu_);
  local_ = a;
}

void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const async::Context& ctx) {
  // Read as a flow's destination reads it: a name gives no IP, a port that
  // is no 16-bit number gives 0, a text that does not split changes nothing.
  if (auto hp = netip::SplitHostPort(remote_addr)) {
    auto ip = netip::ParseAddr(hp->host);
    auto port = static_cast<uint16_t>(text::ParseUint(hp->port, 10, 16).value_or(0));
    addr.SetRemoteAddr(netip::AddrPort(ip ? ip->Unmap() : netip::Addr(), port));
  }
  if (const auto* local = ctx.Value(LocalAddrContextKey)) addr.SetLocalAddr(*local);
}

async::Context NewAddrContext(std::shared_ptr<NetAddr> addr, const async::Context& ctx) {
  const ClientTrace* outer = ctx.Value(ClientTraceContextKey);
  ClientTrace trace = outer ? *outer : ClientTrace{};
  std::function<void(const net::Conn&)> prev = trace.GotConn;
  trace.GotConn = [addr = std::move(addr), prev = std::move(prev)](const net::Conn& c) {
    addr->SetLocalAddr(c.LocalAddr());
    addr->SetRemoteAddr(c.RemoteAddr());
    if (prev) prev(c);
  };
  return async::WithValue(ctx, ClientTraceContextKey, std::move(trace));
}

void TraceGotConn(const async::Context& ctx, const net::Conn& c) {
  if (const auto* t = ctx.Value(ClientTraceContextKey); t && t->GotConn) t->GotConn(c);
}

void TraceWroteRequest(const async::Context& ctx, const Error* err) {
  if (const auto* t = ctx.Value(ClientTraceContextKey); t && t->WroteRequest) t->WroteRequest(err);
}

void TraceGotFirstResponseByte(const async::Context& ctx) {
  if (const auto* t = ctx.Value(ClientTraceContextKey); t && t->GotFirstResponseByte) t->GotFirstResponseByte();
}

void CloseTransport(Transport* t) {
  if (!t) return;
  if (auto* c = dynamic_cast<IdleConnectionsCloser*>(t)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<Http2ConnectionsCloser*>(t)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<TransportCloser*>(t)) (void)c->Close();
}

}  // namespace zarvo::httputils
