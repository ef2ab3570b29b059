#include "engine/listener/sing/handler.h"

#include "engine/common/async/mutex.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/log/log.h"
#include "engine/transport/packetaddr/packetaddr.h"
#include "engine/transport/singmux/server.h"
#include "engine/transport/vmess/mux/mux.h"
#include "lib/uot/uot.h"

namespace zarvo::sing {

namespace {

using constant::Metadata;
using constant::MetadataPtr;
using constant::NetAddr;

Error NotAvailable(std::string_view row) { return Error(std::string(row) + ": not available in this build"); }

const Error& ErrNotSpecialFqdn() {
  static const Error e("not special fqdn");
  return e;
}
const Error& ErrAddressInvalid() {
  static const Error e("address is invalid");
  return e;
}
const Error& ErrWriteBackClosed() {
  static const Error e("writeBack to closed connection");
  return e;
}

// The address as a flow's record reads it: an endpoint, or a name and port.
NetAddr ToNetAddr(const netip::Destination& d) {
  if (d.IsIP()) return NetAddr(d.ToAddrPort());
  if (d.IsName()) return NetAddr(constant::FqdnAddr{d.name(), d.port()});
  return NetAddr();
}

// A destination's domain part, empty for an IP.
const std::string& DomainOf(const netip::Destination& d) { return d.name(); }

bool Matches(const std::string& sentinel, std::string_view name) { return !sentinel.empty() && sentinel == name; }

// The writer of one datagram session, shared by all its packets: the
// reference is cleared under the session lock when the session ends, so a
// late reply fails instead of reaching a closed connection.
struct Session {
  async::Mutex mu;
  // Guarded by mu; nothing once the session has ended.
  std::function<async::Task<Result<size_t>>(net::ConstBytes, netip::Destination)> write;
};

// One datagram handed to the tunnel.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<Session> s, NetAddr rAddr, netip::AddrPort lAddr, net::ConstBytes data,
         net::packet::Release release)
      : session_(std::move(s)), rAddr_(std::move(rAddr)), lAddr_(lAddr), data_(data), release_(std::move(release)) {}

  net::ConstBytes Data() const override { return data_; }
  void Drop() override {
    data_ = {};
    release_();
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  netip::AddrPort InAddr() const override { return lAddr_; }

  async::Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    if (!addr.IsValid()) co_return Fail(ErrAddressInvalid());
    auto s = session_;
    auto hold = co_await s->mu.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (!s->write) co_return Fail(ErrWriteBackClosed());
    auto write = s->write;
    co_return co_await write(b, netip::Destination(addr));
  }

 private:
  std::shared_ptr<Session> session_;
  NetAddr rAddr_;
  netip::AddrPort lAddr_;
  net::ConstBytes data_;
  net::packet::Release release_;
};

}  // namespace

bool SpecialDestinations::IsStreamSentinel(std::string_view name) const {
  return Matches(Mux, name) || Matches(VMessMux, name) || Matches(UoT, name) || Matches(UoTV2, name);
}

ListenerHandler::ListenerHandler(ListenerConfig cfg, HandlerOptions opts)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      handler_id_(utils::NewUUIDV4()),
      type_name_(constant::String(cfg_.Type)),
      brutal_up_(utils::StringToBps(cfg_.MuxOption.Brutal.Up)),
      brutal_down_(utils::StringToBps(cfg_.MuxOption.Brutal.Down)) {
  // Up is this server's sending direction.
  singmux::ServiceOptions mo;
  mo.Padding = cfg_.MuxOption.Padding;
  mo.Brutal = {cfg_.MuxOption.Brutal.Enabled, brutal_up_, brutal_down_};
  mux_ = std::make_shared<singmux::Service>(std::move(mo));
}

namespace {

// UDP over TCP by the published protocol (lib/uot).
class LibUoTServer final : public UoTServer {
 public:
  async::Task<Result<UoTRequest>> ReadRequest(net::ConnPtr conn) override {
    auto r = co_await uot::ReadRequest(std::move(conn));
    if (!r) co_return Fail(r.error());
    co_return UoTRequest{.IsConnect = r->is_connect, .Destination = r->destination};
  }
  Result<net::PacketConnPtr> NewConn(net::ConnPtr conn, UoTRequest request) override {
    std::optional<uot::Request> req;
    if (request.IsConnect) req = uot::Request{.is_connect = true, .destination = request.Destination};
    return net::PacketConnPtr(std::make_shared<uot::Conn>(std::move(conn), std::move(req), false));
  }
};

}  // namespace

