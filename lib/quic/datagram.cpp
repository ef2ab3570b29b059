/*
 * Walks a received datagram header by header and returns views into the caller's buffer, not
 * copies, so that buffer must outlive the packets.
 */
#include "lib/quic/datagram.h"

#include <algorithm>

namespace zarvo::quic {

std::vector<DatagramPacket> SplitDatagram(MutableBytes datagram, size_t short_dcid_len) {
  std::vector<DatagramPacket> out;
  SplitDatagram(datagram, short_dcid_len, out);
  return out;
}

void SplitDatagram(MutableBytes datagram, size_t short_dcid_len, std::vector<DatagramPacket>& out) {
  out.clear();
  size_t off = 0;
  while (off < datagram.size()) {
    MutableBytes rest = datagram.subspan(off);
    auto h = ParseHeader(rest, short_dcid_len);
    // A zero length would leave off unchanged and the loop would not end.
    if (!h || h->packet_len == 0) break;
    bool whole_only = h->type == PacketType::VersionNegotiation || h->type == PacketType::Retry;
    if (whole_only && off != 0) break;
    // A packet for another ID is skipped but still advances off, so later packets with the first
    // ID are kept.
    if (out.empty() || h->dcid == out.front().header.dcid) {
      out.push_back(DatagramPacket{*h, rest.first(h->packet_len)});
    }
    if (whole_only) break;
    off += h->packet_len;
  }
}

bool ServerDropsSmallInitial(const std::vector<DatagramPacket>& packets, size_t datagram_size) {
  if (datagram_size >= 1200) return false;
  return std::any_of(packets.begin(), packets.end(),
                     [](const DatagramPacket& p) { return p.header.type == PacketType::Initial; });
}

}  // namespace zarvo::quic
