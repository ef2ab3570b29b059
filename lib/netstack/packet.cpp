/*
 * Reads and writes IPv4, IPv6, TCP, UDP and echo packets as raw bytes. ParseIP checks lengths and
 * finds where the transport starts; the other parsers take that transport part and return nothing
 * when it is too short. The builders fill a transport message first and let BuildIP add the IP
 * header and, where asked, the checksum. All sums go through ChecksumAdd, which can be chained,
 * and end in ChecksumFold. The fragmenters parse their input again and return an empty list when
 * they cannot cut it.
 */
#include "lib/netstack/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zarvo::netstack {

namespace {

// Network byte order, without a bounds check: callers compare sizes first.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// IPv6 extension headers walked before giving up on a chain.
constexpr int kMaxExtensions = 8;

std::optional<IPPacket> ParseIPv4(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20) return std::nullopt;
  size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
  size_t total = Get16(pkt, 2);
  // The buffer may be longer than the packet, but not shorter. A total below the header length
  // would make later subtractions wrap.
  if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
  // Summing a header with its checksum in place gives 0xffff when it is intact, which folds to 0.
  if (ChecksumFold(ChecksumAdd(0, pkt.first(ihl))) != 0) return std::nullopt;
  IPPacket ip;
  ip.version = 4;
  ip.src = netip::Addr::V4({pkt[12], pkt[13], pkt[14], pkt[15]});
  ip.dst = netip::Addr::V4({pkt[16], pkt[17], pkt[18], pkt[19]});
  ip.proto = pkt[9];
  ip.ttl = pkt[8];
  ip.header_len = ihl;
  ip.total_len = total;
  uint16_t frag = Get16(pkt, 6);
  ip.more_fragments = (frag & 0x2000) != 0;
  // The low 13 bits count units of 8 bytes: a field of 185 means offset 1480.
  ip.frag_offset = size_t{frag & 0x1fffu} * 8;
  ip.fragment = ip.more_fragments || ip.frag_offset != 0;
  ip.frag_id = Get16(pkt, 4);
  return ip;
}

std::optional<IPPacket> ParseIPv6(std::span<const uint8_t> pkt) {
  if (pkt.size() < 40) return std::nullopt;
  size_t total = 40 + size_t{Get16(pkt, 4)};
  if (total > pkt.size()) return std::nullopt;
  IPPacket ip;
  ip.version = 6;
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), pkt.data() + 8, 16);
  ip.src = netip::Addr::V6(a);
  std::memcpy(a.data(), pkt.data() + 24, 16);
  ip.dst = netip::Addr::V6(a);
  ip.ttl = pkt[7];
  ip.total_len = total;
  uint8_t next = pkt[6];
  size_t off = 40;
  // Walks the extension headers, each naming the type of the next, until a type that is not one of
  // them: that is the transport. Eight extension headers pass, a ninth refuses the packet.
  for (int i = 0;; ++i) {
    // Hop-by-hop, routing, destination options, fragment and authentication headers.
    if (next != 0 && next != 43 && next != 60 && next != 44 && next != 51) break;
    // Eight bytes is the least an extension header takes, so the reads below stay inside the
    // packet.
    if (i == kMaxExtensions || total - off < 8) return std::nullopt;
    size_t len;
    if (next == 44) {
      uint16_t fo = Get16(pkt, off + 2);
      ip.fragment = true;
      // The offset sits in the upper 13 bits in units of 8, so masking the low three yields bytes
      // with no multiplication.
      ip.frag_offset = fo & 0xfff8u;
      ip.more_fragments = (fo & 1) != 0;
      ip.frag_id = Get32(pkt, off + 4);
      len = 8;
    } else if (next == 51) {
      // The authentication header counts 4-byte words less two: a value of 4 means 24 bytes.
      len = (size_t{pkt[off + 1]} + 2) * 4;
    } else {
      // The others count 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
      len = (size_t{pkt[off + 1]} + 1) * 8;
    }
    // Keeps off at or below total, without which total - off would wrap on the next round.
    if (len > total - off) return std::nullopt;
    next = pkt[off];
    off += len;
  }
  ip.proto = next;
  ip.header_len = off;
  if (ip.fragment && ip.frag_offset == 0 && !ip.more_fragments) ip.fragment = false;  // an atomic fragment
  return ip;
}

}  // namespace

std::optional<IPPacket> ParseIP(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  switch (pkt[0] >> 4) {
    case 4:
      return ParseIPv4(pkt);
    case 6:
      return ParseIPv6(pkt);
    default:
      return std::nullopt;
  }
}

