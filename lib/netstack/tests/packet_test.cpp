// Packets as hostile input, the rewrites of the NAT, fragments both ways,
// and the adapter's segmentation offload.
#include <gtest/gtest.h>

#include <deque>

#include "lib/netstack/offload.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/reassembly.h"
#include "platform/tundevice.h"

namespace zarvo::netstack {
namespace {

// Dereferences the parse result unchecked, so the literal handed in has to be a valid address.
netip::Addr A(const char* s) { return *netip::ParseAddr(s); }

// A UDP datagram over IPv4 of 28 + payload bytes. The payload pattern i * 7 has a period of 256
// bytes, so a piece put back at the wrong offset shows up when whole packets are compared.
std::vector<uint8_t> Udp4(size_t payload) {
  std::vector<uint8_t> data(payload);
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i * 7);
  return BuildUDP({A("10.0.0.1"), 1000}, {A("10.0.0.2"), 53}, data);
}

TEST(Packet, MalformedHeadersParseToNothing) {
  // 20 bytes of IPv4 header, 8 of UDP and 16 of payload make 44 bytes. It must parse untouched
  // first, or the refusals below would prove nothing.
  std::vector<uint8_t> good = Udp4(16);
  ASSERT_TRUE(ParseIP(good).has_value());
  struct Case {
    const char* what;
    // Spoils the packet in place. The loop gives each case a fresh copy of the good one, so the
    // damage never adds up from case to case.
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"empty", [](auto& p) { p.clear(); }},
      {"truncated header", [](auto& p) { p.resize(12); }},
      {"version 5", [](auto& p) { p[0] = 0x55; }},
      {"header length below 20", [](auto& p) { p[0] = 0x44; }},
      {"header length past the packet", [](auto& p) { p[0] = 0x4f; }},
      {"total length past the packet", [](auto& p) { p[3] = static_cast<uint8_t>(p[3] + 1); }},
      {"wrong header checksum", [](auto& p) { p[10] ^= 1; }},
  };
  for (const Case& c : cases) {
    auto p = good;
    c.spoil(p);
    EXPECT_FALSE(ParseIP(p).has_value()) << c.what;
  }
  // A link that pads the packet: the IP length holds.
  auto padded = good;
  // 54 bytes arrive while the header still says 44. The parser has to report 44, since the
  // transport span is cut by that length and not by what the link delivered.
  padded.resize(padded.size() + 10);
  auto ip = ParseIP(padded);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->total_len, good.size());
  // A UDP length past the datagram.
  auto bad_udp = good;
  // Bytes 4 and 5 of the UDP header are its length, so this claims 200 bytes where 24 follow the
  // IP header. The IPv4 header checksum does not cover them, so ParseIP still succeeds and the
  // refusal has to come from ParseUDP.
  bad_udp[20 + 5] = 200;
  EXPECT_FALSE(ParseUDP(ParseIP(bad_udp)->Transport(bad_udp)).has_value());
}

// An empty datagram is a datagram: built and read back whole.
TEST(Packet, EmptyUdpPayload) {
  // The smallest valid UDP length, 8, covers the header alone. An empty payload must come back as
  // a parsed datagram with no bytes, which is not the same answer as a failed parse.
  auto p = BuildUDP({A("10.0.0.1"), 1000}, {A("10.0.0.2"), 53}, std::span<const uint8_t>());
  auto ip = ParseIP(p);
  ASSERT_TRUE(ip.has_value());
  auto udp = ParseUDP(ip->Transport(p));
  ASSERT_TRUE(udp.has_value());
  EXPECT_TRUE(udp->payload.empty());
}

