// The packets of one received datagram (RFC 9000 section 12.2): coalesced
// long-header packets, then at most one short-header packet that takes the
// rest; and the server's rule on small datagrams carrying Initials.
#pragma once

#include <vector>

#include "lib/quic/packet.h"

namespace zarvo::quic {

struct DatagramPacket {
  Header header;
  MutableBytes bytes;  // this packet within the datagram
};

// Splits a datagram into its packets. Parsing stops at the first packet
// that does not parse (the rest is dropped: its length cannot be trusted),
// and packets whose destination ID differs from the first one's are left
// out (they cannot belong to the same connection). Version Negotiation and
// Retry only count as the whole datagram.
std::vector<DatagramPacket> SplitDatagram(MutableBytes datagram, size_t short_dcid_len);
// The same into out (emptied first; its storage is reused).
void SplitDatagram(MutableBytes datagram, size_t short_dcid_len, std::vector<DatagramPacket>& out);

// A server drops a datagram under 1200 bytes that carries an Initial: a
// client pads every datagram with an Initial to at least that size.
bool ServerDropsSmallInitial(const std::vector<DatagramPacket>& packets, size_t datagram_size);

}  // namespace zarvo::quic