UoTServerPtr DefaultUoTServer() { return std::make_shared<LibUoTServer>(); }

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig cfg, HandlerOptions opts) {
  return std::make_shared<ListenerHandler>(std::move(cfg), std::move(opts));
}

MetadataPtr ListenerHandler::Build(constant::NetWork nw, const async::Context& ctx, const net::ProtocolMetadata& md,
                                   NetAddr in) const {
  auto m = std::make_shared<Metadata>();
  m->NetWork = nw;
  m->Type = cfg_.Type;
  if (md.Source.IsIP()) m->RawSrcAddr = NetAddr(md.Source.ToAddrPort());
  if (md.Destination.IsIP()) m->RawDstAddr = NetAddr(md.Destination.ToAddrPort());
  inbound::WithDstAddr(ToNetAddr(md.Destination))(*m);
  inbound::WithSrcAddr(ToNetAddr(md.Source))(*m);
  inbound::WithInAddr(std::move(in))(*m);
  inbound::Additions callers;
  if (auto* extra = ctx.Value(kAdditionsKey)) callers = *extra;
  if (auto* user = ctx.Value(net::kAuthUserKey)) callers.push_back(inbound::WithInUser(*user));
  inbound::ApplyAdditions(*m, cfg_.Additions, callers);
  return m;
}

NetAddr ListenerHandler::SessionAddr(std::string key, const netip::Destination& source) const {
  return NetAddr(net::CustomAddr(type_name_, std::move(key), source.ToAddrPort()));
}

async::Task<Result<void>> ListenerHandler::NewConnection(async::Context ctx, net::ConnPtr conn,
                                                         net::ProtocolMetadata md) {
  if (opts_.Names.IsStreamSentinel(DomainOf(md.Destination)))
    co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(md));
  if (net::NeedAdditionalReadDeadline(conn.get())) conn = net::deadline::NewDeadlineConn(conn);
  auto m = Build(constant::NetWork::TCP, ctx, md, NetAddr(conn->LocalAddr()));
  auto tunnel = cfg_.Tunnel;
  co_await tunnel->HandleTCPConn(conn, m);
  co_return Result<void>{};
}

async::Task<Result<void>> ListenerHandler::ParseSpecialFqdn(async::Context ctx, net::ConnPtr conn,
                                                            net::ProtocolMetadata md) {
  const auto& names = opts_.Names;
  const std::string& name = DomainOf(md.Destination);
  if (Matches(names.Mux, name)) {
    // Inner streams and datagram sessions come back through this handler,
    // each with its own destination; the sentinel never reaches a flow.
    std::shared_ptr<net::FlowHandler> self = shared_from_this();
    auto mux = mux_;
    co_return co_await mux->NewConnection(std::move(ctx), std::move(conn), std::move(md), std::move(self));
  }
  if (Matches(names.VMessMux, name)) {
    // Inner flows come back through this handler.
    auto self = shared_from_this();
    auto served = co_await mux::ServeSession(std::move(ctx), std::move(conn), std::move(md), self.get());
    co_return served;
  }
  bool v1 = Matches(names.UoT, name);
  if (!v1 && !Matches(names.UoTV2, name)) co_return Fail(ErrNotSpecialFqdn());
  if (!opts_.UoT) co_return Fail(NotAvailable("udp-over-tcp"));
  auto uot = opts_.UoT;
  UoTRequest request;
  if (v1) {
    md.Destination = netip::Destination(netip::Addr::V4({0, 0, 0, 0}), 0);
  } else {
    auto read = co_await uot->ReadRequest(conn);
    if (!read) co_return Fail(text::Errorf("read UoT request: %w", read.error()));
    request = std::move(*read);
    md.Destination = request.Destination;
  }
  auto pc = uot->NewConn(conn, std::move(request));
  if (!pc) co_return Fail(pc.error());
  co_return co_await NewPacketConnection(std::move(ctx), std::move(*pc), std::move(md));
}