TEST(Packet, IPv4OptionsAndIPv6ExtensionChains) {
  // IPv4 with 4 bytes of options (header 24).
  std::vector<uint8_t> p = Udp4(4);
  // Three no-operation options and an end-of-list byte pad the header to 24 bytes. The first byte
  // must then say six 32-bit words (0x46), and the total length grows from 32 to 36, which still
  // fits in its low byte.
  p.insert(p.begin() + 20, {1, 1, 1, 0});
  p[0] = 0x46;
  p[3] = static_cast<uint8_t>(p.size());
  // The checksum field counts as zero while the sum is taken, so it is cleared first. The sum then
  // runs over 24 bytes, options included.
  p[10] = p[11] = 0;
  uint16_t c = ChecksumFold(ChecksumAdd(0, std::span(p).first(24)));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  auto ip = ParseIP(p);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->header_len, 24u);
  EXPECT_EQ(ParseUDP(ip->Transport(p))->dst_port, 53);

  // IPv6: hop-by-hop, destination options, then UDP; and chains that run
  // past the packet or never end.
  auto v6 = [](std::vector<std::pair<uint8_t, uint8_t>> ext, uint8_t last) {
    std::vector<uint8_t> pkt(40, 0);
    pkt[0] = 0x60;
    // Each header names the one after it, so the fixed header carries the first extension's
    // number, or the transport's when there are no extensions. The loop below links the rest the
    // same way, and the last extension names the transport.
    pkt[6] = ext.empty() ? last : ext[0].first;
    pkt[7] = 64;
    for (size_t i = 0; i < ext.size(); ++i) {
      uint8_t next = i + 1 < ext.size() ? ext[i + 1].first : last;
      // The length byte of an extension counts units of 8 bytes beyond the first 8: a value of 0
      // makes 8 bytes, 1 makes 16.
      std::vector<uint8_t> h(size_t{ext[i].second + 1u} * 8, 0);
      h[0] = next;
      h[1] = ext[i].second;
      pkt.insert(pkt.end(), h.begin(), h.end());
    }
    // A bare UDP header: source port 1, destination port 53, length 8, checksum left at zero.
    std::vector<uint8_t> udp = {0, 1, 0, 53, 0, 8, 0, 0};
    pkt.insert(pkt.end(), udp.begin(), udp.end());
    size_t plen = pkt.size() - 40;
    pkt[4] = static_cast<uint8_t>(plen >> 8);
    pkt[5] = static_cast<uint8_t>(plen);
    return pkt;
  };
  // Hop-by-hop options (0) of 8 bytes, then destination options (60) of 16. The parser folds both
  // into header_len, 40 + 8 + 16 = 64, and reports the transport behind them as the protocol.
  auto two = v6({{0, 0}, {60, 1}}, kProtoUDP);
  auto ip6 = ParseIP(two);
  ASSERT_TRUE(ip6.has_value());
  EXPECT_EQ(ip6->proto, kProtoUDP);
  EXPECT_EQ(ip6->header_len, 40u + 8 + 16);
  // Nine extensions of 8 bytes each are present in full and do end in UDP. No length is wrong
  // here, so it is the long chain itself that has to be refused.
  std::vector<std::pair<uint8_t, uint8_t>> endless(9, {60, 0});
  EXPECT_FALSE(ParseIP(v6(endless, kProtoUDP)).has_value());
  auto cut = two;
  // A length byte of 200 claims 201 * 8 = 1608 bytes, while 32 bytes follow the fixed header.
  cut[40 + 1] = 200;  // the first extension claims more than is left
  EXPECT_FALSE(ParseIP(cut).has_value());
}

TEST(Packet, RewriteKeepsChecksumsValid) {
  // A TCP SYN built by hand, rewritten in both families' terms.
  for (bool v4 : {true, false}) {
    netip::Addr s = v4 ? A("198.18.0.1") : A("fdfe::1"), d = v4 ? A("1.2.3.4") : A("2001:db8::1");
    std::vector<uint8_t> seg(20, 0);
    // The upper four bits hold the TCP header length in 32-bit words: 5 words are the 20 bytes of
    // seg.
    seg[12] = 5 << 4;
    seg[13] = kSYN;
    // The last argument is where the checksum sits in the transport header, 16 for TCP. The
    // builder fills it in, so the rewrite below starts from a valid sum.
    auto pkt = BuildIP(s, d, kProtoTCP, seg, size_t{16});
    auto ip = ParseIP(pkt);
    ASSERT_TRUE(ip.has_value());
    // The old source becomes the new destination and a new address takes the source's place. Both
    // addresses and both ports change at once, and the checksums have to follow all of it.
    netip::AddrPort ns(v4 ? A("198.18.0.2") : A("fdfe::2"), 10001), nd(s, 40000);
    ASSERT_TRUE(RewriteTCP(pkt, *ip, ns, nd));
    auto again = ParseIP(pkt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->src, ns.addr());
    // Summing a segment with its checksum field left in place gives 0 after the final complement
    // when the field is right, so no expected value is needed.
    EXPECT_EQ(TransportChecksum(again->src, again->dst, kProtoTCP, again->Transport(pkt)), 0);
    auto tcp = ParseTCP(again->Transport(pkt));
    EXPECT_EQ(tcp->src_port, 10001);
    EXPECT_EQ(tcp->dst_port, 40000);
    // Another family's addresses are refused.
    EXPECT_FALSE(RewriteTCP(pkt, *again, {v4 ? A("::1") : A("1.1.1.1"), 1}, nd));
  }
}

TEST(Reassembly, FragmentsInAnyOrderMakeTheDatagram) {
  auto whole = Udp4(3000);
  // An MTU of 1280 leaves 1260 bytes after the IPv4 header, rounded down to 1256 because offsets
  // count in units of 8. The 3008 bytes of UDP therefore go as 1256 + 1256 + 496.
  auto pieces = FragmentIPv4(whole, 1280, 77);
  ASSERT_EQ(pieces.size(), 3u);
  Reassembler r;
  auto now = Reassembler::Clock::time_point{};
  std::optional<std::vector<uint8_t>> out;
  // The last piece comes first, so the full length is known before the start is. The middle one
  // closes the gap, and out keeps just the answer to that final Add.
  for (int i : {2, 0, 1}) {
    auto ip = ParseIP(pieces[static_cast<size_t>(i)]);
    ASSERT_TRUE(ip && ip->fragment);
    out = r.Add(pieces[static_cast<size_t>(i)], *ip, now);
  }
  ASSERT_TRUE(out.has_value());
  // The comparison takes in the IP header too, so the joined packet must look as if it had never
  // been cut.
  EXPECT_EQ(*out, whole);
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.Bytes(), 0u);
}