std::optional<TCPHeader> ParseTCP(std::span<const uint8_t> s) {
  if (s.size() < 20) return std::nullopt;
  TCPHeader h;
  // The data offset counts 4-byte words: 5 is a bare 20-byte header, and the maximum of 15 gives
  // 60. The checksum is not verified here.
  h.header_len = static_cast<size_t>(s[12] >> 4) * 4;
  if (h.header_len < 20 || h.header_len > s.size()) return std::nullopt;
  h.src_port = Get16(s, 0);
  h.dst_port = Get16(s, 2);
  h.seq = Get32(s, 4);
  h.ack = Get32(s, 8);
  h.flags = s[13];
  h.window = Get16(s, 14);
  return h;
}

std::optional<UDPHeader> ParseUDP(std::span<const uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  size_t len = Get16(d, 4);
  // The length includes the 8-byte header, so a smaller value, zero included, is refused. Bytes
  // past the stated length are left out of the payload.
  if (len < 8 || len > d.size()) return std::nullopt;
  return UDPHeader{Get16(d, 0), Get16(d, 2), d.subspan(8, len - 8)};
}

std::optional<EchoRequest> ParseEchoRequest(const IPPacket& ip, std::span<const uint8_t> t) {
  if (t.size() < 8 || ip.fragment) return std::nullopt;
  // Echo request is type 8 in ICMP and 128 in ICMPv6; the protocol must match the IP version too.
  if (ip.version == 4 ? (ip.proto != kProtoICMP || t[0] != 8) : (ip.proto != kProtoICMPv6 || t[0] != 128))
    return std::nullopt;
  if (t[1] != 0) return std::nullopt;
  return EchoRequest{Get16(t, 4), Get16(t, 6), t.subspan(8)};
}

