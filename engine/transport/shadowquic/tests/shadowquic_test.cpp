// ShadowQUIC's records byte for byte: requests, UDP control records, the
// two payload framings, the extension answers and the Brutal frames (the
// refused lengths and versions), the address conversions, and the QUIC
// version names.
#include <gtest/gtest.h>

#include "engine/transport/shadowquic/wire.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::shadowquic {
namespace {

using Bytes = std::vector<uint8_t>;
using zarvo::testing::Await;
using zarvo::testing::MemConn;

net::Executor Ex() { return zarvo::testing::TestRuntime().ExecutorAt(0); }
std::shared_ptr<MemConn> Sink() { return std::make_shared<MemConn>(Ex()); }
std::shared_ptr<MemConn> Source(Bytes in) { return std::make_shared<MemConn>(Ex(), std::move(in), 3); }

socks5::Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return socks5::ParseAddrToSocksAddr(netip::AddrPort(netip::Addr::V4({a, b, c, d}), port));
}

TEST(ShadowQuicWire, WritersByteForByte) {
  auto req = Sink();
  ASSERT_TRUE(Await(WriteRequest(req, kCmdTCPConnect, V4(1, 2, 3, 4, 80))));
  EXPECT_EQ(req->Written(), (Bytes{0x01, 0x01, 1, 2, 3, 4, 0x00, 0x50}));
  EXPECT_EQ(req->writes().size(), 2u);  // the command, then the address
  for (uint8_t cmd : {kCmdUDPDatagram, kCmdUDPStream}) {
    auto udp = Sink();
    ASSERT_TRUE(Await(WriteRequest(udp, cmd, UnspecifiedAddr())));
    EXPECT_EQ(udp->Written(), (Bytes{cmd, 0x01, 0, 0, 0, 0, 0, 0}));
  }
  auto none = Sink();
  auto r = Await(WriteRequest(none, kCmdTCPConnect, socks5::Addr()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidAddress()));
  EXPECT_TRUE(none->Written().empty());

  // Stream payloads: the largest one, and one byte more refused unwritten.
  auto big = Sink();
  ASSERT_TRUE(Await(WritePacketStreamPayload(big, Bytes(kMaxStreamPayload, 7))));
  ASSERT_EQ(big->Written().size(), kMaxStreamPayload + 2);
  EXPECT_EQ(big->Written()[0], 0xFF);
  EXPECT_EQ(big->Written()[1], 0xFF);
  auto over = Sink();
  auto tooBig = Await(WritePacketStreamPayload(over, Bytes(kMaxStreamPayload + 1, 7)));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "shadowquic: packet too large");
  EXPECT_TRUE(over->Written().empty());

  // Extension answers.
  const Bytes stats = ConnStatsResult(3, 500, 1350, 12.5);
  ASSERT_EQ(stats.size(), kConnStatsResultLen);
  EXPECT_EQ(Bytes(stats.begin(), stats.begin() + 5), (Bytes{0x00, 0, 0, 0, 0x1A}));
  EXPECT_EQ(Bytes(stats.begin() + 21, stats.begin() + 29), (Bytes{0x40, 0x29, 0, 0, 0, 0, 0, 0}));  // 12.5
  EXPECT_EQ(Bytes(stats.end() - 2, stats.end()), (Bytes{0x05, 0x46}));
  auto refusal = Sink();
  ASSERT_TRUE(Await(WriteExtensionErrorResult(refusal, 0, "ignored")));
  EXPECT_EQ(refusal->writes(), (std::vector<Bytes>{{0x01, 0x00}}));
  auto told = Sink();
  ASSERT_TRUE(Await(WriteExtensionErrorResult(told, 0xFF, "why")));
  EXPECT_EQ(told->Written(), (Bytes{0x01, 0xFF, 0, 0, 0, 3, 'w', 'h', 'y'}));

  // Brutal frames, each one write.
  const Bytes brutal = BrutalNegotiationRequest(12'500'000);
  ASSERT_EQ(brutal.size(), kBrutalRequestLen);
  EXPECT_EQ(Bytes(brutal.begin(), brutal.begin() + 13),
            (Bytes{0xFF, 'h', 'a', 'r', 'l', 'u', 'n', 0x00, 0x01, 1, 0, 0, 8}));
  EXPECT_EQ(Bytes(brutal.end() - 8, brutal.end()), (Bytes{0, 0, 0, 0, 0, 0xBE, 0xBC, 0x20}));
  EXPECT_EQ(BrutalNegotiationResponse(0, 1), (Bytes{1, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ShadowQuicWire, ReadersTakeExactlyTheirRecord) {
  // A control record for each address form, then the next record untouched.
  for (const socks5::Addr& addr : {V4(192, 0, 2, 1, 53), socks5::ParseAddr("[2001:db8::1]:443"),
                                   socks5::ParseAddr("example.com:8080")}) {
    auto out = Sink();
    ASSERT_TRUE(Await(WriteUDPControl(out, addr, 0x1234)));
    Bytes wire = out->Written();
    wire.push_back(0xAB);
    auto in = Source(wire);
    auto got = Await(ReadUDPControl(in));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->addr, addr);
    EXPECT_EQ(got->id, 0x1234);
    EXPECT_EQ(Await(ReadExtensionSubcommand(in)).value_or(0), 0xAB);
  }
  EXPECT_EQ(Await(ReadExtensionOpcode(Source({'h', 'a', 'r', 'l', 'u', 'n', 0, 1}))).value_or(0), kOpBrutal);
  EXPECT_FALSE(Await(ReadUint16(Source({1}))));  // short

  const struct {
    const char* name;
    Bytes frame;
    std::string err;  // empty: read
    uint64_t bandwidth = 0;
    bool bbr = false;
  } frames[] = {
      {"length 8", {1, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0x10, 0}, "", 4096, true},
      {"length 64, the rest ignored", [] {
         Bytes b{1, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 9};
         b.resize(4 + 64, 0xEE);
         return b;
       }(),
       "", 9, false},
      {"length 7", {1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}, "shadowquic: invalid brutal negotiation"},
      {"length 65", {1, 0, 0, 65}, "shadowquic: invalid brutal negotiation"},
      {"version 2", {2, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, "shadowquic: unsupported brutal negotiation version"},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    auto got = Await(ReadBrutalNegotiationResponse(Source(f.frame)));
    if (!f.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), f.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->bandwidth, f.bandwidth);
    EXPECT_EQ(got->bbr, f.bbr);
  }

  // Datagrams: one byte is dropped, two are an empty payload.
  const Bytes one{7}, two{0x01, 0x02}, three{0x01, 0x02, 'x'};
  auto d1 = ParseDatagram(one);
  ASSERT_FALSE(d1);
  EXPECT_TRUE(Is(d1.error(), ErrInvalidDatagram()));
  auto d2 = ParseDatagram(two);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->id, 0x0102);
  EXPECT_TRUE(d2->payload.empty());
  EXPECT_EQ(BuildDatagram(0x0102, std::span<const uint8_t>(three).subspan(2)), three);
}