// The stack's own IPv6 replies larger than the MTU: every piece fits, its
// fragment header names the transport, offsets step by 8, and the pieces
// in any order make the datagram again.
TEST(Reassembly, IPv6RepliesGoOutInPiecesThatFit) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto whole = BuildUDP({A("2001:db8::2"), 53}, {A("fdfe:dcba:9876::1"), 1000}, data);
  // Each piece spends 40 bytes on the fixed header and 8 on the fragment header, which leaves 1232
  // bytes, already a multiple of 8. The 3008 bytes of UDP become 1232 + 1232 + 544.
  auto pieces = FragmentIPv6(whole, 1280, 0x01020304);
  ASSERT_EQ(pieces.size(), 3u);
  size_t next_offset = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto ip = ParseIP(pieces[i]);
    ASSERT_TRUE(ip && ip->fragment) << i;
    EXPECT_LE(pieces[i].size(), 1280u);
    EXPECT_EQ(ip->proto, kProtoUDP);
    EXPECT_EQ(ip->frag_id, 0x01020304u);
    EXPECT_EQ(ip->frag_offset, next_offset);
    EXPECT_EQ(ip->more_fragments, i + 1 < pieces.size());
    EXPECT_EQ(ip->frag_offset % 8, 0u);
    // header_len includes the fragment header, so the difference is the datagram bytes this piece
    // carries, and their running total is where the next one must start.
    next_offset += ip->total_len - ip->header_len;
  }
  EXPECT_EQ(next_offset, whole.size() - 40);
  Reassembler r;
  auto now = Reassembler::Clock::time_point{};
  std::optional<std::vector<uint8_t>> out;
  for (int i : {1, 2, 0})
    out = r.Add(pieces[static_cast<size_t>(i)], *ParseIP(pieces[static_cast<size_t>(i)]), now);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, whole);

  // What fits goes whole; what cannot be cut goes nowhere.
  EXPECT_EQ(FragmentIPv6(whole, 9000, 1), std::vector<std::vector<uint8_t>>{whole});
  // 50 - 48 leaves 2 bytes for data, less than the 8 that every piece but the last must carry a
  // multiple of, so no cut is possible.
  EXPECT_TRUE(FragmentIPv6(whole, 50, 1).empty());
  auto v4 = Udp4(3000);
  EXPECT_TRUE(FragmentIPv6(v4, 1280, 1).empty());
  // A packet already carrying an extension header is not cut again.
  EXPECT_TRUE(FragmentIPv6(pieces[0], 600, 1).empty());
}

TEST(Reassembly, OverlapsEndlessFragmentsAndTimeoutsStayBounded) {
  auto now = Reassembler::Clock::time_point{};
  // One fragment built by hand, with chosen identification, offset and length, to make sequences
  // that a correct sender would not. off has to be a multiple of 8. No transport checksum is asked
  // for, as the data is just a part of some datagram.
  auto frag = [](uint16_t id, size_t off, size_t len, bool more) {
    std::vector<uint8_t> data(len, 0xab);
    auto p = BuildIP(A("10.0.0.1"), A("10.0.0.2"), kProtoUDP, data, std::nullopt);
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    // 0x2000 is the more-fragments flag and the low 13 bits are the offset in units of 8. Offset
    // 64 with more to come gives 0x2008.
    uint16_t fo = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
    p[6] = static_cast<uint8_t>(fo >> 8);
    p[7] = static_cast<uint8_t>(fo);
    p[10] = p[11] = 0;
    uint16_t c = ChecksumFold(ChecksumAdd(0, std::span(p).first(20)));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    return p;
  };
  // now is captured by reference, so moving the clock in the test moves it for later additions as
  // well.
  auto add = [&](Reassembler& r, const std::vector<uint8_t>& p) { return r.Add(p, *ParseIP(p), now); };

  Reassembler r(
      Reassembler::Limits{.max_datagrams = 4, .max_bytes = 4096, .timeout = std::chrono::seconds(30)});
  // Overlap: the datagram goes whole.
  EXPECT_FALSE(add(r, frag(1, 0, 16, true)));
  // Bytes 0 to 15 are held and this piece brings 8 to 23. The clash at 8 to 15 discards what was
  // held too, hence nothing pending afterwards.
  EXPECT_FALSE(add(r, frag(1, 8, 16, true)));
  EXPECT_EQ(r.Pending(), 0u);
  // A last piece that ends before bytes already held.
  EXPECT_FALSE(add(r, frag(2, 64, 16, true)));
  // Bytes 64 to 79 are held, yet this last piece says the datagram ends at 24. Both cannot be
  // true, so the datagram is given up.
  EXPECT_FALSE(add(r, frag(2, 8, 16, false)));
  EXPECT_EQ(r.Pending(), 0u);
  // Past 65535 bytes.
  EXPECT_FALSE(add(r, frag(3, 65528, 16, false)));
  EXPECT_EQ(r.Pending(), 0u);
  // Endless fragments of many datagrams: never more than the limits.
  for (uint16_t id = 10; id < 200; ++id) EXPECT_FALSE(add(r, frag(id, 0, 512, true)));
  EXPECT_LE(r.Pending(), 4u);
  EXPECT_LE(r.Bytes(), 4096u);
  // Time frees them.
  now += std::chrono::seconds(31);
  r.Expire(now);
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.Bytes(), 0u);
}

