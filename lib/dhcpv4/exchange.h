// One DHCPv4 exchange over a packet connection: broadcast a DISCOVER and
// take the first OFFER of that transaction. Opening the socket (port 68,
// bound to an interface) is the caller's job, so this works over any
// PacketConn.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/async/context.h"
#include "lib/dhcpv4/dhcpv4.h"
#include "engine/common/net/conn.h"

namespace zarvo::dhcpv4 {

// "DHCP not responding": no matching offer before the context ended.
const Error& ErrNotResponding();
// "DNS option not found": the offer named no DNS server, or the socket
// failed before an offer came.
const Error& ErrDNSOptionNotFound();

// Replies are read into a buffer of this size (the smallest message every
// DHCP client must accept); servers send nothing larger unless asked.
inline constexpr size_t kReceiveSize = 576;

// 255.255.255.255:67.
netip::AddrPort BroadcastServer();

// Sends discover to `to` through conn, then returns the first OFFER carrying
// discover's transaction id. Replies that do not parse, are not offers or
// belong to another transaction are skipped. Fails with the socket's error
// when sending or reading fails, and with ErrNotResponding() when ctx ends
// first. conn stays open.
async::Task<Result<Message>> RequestOffer(async::Context ctx, net::PacketConnPtr conn, Message discover,
                                          netip::AddrPort to = BroadcastServer());

// The DNS servers (option 6, in order) that the first matching offer names,
// for a client with this hardware address and a fresh random transaction id.
// Errors: "could not get random number: ...", the send error,
// ErrNotResponding() and ErrDNSOptionNotFound(). conn stays open.
async::Task<Result<std::vector<netip::Addr>>> ResolveDNS(async::Context ctx, net::PacketConnPtr conn,
                                                         std::vector<uint8_t> hwaddr,
                                                         netip::AddrPort to = BroadcastServer());

}  // namespace zarvo::dhcpv4
