// Packets as hostile input, the rewrites of the NAT, fragments both ways.
#include <gtest/gtest.h>

#include "lib/netstack/packet.h"
#include "lib/netstack/reassembly.h"

namespace zarvo::netstack {
namespace {

netip::Addr A(const char* s) { return *netip::ParseAddr(s); }

std::vector<uint8_t> Udp4(size_t payload) {
  std::vector<uint8_t> data(payload);
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i * 7);
  return BuildUDP({A("10.0.0.1"), 1000}, {A("10.0.0.2"), 53}, data);
}

TEST(Packet, MalformedHeadersParseToNothing) {
  std::vector<uint8_t> good = Udp4(16);
  ASSERT_TRUE(ParseIP(good).has_value());
  struct Case {
    const char* what;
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
  padded.resize(padded.size() + 10);
  auto ip = ParseIP(padded);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->total_len, good.size());
  // A UDP length past the datagram.
  auto bad_udp = good;
  bad_udp[20 + 5] = 200;
  EXPECT_FALSE(ParseUDP(ParseIP(bad_udp)->Transport(bad_udp)).has_value());
}

// An empty datagram is a datagram: built and read back whole.
TEST(Packet, EmptyUdpPayload) {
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
  p.insert(p.begin() + 20, {1, 1, 1, 0});
  p[0] = 0x46;
  p[3] = static_cast<uint8_t>(p.size());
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
    pkt[6] = ext.empty() ? last : ext[0].first;
    pkt[7] = 64;
    for (size_t i = 0; i < ext.size(); ++i) {
      uint8_t next = i + 1 < ext.size() ? ext[i + 1].first : last;
      std::vector<uint8_t> h(size_t{ext[i].second + 1u} * 8, 0);
      h[0] = next;
      h[1] = ext[i].second;
      pkt.insert(pkt.end(), h.begin(), h.end());
    }
    std::vector<uint8_t> udp = {0, 1, 0, 53, 0, 8, 0, 0};
    pkt.insert(pkt.end(), udp.begin(), udp.end());
    size_t plen = pkt.size() - 40;
    pkt[4] = static_cast<uint8_t>(plen >> 8);
    pkt[5] = static_cast<uint8_t>(plen);
    return pkt;
  };
  auto two = v6({{0, 0}, {60, 1}}, kProtoUDP);
  auto ip6 = ParseIP(two);
  ASSERT_TRUE(ip6.has_value());
  EXPECT_EQ(ip6->proto, kProtoUDP);
  EXPECT_EQ(ip6->header_len, 40u + 8 + 16);
  std::vector<std::pair<uint8_t, uint8_t>> endless(9, {60, 0});
  EXPECT_FALSE(ParseIP(v6(endless, kProtoUDP)).has_value());
  auto cut = two;
  cut[40 + 1] = 200;  // the first extension claims more than is left
  EXPECT_FALSE(ParseIP(cut).has_value());
}

TEST(Packet, RewriteKeepsChecksumsValid) {
  // A TCP SYN built by hand, rewritten in both families' terms.
  for (bool v4 : {true, false}) {
    netip::Addr s = v4 ? A("198.18.0.1") : A("fdfe::1"), d = v4 ? A("1.2.3.4") : A("2001:db8::1");
    std::vector<uint8_t> seg(20, 0);
    seg[12] = 5 << 4;
    seg[13] = kSYN;
    auto pkt = BuildIP(s, d, kProtoTCP, seg, size_t{16});
    auto ip = ParseIP(pkt);
    ASSERT_TRUE(ip.has_value());
    netip::AddrPort ns(v4 ? A("198.18.0.2") : A("fdfe::2"), 10001), nd(s, 40000);
    ASSERT_TRUE(RewriteTCP(pkt, *ip, ns, nd));
    auto again = ParseIP(pkt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->src, ns.addr());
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
  auto pieces = FragmentIPv4(whole, 1280, 77);
  ASSERT_EQ(pieces.size(), 3u);
  Reassembler r;
  auto now = Reassembler::Clock::time_point{};
  std::optional<std::vector<uint8_t>> out;
  for (int i : {2, 0, 1}) {
    auto ip = ParseIP(pieces[static_cast<size_t>(i)]);
    ASSERT_TRUE(ip && ip->fragment);
    out = r.Add(pieces[static_cast<size_t>(i)], *ip, now);
  }
  ASSERT_TRUE(out.has_value());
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
  EXPECT_TRUE(FragmentIPv6(whole, 50, 1).empty());
  auto v4 = Udp4(3000);
  EXPECT_TRUE(FragmentIPv6(v4, 1280, 1).empty());
  // A packet already carrying an extension header is not cut again.
  EXPECT_TRUE(FragmentIPv6(pieces[0], 600, 1).empty());
}

TEST(Reassembly, OverlapsEndlessFragmentsAndTimeoutsStayBounded) {
  auto now = Reassembler::Clock::time_point{};
  auto frag = [](uint16_t id, size_t off, size_t len, bool more) {
    std::vector<uint8_t> data(len, 0xab);
    auto p = BuildIP(A("10.0.0.1"), A("10.0.0.2"), kProtoUDP, data, std::nullopt);
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    uint16_t fo = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
    p[6] = static_cast<uint8_t>(fo >> 8);
    p[7] = static_cast<uint8_t>(fo);
    p[10] = p[11] = 0;
    uint16_t c = ChecksumFold(ChecksumAdd(0, std::span(p).first(20)));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    return p;
  };
  auto add = [&](Reassembler& r, const std::vector<uint8_t>& p) { return r.Add(p, *ParseIP(p), now); };

  Reassembler r(
      Reassembler::Limits{.max_datagrams = 4, .max_bytes = 4096, .timeout = std::chrono::seconds(30)});
  // Overlap: the datagram goes whole.
  EXPECT_FALSE(add(r, frag(1, 0, 16, true)));
  EXPECT_FALSE(add(r, frag(1, 8, 16, true)));
  EXPECT_EQ(r.Pending(), 0u);
  // A last piece that ends before bytes already held.
  EXPECT_FALSE(add(r, frag(2, 64, 16, true)));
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
    std::vector<uint8_t> icmp = {static_cast<uint8_t>(v4 ? 8 : 128), 0, 0, 0, 0x12, 0x34, 0, 7, 'h', 'i'};
    auto req =
        BuildIP(a, b, v4 ? kProtoICMP : kProtoICMPv6, icmp, v4 ? std::nullopt : std::optional<size_t>(2));
    if (v4) {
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

}  // namespace
}  // namespace zarvo::netstack