TEST(Packet, EchoReplyAndUdpBuilders) {
  for (const char* pair : {"10.0.0.1 10.0.0.2", "fd00::1 fd00::2"}) {
    std::string s(pair);
    netip::Addr a = A(s.substr(0, s.find(' ')).c_str()), b = A(s.substr(s.find(' ') + 1).c_str());
    bool v4 = a.Is4();
    // Echo request (8 in ICMP, 128 in ICMPv6), code 0, an empty checksum, identifier 0x1234,
    // sequence 7 and two bytes of data.
    std::vector<uint8_t> icmp = {static_cast<uint8_t>(v4 ? 8 : 128), 0, 0, 0, 0x12, 0x34, 0, 7, 'h', 'i'};
    auto req =
        BuildIP(a, b, v4 ? kProtoICMP : kProtoICMPv6, icmp, v4 ? std::nullopt : std::optional<size_t>(2));
    if (v4) {
      // The ICMPv6 checksum includes the pseudo header, so BuildIP was given its offset, 2. The
      // ICMP one covers the message alone and is filled in here, at 20 + 2.
      uint16_t c = ChecksumFold(ChecksumAdd(0, std::span(req).subspan(20)));
      req[22] = static_cast<uint8_t>(c >> 8);
      req[23] = static_cast<uint8_t>(c);
    }
    auto ip = ParseIP(req);
    ASSERT_TRUE(ip.has_value()) << pair;
    auto echo = ParseEchoRequest(*ip, ip->Transport(req));
    ASSERT_TRUE(echo.has_value()) << pair;
    EXPECT_EQ(echo->id, 0x1234);
    auto reply = BuildEchoReply(*ip, *echo);
    auto rip = ParseIP(reply);
    ASSERT_TRUE(rip.has_value());
    EXPECT_EQ(rip->src, b);
    EXPECT_EQ(rip->dst, a);
    auto t = rip->Transport(reply);
    // An echo reply is type 0 in ICMP and 129 in ICMPv6.
    EXPECT_EQ(t[0], v4 ? 0 : 129);
    if (v4) {
      EXPECT_EQ(ChecksumFold(ChecksumAdd(0, t)), 0);
    } else {
      EXPECT_EQ(TransportChecksum(b, a, kProtoICMPv6, t), 0);
    }
    // A reply is never taken for a request.
    EXPECT_FALSE(ParseEchoRequest(*rip, t).has_value());
  }
}

