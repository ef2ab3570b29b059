#include "lib/dhcpv4/exchange.h"

#include <array>

#include "engine/common/async/timeout.h"

namespace zarvo::dhcpv4 {
namespace {

// Reads until an OFFER of transaction xid arrives; only a socket error ends
// it otherwise.
async::Task<Result<Message>> ReadOffer(net::PacketConnPtr conn, uint32_t xid) {
  std::array<uint8_t, kReceiveSize> buf;
  for (;;) {
    auto d = co_await conn->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    auto m = Parse(std::span<const uint8_t>(buf).first(d->size));
    if (!m || m->MessageType() != MessageTypeOffer || m->xid != xid) continue;
    co_return std::move(*m);
  }
}

async::Task<Result<void>> Send(net::PacketConnPtr conn, Message m, netip::AddrPort to) {
  auto wire = Marshal(m);
  if (!wire) co_return Fail(wire.error());
  // A datagram socket sends at once, so the send is not raced with ctx.
  auto sent = co_await conn->WriteTo(*wire, to);
  if (!sent) co_return Fail(sent.error());
  co_return Result<void>{};
}

// The first matching offer, or ErrNotResponding() when ctx ends first.
async::Task<Result<Message>> WaitOffer(async::Context ctx, net::PacketConnPtr conn, uint32_t xid) {
  auto read = ReadOffer(std::move(conn), xid);
  auto offer = co_await async::Bind(ctx, std::move(read));
  // Bind gives ctx's own error when ctx won the race.
  if (!offer && ctx.Done()) co_return Fail(ErrNotResponding());
  co_return offer;
}

}  // namespace

const Error& ErrNotResponding() {
  static const Error e{"DHCP not responding"};
  return e;
}

const Error& ErrDNSOptionNotFound() {
  static const Error e{"DNS option not found"};
  return e;
}

netip::AddrPort BroadcastServer() {
  return netip::AddrPort(netip::Addr::V4({255, 255, 255, 255}), ServerPort);
}

async::Task<Result<Message>> RequestOffer(async::Context ctx, net::PacketConnPtr conn, Message discover,
                                          netip::AddrPort to) {
  uint32_t xid = discover.xid;
  auto send = Send(conn, std::move(discover), to);
  auto sent = co_await std::move(send);
  if (!sent) co_return Fail(sent.error());
  auto wait = WaitOffer(std::move(ctx), std::move(conn), xid);
  co_return co_await std::move(wait);
}

async::Task<Result<std::vector<netip::Addr>>> ResolveDNS(async::Context ctx, net::PacketConnPtr conn,
                                                         std::vector<uint8_t> hwaddr, netip::AddrPort to) {
  auto discover = NewDiscovery(hwaddr);
  if (!discover) co_return Fail(discover.error());
  auto send = Send(conn, *discover, to);
  auto sent = co_await std::move(send);
  if (!sent) co_return Fail(sent.error());
  auto wait = WaitOffer(std::move(ctx), std::move(conn), discover->xid);
  auto offer = co_await std::move(wait);
  if (!offer) {
    // A socket that fails while waiting ends the wait like an offer without
    // servers does; the caller tries again on its next refresh either way.
    if (Is(offer.error(), ErrNotResponding())) co_return Fail(offer.error());
    co_return Fail(ErrDNSOptionNotFound());
  }
  auto dns = offer->DNS();
  if (dns.empty()) co_return Fail(ErrDNSOptionNotFound());
  co_return dns;
}

}  // namespace zarvo::dhcpv4
