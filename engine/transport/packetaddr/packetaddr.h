// The packet-address form: datagrams of many destinations inside one UDP
// request to a sentinel destination, each datagram preceded by its own
// address (family byte 1 for IPv4 or 2 for IPv6, the address, the 2-byte
// big-endian port). Names cannot be carried.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::packetaddr {

using async::Task;

// The destination a client's request names to select this form; servers
// recognise it together with the port.
inline constexpr std::string_view kSeqPacketMagicAddress = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kSeqPacketMagicPort = 443;
bool IsMagic(const netip::Destination& d);

// "packetaddr: fqdn unsupported"
const Error& ErrFqdnUnsupported();

// Appends the address of to (IPv4-mapped addresses as IPv4).
Result<void> AppendAddr(std::vector<uint8_t>& out, const netip::Destination& to);
struct Parsed {
  netip::AddrPort addr;  // IPv4-mapped read back as IPv4
  size_t size = 0;       // bytes taken
};
Result<Parsed> ParseAddr(std::span<const uint8_t> in);

// A packet connection over a datagram stream (one read one datagram, one
// write one datagram: a VMess UDP connection, say).
net::PacketConnPtr NewConn(net::ConnPtr stream);
// The server side over a decoded datagram session to the sentinel: reads
// report the address each datagram carries, writes put the source in front.
// Datagrams whose address does not parse are dropped.
net::PacketConnPtr NewServerConn(net::PacketConnPtr session);

}  // namespace zarvo::packetaddr