// The TCP checksum of a whole packet the plain way: the pseudo header laid
// out as bytes, then every 16-bit word summed with end-around carry.
uint16_t ReferenceTcpChecksum(std::span<const uint8_t> pkt) {
  const bool v4 = pkt[0] >> 4 == 4;
  // For IPv6 the segment is taken to start right after the fixed header, so packets with extension
  // headers do not belong here. The length comes from the span, which must end where the packet
  // does.
  const size_t hl = v4 ? size_t{pkt[0] & 0x0fu} * 4 : 40;
  const size_t len = pkt.size() - hl;
  std::vector<uint8_t> b;
  if (v4) {
    // Bytes 12 to 19 are the two IPv4 addresses; in IPv6 they are bytes 8 to 39. The IPv6 pseudo
    // header has a 32-bit length, whose upper half is zero for the sizes used here.
    b.assign(pkt.begin() + 12, pkt.begin() + 20);
    b.insert(b.end(), {0, kProtoTCP, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  } else {
    b.assign(pkt.begin() + 8, pkt.begin() + 40);
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, kProtoTCP});
  }
  b.insert(b.end(), pkt.begin() + static_cast<std::ptrdiff_t>(hl), pkt.end());
  // The segment starts at b.size() - len, after 12 or 40 bytes of pseudo header, and its checksum
  // field counts as zero. This has to come before the padding below, which changes b.size() and
  // would shift the index by one.
  b[b.size() - len + 16] = b[b.size() - len + 17] = 0;
  if (b.size() % 2) b.push_back(0);
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t TcpChecksumField(std::span<const uint8_t> pkt) {
  const size_t hl = pkt[0] >> 4 == 4 ? size_t{pkt[0] & 0x0fu} * 4 : 40;
  return static_cast<uint16_t>(pkt[hl + 16] << 8 | pkt[hl + 17]);
}

// A TCP packet of `payload` numbered bytes from seq 1000, the IPv4
// identification 0xfffe (so that the pieces' wrap past 0xffff).
std::vector<uint8_t> TcpPacket(bool v4, size_t payload, uint8_t flags) {
  std::vector<uint8_t> data(payload);
  // i * 13 alone would repeat every 256 bytes. The slowly growing i / 251 breaks that, so bytes
  // moved by such a distance are noticed.
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 251);
  TcpSegment seg;
  seg.seq = 1000;
  seg.ack = 77;
  seg.flags = flags;
  seg.window = 512;
  seg.payload = data;
  auto bytes = EncodeTcpSegment(40000, 443, seg);
  auto pkt = v4 ? BuildIP(A("10.0.0.1"), A("10.0.0.2"), kProtoTCP, bytes, size_t{16})
                : BuildIP(A("fd00::1"), A("fd00::2"), kProtoTCP, bytes, size_t{16});
  if (v4) {
    pkt[4] = 0xff;
    pkt[5] = 0xfe;
    // The identification was changed after BuildIP had summed the header, so the header checksum
    // is taken again. The TCP checksum does not cover that field and stays valid.
    pkt[10] = pkt[11] = 0;
    uint16_t c = ChecksumFold(ChecksumAdd(0, std::span<const uint8_t>(pkt).first(20)));
    pkt[10] = static_cast<uint8_t>(c >> 8);
    pkt[11] = static_cast<uint8_t>(c);
  }
  return pkt;
}

TEST(Packet, ChecksumAddMatchesTheWordByWordSum) {
  std::vector<uint8_t> b(200);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xff - i * 5);
  // The start value 0x3fffc is wider than 16 bits: even with no bytes to add it must come back
  // folded, 0xfffc + 3 = 0xffff. The offsets 1 and 3 start the data at odd places, and every
  // length up to the end of the buffer is tried, odd ones with a zero for the missing byte.
  for (uint32_t start : {0u, 0x1234u, 0x3fffcu}) {
    for (size_t from : {size_t{0}, size_t{1}, size_t{3}}) {
      for (size_t n = 0; from + n <= b.size(); ++n) {
        uint64_t want = start;
        for (size_t i = 0; i < n; i += 2)
          want += uint32_t{b[from + i]} << 8 | (i + 1 < n ? b[from + i + 1] : 0);
        while (want >> 16) want = (want & 0xffff) + (want >> 16);
        ASSERT_EQ(ChecksumAdd(start, std::span<const uint8_t>(b).subspan(from, n)), want) << from << "+" << n;
      }
    }
  }
  // All ones: the sum stays 0xffff, never 0.
  std::vector<uint8_t> ones(64, 0xff);
  // 0xffff and 0 are equal in ones' complement arithmetic, but folding a sum that is not zero
  // never gives 0. These two lines hold the implementation to the same choice of value.
  EXPECT_EQ(ChecksumAdd(0, ones), 0xffffu);
  EXPECT_EQ(ChecksumAdd(0, std::vector<uint8_t>(64, 0)), 0u);
}

TEST(Offload, VirtioHeaderParsesAndEncodesLittleEndian) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<VirtioNetHeader> want;
  } cases[] = {
      {{1, 1, 54, 0, 0xb4, 0x05, 20, 0, 16, 0}, VirtioNetHeader{1, 1, 54, 1460, 20, 16}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, VirtioNetHeader{}},
      {{1, 0x84, 0x34, 0x12, 0xff, 0xff, 40, 0, 6, 0, 0xaa}, VirtioNetHeader{1, 0x84, 0x1234, 0xffff, 40, 6}},
      {{1, 1, 54, 0, 0xb4, 0x05, 20, 0, 16}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto h = VirtioNetHeader::Parse(c.bytes);
    ASSERT_EQ(h.has_value(), c.want.has_value()) << c.bytes.size();
    if (!h) continue;
    EXPECT_EQ(*h, *c.want);
    auto e = h->Encode();
    // The comparison spans the ten encoded bytes. The case with an eleventh byte passes because
    // what follows the header is ignored, while nine bytes are too few to parse.
    EXPECT_TRUE(std::equal(e.begin(), e.end(), c.bytes.begin()));
  }
}

