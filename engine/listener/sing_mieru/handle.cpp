#include <mutex>

#include "engine/common/net/packet/packet.h"
#include "engine/listener/sing_mieru/sing_mieru.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::sing_mieru {

using async::Task;

namespace {

// One received datagram handed to the tunnel.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::packet::EnhancePacketConnPtr pc, netip::Destination addr, std::vector<uint8_t> payload)
      : pc_(std::move(pc)), addr_(std::move(addr)), payload_(std::move(payload)) {}
  net::ConstBytes Data() const override { return payload_; }
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = {};
  }
  constant::NetAddr LocalAddr() const override { return addr_.ToAddrPort(); }
  netip::AddrPort InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    auto socks = socks5::ParseAddrToSocksAddr(addr);
    auto pkt = socks5::EncodeUDPPacket(socks, b);
    if (!pkt) co_return Fail(pkt.error());
    auto pc = pc_;
    co_return co_await pc->WriteTo(*pkt, addr_);
  }

 private:
  net::packet::EnhancePacketConnPtr pc_;
  netip::Destination addr_;
  std::mutex mu_;
  std::vector<uint8_t> payload_;
};

bool StreamEnded(const Error& e) {
  return Is(e, errs::EOF_()) || Is(e, errs::UnexpectedEOF()) || Is(e, mieru::ErrClosedPipe()) ||
         Is(e, errs::Closed());
}

constant::MetadataPtr ConnectMetadata(const mieru::Request& r) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::MIERU;
  m->DstPort = r.port;
  if (!r.domain.empty()) {
    m->Host = r.domain;
  } else if (r.ip.size() == 4) {
    m->DstIP = netip::Addr::V4({r.ip[0], r.ip[1], r.ip[2], r.ip[3]});
  } else if (r.ip.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(r.ip.begin(), r.ip.end(), a.begin());
    m->DstIP = netip::Addr::V6(a).Unmap();
  }
  return m;
}

Task<void> Associate(net::ConnPtr conn, std::string user, constant::TunnelPtr tunnel,
                     inbound::Additions additions) {
  inbound::Additions own = additions;
  own.push_back(inbound::WithInUser(std::move(user)));
  auto pc = net::packet::NewThreadSafePacketConn(mieru::NewAssociation(conn));
  std::vector<uint8_t> buf(64 << 10);
  int errors = 0;
  for (;;) {
    auto d = co_await pc->ReadFrom(buf);
    if (!d) {
      if (StreamEnded(d.error()) || ++errors >= kMaxReadErrors) break;
      continue;
    }
    errors = 0;
    auto req = socks5::DecodeUDPPacket(net::ConstBytes(buf.data(), d->size));
    // One bad datagram ends the association.
    if (!req) break;
    std::vector<uint8_t> payload(req->payload.begin(), req->payload.end());
    const socks5::Addr target(req->addr);
    auto p = std::make_shared<Packet>(pc, d->from, std::move(payload));
    auto m = inbound::NewPacket(target, *p, constant::Type::MIERU, own);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  pc->Close();
}

}  // namespace

Task<void> HandleConn(net::ConnPtr conn, std::string user, constant::TunnelPtr tunnel, mieru::Request request,
                      inbound::Additions additions) {
  const auto ok = mieru::EncodeReply(0);
  if (auto w = co_await conn->Write(ok); !w) {
    conn->Close();
    co_return;
  }
  switch (request.command) {
    case 1: {
      auto m = ConnectMetadata(request);
      inbound::ApplyAdditions(*m,
                              {inbound::WithInUser(user), inbound::WithSrcAddr(conn->RemoteAddr()),
                               inbound::WithInAddr(conn->LocalAddr())},
                              additions);
      co_await tunnel->HandleTCPConn(conn, std::move(m));
      co_return;
    }
    case 3:
      co_await Associate(conn, std::move(user), std::move(tunnel), std::move(additions));
      co_return;
    default:
      // Nothing serves other commands: the session ends here.
      conn->Close();
  }
}

Task<void> Handle(mieru::Accepted session, constant::TunnelPtr tunnel, inbound::Additions additions) {
  co_await HandleConn(std::move(session.conn), std::move(session.user), std::move(tunnel),
                      std::move(session.request), std::move(additions));
}

}  // namespace zarvo::sing_mieru