// Adds b to a running sum and returns it folded to 16 bits. An odd last byte is padded with zero,
// so when calls are chained only the last span may have an odd length.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> b) {
  // Eight bytes at a time in the host's order with the carries added back:
  // a one's complement sum in the other byte order is the same sum with
  // its two bytes swapped (RFC 1071).
  const uint8_t* p = b.data();
  size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    acc += w;
    // A sum smaller than what was just added has overflowed; the lost carry goes back in at the
    // bottom, as one's complement addition requires.
    acc += acc < w ? 1 : 0;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto v = static_cast<uint16_t>(acc);
  // Swapping the folded sum once replaces swapping each word, and makes it fit the big-endian tail
  // below.
  if constexpr (std::endian::native == std::endian::little) v = static_cast<uint16_t>(v >> 8 | v << 8);
  sum += v;
  // At most seven bytes are left, starting at an even offset, so the pairs line up with the words
  // above.
  for (; i + 1 < b.size(); i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (i < b.size()) sum += uint32_t{p[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // For example 0x12345 folds to 0x2346 and is returned inverted as 0xdcb9.
  return static_cast<uint16_t>(~sum);
}

namespace {

// The source picks the family for both addresses, so callers must pass two of the same one.
uint32_t PseudoHeader(const netip::Addr& src, const netip::Addr& dst, uint8_t proto, size_t len) {
  uint32_t sum = 0;
  if (src.Is4()) {
    auto s = src.As4(), d = dst.As4();
    sum = ChecksumAdd(sum, s);
    sum = ChecksumAdd(sum, d);
    sum += proto;
    sum += static_cast<uint32_t>(len);
  } else {
    sum = ChecksumAdd(sum, src.As16());
    sum = ChecksumAdd(sum, dst.As16());
    // An IPv6 pseudo-header has a 32-bit length, which enters the sum as two 16-bit halves.
    sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
    sum += proto;
  }
  return sum;
}

void PutAddr(std::span<uint8_t> b, size_t at, const netip::Addr& a) {
  if (a.Is4()) {
    auto v = a.As4();
    std::memcpy(b.data() + at, v.data(), 4);
  } else {
    std::memcpy(b.data() + at, a.As16().data(), 16);
  }
}

}  // namespace

uint16_t TransportChecksum(const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                           std::span<const uint8_t> segment) {
  return ChecksumFold(ChecksumAdd(PseudoHeader(src, dst, proto, segment.size()), segment));
}

// Replaces both endpoints in place and recomputes the checksums in full. Every check comes before
// the first write, so a packet refused with false is unchanged.
bool RewriteTCP(std::span<uint8_t> pkt, const IPPacket& ip, const netip::AddrPort& src,
                const netip::AddrPort& dst) {
  if (ip.fragment || ip.proto != kProtoTCP || ip.total_len > pkt.size() || ip.total_len - ip.header_len < 20)
    return false;
  // An address of the other family would not fit the header's fields.
  if ((ip.version == 4) != src.addr().Is4() || (ip.version == 4) != dst.addr().Is4()) return false;
  if (ip.version == 4) {
    PutAddr(pkt, 12, src.addr());
    PutAddr(pkt, 16, dst.addr());
    Put16(pkt, 10, 0);
    Put16(pkt, 10, ChecksumFold(ChecksumAdd(0, pkt.first(ip.header_len))));
  } else {
    PutAddr(pkt, 8, src.addr());
    PutAddr(pkt, 24, dst.addr());
  }
  // Bounded by the packet's own length: trailing bytes in the buffer must not enter the checksum.
  std::span<uint8_t> seg = pkt.subspan(ip.header_len, ip.total_len - ip.header_len);
  Put16(seg, 0, src.port());
  Put16(seg, 2, dst.port());
  // Zeroed before summing, and summed only after the ports are in place.
  Put16(seg, 16, 0);
  Put16(seg, 16, TransportChecksum(src.addr(), dst.addr(), kProtoTCP, seg));
  return true;
}

// Builds a header without options or extensions. checksum_at is the offset of the checksum field
// inside transport; without it, or when the field would not fit, the transport bytes go out as
// given.
std::vector<uint8_t> BuildIP(const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                             std::span<const uint8_t> transport, std::optional<size_t> checksum_at,
                             uint8_t ttl) {
  const bool v4 = src.Is4();
  const size_t hl = v4 ? 20 : 40;
  std::vector<uint8_t> p(hl + transport.size());
  std::span<uint8_t> b(p);
  if (v4) {
    // Version 4 and a header of five 4-byte words. Identification and fragment bits stay zero from
    // the vector's initialisation.
    b[0] = 0x45;
    Put16(b, 2, static_cast<uint16_t>(p.size()));
    b[8] = ttl;
    b[9] = proto;
    PutAddr(b, 12, src);
    PutAddr(b, 16, dst);
    // Must follow all other header fields, while the checksum field itself is still zero.
    Put16(b, 10, ChecksumFold(ChecksumAdd(0, b.first(20))));
  } else {
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint16_t>(transport.size()));
    b[6] = proto;
    b[7] = ttl;
    PutAddr(b, 8, src);
    PutAddr(b, 24, dst);
  }
  std::memcpy(p.data() + hl, transport.data(), transport.size());
  if (checksum_at && *checksum_at + 2 <= transport.size()) {
    std::span<uint8_t> t = b.subspan(hl);
    Put16(t, *checksum_at, 0);
    uint16_t c = TransportChecksum(src, dst, proto, t);
    // In UDP a zero checksum means that none was computed; 0xffff is the same value in one's
    // complement.
    if (proto == kProtoUDP && c == 0) c = 0xffff;
    Put16(t, *checksum_at, c);
  }
  return p;
}

std::vector<uint8_t> BuildUDP(const netip::AddrPort& src, const netip::AddrPort& dst,
                              std::span<const uint8_t> payload) {
  std::vector<uint8_t> d(8 + payload.size());
  std::span<uint8_t> b(d);
  Put16(b, 0, src.port());
  Put16(b, 2, dst.port());
  Put16(b, 4, static_cast<uint16_t>(d.size()));
  if (!payload.empty()) std::memcpy(d.data() + 8, payload.data(), payload.size());
  // The UDP checksum field is at offset 6, after the ports and the length.
  return BuildIP(src.addr(), dst.addr(), kProtoUDP, d, size_t{6});
}

std::vector<uint8_t> BuildEchoReply(const IPPacket& ip, const EchoRequest& echo) {
  std::vector<uint8_t> m(8 + echo.data.size());
  std::span<uint8_t> b(m);
  // Echo reply is type 0 in ICMP and 129 in ICMPv6. Identifier, sequence number and data go back
  // unchanged so that the sender can match the reply.
  b[0] = ip.version == 4 ? 0 : 129;
  Put16(b, 4, echo.id);
  Put16(b, 6, echo.seq);
  if (!echo.data.empty()) std::memcpy(m.data() + 8, echo.data.data(), echo.data.size());
  if (ip.version == 4) {
    // ICMP sums only its own message. ICMPv6 adds the pseudo-header, so its checksum is left to
    // BuildIP below.
    Put16(b, 2, ChecksumFold(ChecksumAdd(0, b)));
    return BuildIP(ip.dst, ip.src, kProtoICMP, m, std::nullopt);
  }
  return BuildIP(ip.dst, ip.src, kProtoICMPv6, m, size_t{2});
}

// Yields one trimmed copy when the packet fits, and an empty list when it is not valid IPv4, must
// not be fragmented or the MTU leaves no room for 8 payload bytes.
std::vector<std::vector<uint8_t>> FragmentIPv4(std::span<const uint8_t> pkt, size_t mtu, uint16_t id) {
  std::vector<std::vector<uint8_t>> out;
  auto ip = ParseIP(pkt);
  if (!ip || ip->version != 4) return out;
  if (ip->total_len <= mtu) {
    out.emplace_back(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(ip->total_len));
    return out;
  }
  if (Get16(pkt, 6) & 0x4000 || mtu < ip->header_len + 8) return out;  // don't fragment
  const size_t hl = ip->header_len;
  // Offsets are sent in units of 8, so each piece but the last must be a multiple of 8: an MTU of
  // 1400 with a 20-byte header leaves 1380, cut to 1376.
  const size_t chunk = (mtu - hl) & ~size_t{7};
  std::span<const uint8_t> payload = pkt.subspan(hl, ip->total_len - hl);
  for (size_t off = 0; off < payload.size(); off += chunk) {
    size_t n = std::min(chunk, payload.size() - off);
    std::vector<uint8_t> f(hl + n);
    std::memcpy(f.data(), pkt.data(), hl);
    std::memcpy(f.data() + hl, payload.data() + off, n);
    std::span<uint8_t> b(f);
    // The input may itself be a fragment: its last piece then keeps the flag, and its own offset
    // is added below.
    bool more = off + n < payload.size() || ip->more_fragments;
    Put16(b, 2, static_cast<uint16_t>(f.size()));
    // An identification already set is kept, so pieces of a fragment still match their siblings;
    // id serves only packets that have none.
    if (ip->frag_id == 0) Put16(b, 4, id);
    // With pieces of 1376 bytes the second one carries 172, plus whatever offset the input had.
    Put16(b, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | ((ip->frag_offset + off) / 8)));
    Put16(b, 10, 0);
    Put16(b, 10, ChecksumFold(ChecksumAdd(0, b.first(hl))));
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::vector<uint8_t>> FragmentIPv6(std::span<const uint8_t> pkt, size_t mtu, uint32_t id) {
  constexpr size_t kFixed = 40, kFragHeader = 8;
  std::vector<std::vector<uint8_t>> out;
  auto ip = ParseIP(pkt);
  if (!ip || ip->version != 6) return out;
  if (ip->total_len <= mtu) {
    out.emplace_back(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(ip->total_len));
    return out;
  }
  // Packets with extension headers are not cut. The smallest usable MTU is 56: 40 and 8 bytes of
  // headers plus one unit of payload.
  if (ip->header_len != kFixed || mtu < kFixed + kFragHeader + 8) return out;
  // An MTU of 1280 leaves 1232 bytes, already a multiple of 8.
  const size_t chunk = (mtu - kFixed - kFragHeader) & ~size_t{7};
  std::span<const uint8_t> payload = pkt.subspan(kFixed, ip->total_len - kFixed);
  for (size_t off = 0; off < payload.size(); off += chunk) {
    size_t n = std::min(chunk, payload.size() - off);
    std::vector<uint8_t> f(kFixed + kFragHeader + n);
    std::span<uint8_t> b(f);
    std::memcpy(f.data(), pkt.data(), kFixed);
    // The payload length counts the fragment header as well.
    Put16(b, 4, static_cast<uint16_t>(kFragHeader + n));
    b[6] = 44;
    b[kFixed] = pkt[6];  // the transport follows the fragment header
    b[kFixed + 1] = 0;
    // off is a multiple of 8, so its low three bits are free for the more-fragments flag: offset
    // 1232 with more to come is written as 1233.
    Put16(b, kFixed + 2, static_cast<uint16_t>(off | (off + n < payload.size() ? 1 : 0)));
    // The 32-bit identification is written in two halves and must be the same in each piece for
    // reassembly.
    Put16(b, kFixed + 4, static_cast<uint16_t>(id >> 16));
    Put16(b, kFixed + 6, static_cast<uint16_t>(id));
    std::memcpy(f.data() + kFixed + kFragHeader, payload.data() + off, n);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zarvo::netstack