TEST(Offload, SplitSegmentsMakesWholePacketsOfTheSegments) {
  struct Case {
    const char* what;
    bool v4;
    // The number of pieces is payload / segment rounded up: 65000 / 1448 gives 44 full segments
    // and a rest, so 45.
    size_t payload, segment;
    uint8_t flags;
    size_t pieces;  // 0: not split (nothing)
  } cases[] = {
      {"even pieces, PSH and FIN on the last", true, 4 * 1460, 1460, kACK | kPSH | kFIN, 4},
      {"last short segment", true, 3 * 1460 + 7, 1460, kACK | kPSH, 4},
      {"CWR on the first only", true, 2000, 1000, kACK | 0x80, 2},
      {"IPv6", false, 5 * 1440 + 1, 1440, kACK | kPSH, 6},
      {"large: 45 segments", true, 65000, 1448, kACK, 45},
      {"fits one segment", true, 1000, 1460, kACK | kPSH, 1},
      {"no segment size", true, 3000, 0, kACK, 0},
  };
  for (const Case& c : cases) {
    auto pkt = TcpPacket(c.v4, c.payload, c.flags);
    auto pieces = SplitSegments(pkt, c.segment);
    ASSERT_EQ(pieces.size(), c.pieces) << c.what;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const auto& p = pieces[i];
      auto ip = ParseIP(p);  // the IPv4 header checksum is checked here
      ASSERT_TRUE(ip.has_value()) << c.what << " " << i;
      EXPECT_EQ(ip->total_len, p.size()) << c.what;
      EXPECT_LE(p.size() - ip->header_len - 20, c.segment) << c.what;
      if (c.v4) {
        // The identification goes up by one per piece in 16 bits: 0xfffe, 0xffff, 0, 1.
        EXPECT_EQ(static_cast<size_t>(p[4] << 8 | p[5]), (0xfffe + i) & 0xffff) << c.what << " " << i;
      }
      auto tcp = ParseTCP(ip->Transport(p));
      ASSERT_TRUE(tcp.has_value());
      EXPECT_EQ(tcp->seq, 1000 + i * c.segment) << c.what;
      const bool last = i + 1 == pieces.size();
      // PSH and FIN speak of the end of the data, so they move to the last piece and the earlier
      // ones have them cleared. CWR, 0x80, stays with the first.
      EXPECT_EQ(tcp->flags & (kPSH | kFIN), last ? c.flags & (kPSH | kFIN) : 0) << c.what << " " << i;
      EXPECT_EQ(tcp->flags & 0x80, i == 0 ? c.flags & 0x80 : 0) << c.what << " " << i;
      EXPECT_EQ(TcpChecksumField(p), ReferenceTcpChecksum(p)) << c.what << " " << i;
      joined.insert(joined.end(), p.begin() + static_cast<std::ptrdiff_t>(ip->header_len + 20), p.end());
    }
    if (c.pieces) {
      EXPECT_TRUE(std::equal(joined.begin(), joined.end(), pkt.end() - c.payload)) << c.what;
    }
  }
  // Not TCP: nothing to split.
  EXPECT_TRUE(SplitSegments(Udp4(3000), 1000).empty());
}

TEST(Offload, OffloadFrameLeavesThePseudoHeaderSumTheKernelCompletes) {
  for (bool v4 : {true, false}) {
    auto pkt = TcpPacket(v4, 10000, kACK | kPSH);
    auto f = TcpOffloadFrame(pkt, 1400);
    ASSERT_TRUE(f.has_value());
    const size_t hl = v4 ? 20 : 40;
    // The fields are flags, segmentation type, length of all headers, segment size, where the
    // checksum starts and the offset of its field from there. For IPv4 that makes 40, 1400, 20 and
    // 16.
    EXPECT_EQ(f->header,
              (VirtioNetHeader{VirtioNetHeader::kNeedsChecksum,
                               v4 ? VirtioNetHeader::kGsoTcp4 : VirtioNetHeader::kGsoTcp6,
                               static_cast<uint16_t>(hl + 20), 1400, static_cast<uint16_t>(hl), 16}));
    // What the kernel does with the frame: sums from csum_start on.
    std::vector<uint8_t> frame(f->head.begin(), f->head.begin() + static_cast<std::ptrdiff_t>(f->head_len));
    // The head is a changed copy of the packet's first head_len bytes; the rest is taken from the
    // packet itself. After completion the frame has to equal the original, checksum included.
    frame.insert(frame.end(), pkt.begin() + static_cast<std::ptrdiff_t>(f->head_len), pkt.end());
    ASSERT_TRUE(CompleteChecksum(frame, f->header));
    EXPECT_EQ(frame, pkt);
    EXPECT_EQ(TcpChecksumField(frame), ReferenceTcpChecksum(pkt));
    // One segment's worth leaves without segmentation.
    auto small = TcpOffloadFrame(pkt, 10000);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->header.gso_type, VirtioNetHeader::kGsoNone);
  }
  // CWR must stay on the first segment: such a packet is cut instead.
  EXPECT_FALSE(TcpOffloadFrame(TcpPacket(true, 3000, kACK | 0x80), 1000).has_value());
  EXPECT_FALSE(TcpOffloadFrame(Udp4(3000), 1000).has_value());
  // A partial checksum pointing past its packet is refused.
  auto pkt = TcpPacket(true, 100, kACK);
  // The packet has 140 bytes. Here the sum starts inside it at 20 but its field would lie at 220;
  // in the next line the start itself is outside. A header that asks for nothing succeeds.
  EXPECT_FALSE(CompleteChecksum(pkt, {VirtioNetHeader::kNeedsChecksum, 0, 0, 0, 20, 200}));
  EXPECT_FALSE(CompleteChecksum(pkt, {VirtioNetHeader::kNeedsChecksum, 0, 0, 0, 200, 0}));
  EXPECT_TRUE(CompleteChecksum(pkt, {}));
}