async::Task<Result<void>> ListenerHandler::NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                                               net::ProtocolMetadata md) {
  // Datagrams that carry their own addresses (port 443 of the sentinel).
  if (Matches(opts_.Names.PacketAddr, DomainOf(md.Destination)) && md.Destination.port() == 443)
    pc = packetaddr::NewServerConn(std::move(pc));
  // The tunnel keys associations by this text: one per session, never
  // shared by two sessions of one client.
  const std::string key = utils::NewUUIDV4().String();
  auto session = std::make_shared<Session>();
  // Replies come from the tunnel's tasks on other threads: they reach pc
  // one at a time, on pc's own executor.
  auto writer = net::packet::NewThreadSafePacketConn(pc);
  session->write = [writer](net::ConstBytes b, netip::Destination to) {
    return writer->WriteTo(b, std::move(to));
  };

  netip::AddrPort lAddr = pc->LocalAddr();
  if (auto* in = ctx.Value(kInAddrKey)) lAddr = *in;
  auto reader = net::packet::NewEnhancePacketConn(pc);
  auto tunnel = cfg_.Tunnel;
  Result<void> out;
  for (;;) {
    auto d = co_await reader->WaitReadFrom();
    if (!d) {
      if (!ShouldIgnorePacketError(d.error())) out = Fail(d.error());
      break;
    }
    auto m = Build(constant::NetWork::UDP, ctx, net::ProtocolMetadata{md.Protocol, md.Source, d->from},
                   NetAddr(lAddr));
    auto p = std::make_shared<packet>(session, SessionAddr(key, md.Source), lAddr, d->data, std::move(d->release));
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  {
    auto hold = co_await session->mu.Hold();
    session->write = nullptr;
  }
  pc->Close();
  co_return out;
}

void ListenerHandler::NewPacket(async::Context ctx, netip::AddrPort source, buf::Buffer buffer,
                                net::ProtocolMetadata md, const PacketWriterFactory& factory) {
  PacketWriterPtr writer = factory(nullptr);
  auto session = std::make_shared<Session>();
  session->write = [writer](net::ConstBytes b, netip::Destination from) {
    return writer->WritePacket(b, std::move(from));
  };
  NetAddr rAddr(source);
  if (cfg_.Type != constant::Type::TUN)
    rAddr = SessionAddr(text::Sprintf("%s:%s", handler_id_.String(), source.ToString()), source);
  netip::AddrPort lAddr;
  if (auto l = writer->LocalAddr()) lAddr = *l;
  auto m = Build(constant::NetWork::UDP, ctx, md, NetAddr(lAddr));
  net::ConstBytes data = buffer.Bytes();
  auto p = std::make_shared<packet>(std::move(session), std::move(rAddr), lAddr, data,
                                    net::packet::Release(std::move(buffer)));
  cfg_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

void ListenerHandler::NewError(async::Context, const Error& err) {
  log::Warnln("%s listener get error: %+v", type_name_, err);
}

async::Task<void> ListenerHandler::HandleSocket(socks5::Addr target, net::ConnPtr conn,
                                                inbound::Additions additions) {
  auto m = inbound::NewSocket(target, *conn, cfg_.Type, cfg_.Additions);
  if (opts_.Names.IsStreamSentinel(m->Host)) {
    auto ctx = async::WithValue(async::Context::Background(), kAdditionsKey, std::move(additions));
    auto r = co_await ParseSpecialFqdn(std::move(ctx), conn, ConvertMetadata(*m));
    if (!r) conn->Close();
    co_return;
  }
  inbound::ApplyAdditions(*m, {}, additions);
  auto tunnel = cfg_.Tunnel;
  co_await tunnel->HandleTCPConn(conn, m);
}

net::ProtocolMetadata ConvertMetadata(const Metadata& m) {
  net::ProtocolMetadata md;
  md.Protocol = std::string(constant::String(m.Type));
  md.Source = netip::Destination(m.SrcIP, m.SrcPort);
  md.Destination = m.Host.empty() ? netip::Destination(m.DstIP, m.DstPort)
                                  : netip::Destination::FromHost(m.Host, m.DstPort);
  return md;
}

bool ShouldIgnorePacketError(const Error& err) {
  for (const Error* e : {&errs::DeadlineExceeded(), &errs::EOF_(), &errs::Closed(),
                         &net::deadline::ErrClosedPipe(), &errs::Canceled(), &errs::ContextDeadline()})
    if (Is(err, *e)) return true;
  for (std::errc c : {std::errc::timed_out, std::errc::connection_reset, std::errc::connection_aborted,
                      std::errc::broken_pipe, std::errc::operation_canceled, std::errc::bad_file_descriptor})
    if (Is(err, c)) return true;
  return false;
}

}  // namespace zarvo::sing