TEST(ShadowQuicWire, Addresses) {
  const struct {
    std::string host;
    netip::Addr ip;
    uint16_t port;
    Bytes want;  // empty: no form
  } cases[] = {
      {"", netip::Addr::V4({1, 2, 3, 4}), 80, {0x01, 1, 2, 3, 4, 0, 80}},
      {"example.com", {}, 443, {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB}},
      {std::string(256, 'a'), {}, 443, {}},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    m.DstIP = c.ip;
    m.DstPort = c.port;
    auto a = MetadataAddr(m);
    if (c.want.empty()) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(Is(a.error(), ErrInvalidAddress()));
      EXPECT_EQ(a.error().Text(), "shadowquic: invalid address: " + m.RemoteAddress());
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->bytes(), c.want);
  }
  auto none = AddrFromNetAddr(netip::Destination());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "shadowquic: invalid address");
  const netip::Destination v6(netip::AddrPort(*netip::ParseAddr("2001:db8::1"), 53));
  EXPECT_EQ(AddrToNetAddr(*AddrFromNetAddr(v6)), v6);
  EXPECT_EQ(AddrToNetAddr(socks5::ParseAddr("example.com:53")), netip::Destination::Name("example.com", 53));
  EXPECT_EQ(UnspecifiedAddr().bytes(), (Bytes{0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(ShadowQuicWire, QUICVersionNames) {
  const struct {
    std::string name;
    uint32_t version;  // 0: refused
  } cases[] = {{"1", kQUICVersion1},       {"v1", kQUICVersion1},      {"RFC9000", kQUICVersion1},
               {"rfc_9000", kQUICVersion1}, {" RFC_9369 ", kQUICVersion2}, {"V2", kQUICVersion2},
               {"2", kQUICVersion2},        {"v3", 0},                  {"", 0}};
  for (const auto& c : cases) {
    auto v = ParseQUICVersion(c.name);
    if (c.version == 0) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().Text(), "unsupported QUIC version \"" + c.name + "\" (supported: v1, v2)");
      continue;
    }
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, c.version) << c.name;
  }
  EXPECT_EQ(ParseQUICVersions({"v1", "1", "rfc9000"}).value_or(std::vector<uint32_t>{}),
            std::vector<uint32_t>{kQUICVersion1});
  EXPECT_EQ(ParseQUICVersions({"v2", "v1", "2"}).value_or(std::vector<uint32_t>{}),
            (std::vector<uint32_t>{kQUICVersion2, kQUICVersion1}));
  auto bad = ParseQUICVersions({"v1", "quic", "v9"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported QUIC version \"quic\" (supported: v1, v2)");
}

}  // namespace
}  // namespace zarvo::shadowquic