TEST(Offload, CoalesceRunsJoinsOnlyWhatLeavesAsSegmentsOfOnePacket) {
  std::vector<uint8_t> buf(20000);
  // Segments (seq, size) over buf as a connection's send buffer from 5000.
  auto seg = [&](uint32_t at, size_t n, uint8_t flags = kACK) {
    TcpSegment s;
    s.seq = 5000 + at;
    s.ack = 9;
    s.window = 100;
    s.flags = flags;
    s.payload = std::span<const uint8_t>(buf).subspan(at, n);
    return s;
  };
  using Runs = std::vector<std::pair<size_t, size_t>>;  // (count, segment size)
  struct Case {
    const char* what;
    std::vector<TcpSegment> segs;
    size_t max;
    Runs want;
  } cases[] = {
      {"a burst and its short PSH tail",
       {seg(0, 1000), seg(1000, 1000), seg(2000, 1000), seg(3000, 10, kACK | kPSH)},
       65000,
       {{4, 1000}}},
      {"PSH ends a run", {seg(0, 1000, kACK | kPSH), seg(1000, 1000)}, 65000, {{1, 1000}, {1, 1000}}},
      {"a short one ends a run",
       {seg(0, 1000), seg(1000, 500), seg(1500, 1000)},
       65000,
       {{2, 1000}, {1, 1000}}},
      {"a longer one ends a run", {seg(0, 500), seg(500, 1000)}, 65000, {{1, 500}, {1, 1000}}},
      {"a retransmission before new data",
       {seg(0, 1000), seg(4000, 1000), seg(5000, 1000)},
       65000,
       {{1, 1000}, {2, 1000}}},
      {"the limit cuts", {seg(0, 1000), seg(1000, 1000), seg(2000, 1000)}, 2500, {{2, 1000}, {1, 1000}}},
      {"bare ACK and FIN alone",
       {seg(0, 0), seg(0, 1000), seg(1000, 0, kACK | kFIN)},
       65000,
       {{1, 0}, {1, 1000}, {1, 0}}},
  };
  for (auto& c : cases) {
    Runs got;
    size_t next = 0;
    for (const SegmentRun& r : CoalesceRuns(c.segs, c.max)) {
      // Runs must follow each other with no gap or overlap, so that each segment is sent once and
      // in order.
      EXPECT_EQ(r.first, next) << c.what;
      size_t total = 0;
      for (size_t i = 0; i < r.count; ++i) total += c.segs[r.first + i].payload.size();
      EXPECT_EQ(r.payload, total) << c.what;
      next += r.count;
      got.push_back({r.count, r.segment_size});
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Another ack, window or buffer breaks a run.
  auto a = seg(0, 1000), b = seg(1000, 1000);
  // Each change starts from a pair that would join. The last one keeps the sequence number right
  // but moves the payload by one byte in buf, so the two are no longer one stretch of memory.
  for (auto spoil : std::vector<std::function<void(TcpSegment&)>>{
           [](TcpSegment& s) { ++s.ack; }, [](TcpSegment& s) { ++s.window; },
           [&](TcpSegment& s) { s.payload = std::span<const uint8_t>(buf).subspan(1001, 1000); }}) {
    TcpSegment x = b;
    spoil(x);
    std::vector<TcpSegment> v{a, x};
    EXPECT_EQ(CoalesceRuns(v, 65000).size(), 2u);
  }
}

// An adapter in memory: its frames out, its frames in, its offloads as
// given.
class MemoryTun final : public platform::TunDevice {
 public:
  explicit MemoryTun(platform::TunOffloads off) : off_(off) {}
  int Fd() const override { return -1; }
  const std::string& Name() const override { return name_; }
  int Index() const override { return 1; }
  // Hands out one queued frame per call, and buf must have room for all of it. An empty queue is
  // an error and not a wait, which is what ends a reader here.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (in.empty()) return Fail(Error("closed"));
    auto f = std::move(in.front());
    in.pop_front();
    std::copy(f.begin(), f.end(), buf.begin());
    return f.size();
  }
  Result<void> Write(std::span<const uint8_t> p) override {
    out.emplace_back(p.begin(), p.end());
    return {};
  }
  platform::TunOffloads Offloads() const override { return off_; }
  // Takes a frame from the same queue as Read and splits it into the offload header and the
  // packet. The count returned is the packet's alone, so a queued frame must be at least as long
  // as the header.
  Result<size_t> ReadFrame(std::span<uint8_t> header, std::span<uint8_t> buf) override {
    std::vector<uint8_t> frame(header.size() + 65535);
    auto n = Read(frame);
    if (!n) return n;
    std::copy_n(frame.begin(), header.size(), header.begin());
    std::copy(frame.begin() + static_cast<std::ptrdiff_t>(header.size()),
              frame.begin() + static_cast<std::ptrdiff_t>(*n), buf.begin());
    return *n - header.size();
  }
  std::optional<Error> Close() override { return std::nullopt; }

  // Frames waiting to be read and copies of those written, each with its offload header in front
  // when the device has one.
  std::deque<std::vector<uint8_t>> in, out;

 private:
  platform::TunOffloads off_;
  std::string name_ = "mem0";
};

TEST(Offload, TunLinkHandsSegmentsToTheKernelWholeOrCutWhereRefused) {
  const platform::TunOffloads granted{
      .header = true, .checksum = true, .tcp4 = true, .tcp6 = true, .max_size = 65536};
  struct Case {
    const char* what;
    platform::TunOffloads off;
    size_t limit;
    size_t frames;  // written for the packet of 5 segments
    bool header;
  } cases[] = {
      {"granted", granted, 65535, 1, true},
      {"header, segmentation refused", {.header = true, .checksum = true}, 0, 5, true},
      {"header, everything refused", {.header = true}, 0, 5, true},
      {"no header", {}, 0, 5, false},
  };
  auto pkt = TcpPacket(true, 5 * 1400, kACK | kPSH);
  for (const Case& c : cases) {
    auto dev = std::make_shared<MemoryTun>(c.off);
    auto link = NewTunLink(dev, 1500);
    EXPECT_EQ(link->SegmentsLimit(), c.limit) << c.what;
    ASSERT_TRUE(link->WriteSegments(pkt, 1400).has_value());
    ASSERT_EQ(dev->out.size(), c.frames) << c.what;
    std::vector<uint8_t> payload;
    for (auto& f : dev->out) {
      // Without the header the frame is the bare packet; with it, ten bytes come first.
      const size_t skip = c.header ? kVirtioNetHeaderSize : 0;
      std::span<uint8_t> p = std::span<uint8_t>(f).subspan(skip);
      if (c.header) {
        auto h = VirtioNetHeader::Parse(f);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->gso_type, c.frames == 1 ? VirtioNetHeader::kGsoTcp4 : VirtioNetHeader::kGsoNone)
            << c.what;
        // p is a view into f, so the completed checksum is written into the frame itself and the
        // comparison below sees the final bytes. A frame whose header asks for nothing passes
        // through here unchanged.
        ASSERT_TRUE(CompleteChecksum(p, *h));
      }
      EXPECT_EQ(TcpChecksumField(p), ReferenceTcpChecksum(p)) << c.what;
      if (c.frames > 1) {
        EXPECT_LE(p.size(), 1500u) << c.what;
      }
      // 40 is the IPv4 and TCP headers together, neither with options. What is left is joined to
      // show that cutting lost and reordered nothing.
      payload.insert(payload.end(), p.begin() + 40, p.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pkt.end() - 5 * 1400)) << c.what;
  }
  // Reading: a partial checksum is completed and the segment size told.
  auto dev = std::make_shared<MemoryTun>(granted);
  auto f = TcpOffloadFrame(pkt, 1400);
  ASSERT_TRUE(f.has_value());
  auto h = f->header.Encode();
  std::vector<uint8_t> frame(h.begin(), h.end());
  frame.insert(frame.end(), f->head.begin(), f->head.begin() + static_cast<std::ptrdiff_t>(f->head_len));
  frame.insert(frame.end(), pkt.begin() + static_cast<std::ptrdiff_t>(f->head_len), pkt.end());
  // The good frame is queued as a copy before the spoiling below, and the spoiled one then goes in
  // front of it, so the link meets the bad frame first.
  dev->in.push_back(frame);
  // This is the high byte of the little-endian csum_start: 20 becomes 0xff14, or 65300, in a
  // packet of 7040 bytes.
  frame[7] = 0xff;  // csum_start past the packet: skipped
  dev->in.push_front(frame);
  auto link = NewTunLink(dev, 1500);
  std::vector<uint8_t> buf(65535);
  size_t segment_size = 0;
  // A single call has to pass over the bad frame and return the good one, without reporting an
  // error for the first.
  auto n = link->ReadSegments(buf, segment_size);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(segment_size, 1400u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), pkt);
  // Both frames are used up, so the device's own error must come through; a link that took it for
  // one more frame to skip would never return.
  EXPECT_FALSE(link->ReadSegments(buf, segment_size).has_value());
}

}  // namespace
}  // namespace zarvo::netstack
