/*
 * Checks the wire codec against published examples and its own round trips: varints, packet
 * numbers, long and short headers, Version Negotiation and Retry. Most tests walk a table of
 * inputs and expected results. The header tests build a packet with one function and read it back
 * with ParseHeader, so the builder and the parser must agree on offsets, IDs and lengths. Inputs
 * are hex strings turned into bytes by the test helpers, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "lib/quic/packet.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using testutil::Hex;
using testutil::ToHex;

// The top two bits of the first byte give the length, the rest is the value: 0x7bbd starts with
// 01, so it takes 2 bytes and holds 0x3bbd = 15293.
TEST(QuicVarint, DecodesPublishedExamplesAndRoundTrips) {
  struct Case {
    const char* hex;
    uint64_t value;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull},
      {"9d7f3e7d", 494878333},
      {"7bbd", 15293},
      {"25", 37},
      {"4025", 37},  // not the shortest form, still valid
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    Reader r(b);
    uint64_t v = 0;
    ASSERT_TRUE(r.Varint(v)) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    EXPECT_TRUE(r.Empty());
  }
  // These values sit on both sides of the size steps: 63 takes 1 byte and 64 takes 2, 16383 takes
  // 2 and 16384 takes 4, and 2^30 is the first to need 8.
  for (uint64_t v : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
                     (uint64_t{1} << 30) - 1, uint64_t{1} << 30, kMaxVarint}) {
    std::vector<uint8_t> out;
    Writer(out).Varint(v);
    EXPECT_EQ(out.size(), VarintLen(v));
    Reader r(out);
    uint64_t got = 0;
    ASSERT_TRUE(r.Varint(got));
    EXPECT_EQ(got, v);
  }
  // A value past the maximum has no encoding, which VarintLen reports as length 0.
  EXPECT_EQ(VarintLen(kMaxVarint + 1), 0u);
}

TEST(QuicVarint, TruncatedInputLeavesReaderUnmoved) {
  auto b = Hex("c2197c5eff14e8");  // 8-byte form with 7 bytes
  Reader r(b);
  uint64_t v = 0;
  EXPECT_FALSE(r.Varint(v));
  // The position moves only once the whole varint is known to be there, so a caller can still tell
  // where the failed read began.
  EXPECT_EQ(r.Pos(), 0u);
  Reader empty(ConstBytes{});
  EXPECT_FALSE(empty.Varint(v));
}

// The length depends on the distance from the largest acknowledged number, and twice that distance
// must fit. 0xac5c02 is 29519 past 0xabe8b3, which fits 2 bytes, while 0xace8fe is 65611 past it
// and needs 3. With nothing acknowledged (-1), 126 is 127 away and takes 1 byte, but 127 is 128
// away and takes 2. Four bytes is the cap, even for 2^40.
TEST(QuicPacketNumber, EncodingLengthFollowsUnackedRange) {
  // The examples of the packet number appendix, and the edges of each size.
  struct Case {
    uint64_t pn;
    int64_t largest_acked;
    size_t len;
  } cases[] = {
      {0xac5c02, 0xabe8b3, 2},
      {0xace8fe, 0xabe8b3, 3},
      {0, -1, 1},
      {126, -1, 1},
      {127, -1, 2},
      {1u << 30, -1, 4},
      {5, 4, 1},
      {(1ull << 40), 0, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketNumberLen(c.pn, c.largest_acked), c.len) << c.pn;
}

// The reference point is the number after the largest one received. With largest 0x100 the next is
// 0x101, so the byte 0xff means 0xff (2 behind) and not 0x1ff (254 ahead). With largest 0x17f,
// both 0x100 and 0x200 are 128 from 0x180, and the higher one is expected.
TEST(QuicPacketNumber, DecodingPicksTheClosestCandidate) {
  struct Case {
    int64_t largest;
    uint64_t truncated;
    size_t len;
    uint64_t full;
  } cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the published example
      {-1, 0, 1, 0},
      {-1, 0xff, 1, 0xff},
      {0xff, 0x00, 1, 0x100},   // wraps forward
      {0x100, 0xff, 1, 0xff},   // a late packet just before
      {0x17f, 0x00, 1, 0x200},  // closer ahead than behind
      {0x180, 0x01, 1, 0x201},
      {static_cast<int64_t>((1ull << 62) - 2), 0xff, 1, (1ull << 62) - 1},  // never past the space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.full) << std::hex << c.largest;
  }
  // Round trip over a spread of distances.
  for (uint64_t pn : {1ull, 300ull, 70000ull, 1ull << 33}) {
    for (uint64_t back : {1ull, 2ull, 100ull}) {
      // Skipped because the acknowledged number would be negative, as for pn 1 with a distance of
      // 2.
      if (back > pn) continue;
      int64_t acked = static_cast<int64_t>(pn - back);
      size_t len = PacketNumberLen(pn, acked);
      // Keeps just the low bytes that would travel in the packet. For pn 300 and acked 200, one
      // byte is enough: 300 & 0xff is 44, and decoding must bring back 300, not 44.
      uint64_t mask = len == 4 ? 0xffffffffull : (1ull << (8 * len)) - 1;
      EXPECT_EQ(DecodePacketNumber(acked, pn & mask, len), pn);
    }
  }
}

// Version 2 shifts the version 1 type bits up by one, modulo 4, so the same bits mean another type
// and must be read together with the version.
TEST(QuicHeader, LongHeaderTypeBitsPerVersion) {
  struct Case {
    uint32_t version;
    PacketType type;
    uint8_t bits;
  } cases[] = {
      {kVersion1, PacketType::Initial, 0},   {kVersion1, PacketType::ZeroRTT, 1},
      {kVersion1, PacketType::Handshake, 2}, {kVersion1, PacketType::Retry, 3},
      {kVersion2, PacketType::Initial, 1},   {kVersion2, PacketType::ZeroRTT, 2},
      {kVersion2, PacketType::Handshake, 3}, {kVersion2, PacketType::Retry, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongTypeBits(c.version, c.type), c.bits);
    EXPECT_EQ(LongTypeFromBits(c.version, c.bits), c.type);
    // A Retry has no packet number and no length field, so it can't go through this round trip.
    if (c.type == PacketType::Retry) continue;
    std::vector<uint8_t> pkt;
    LongHeader h{c.type, c.version, Cid("0102030405060708"), Cid("aabb"), {}};
    auto token = Hex("746f6b656e");
    if (c.type == PacketType::Initial) h.token = token;
    size_t pn_off = AppendLongHeader(pkt, h, 0x1234, 2, 30);
    // Fills the packet up to the 2-byte packet number and 30 bytes of payload announced in the
    // header.
    pkt.resize(pn_off + 2 + 30);
    pkt.push_back(0xee);  // a coalesced packet after this one
    auto got = ParseHeader(pkt, 8);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->dcid, h.dcid);
    EXPECT_EQ(got->scid, h.scid);
    EXPECT_EQ(ToHex(got->token), c.type == PacketType::Initial ? "746f6b656e" : "");
    EXPECT_EQ(got->pn_offset, pn_off);
    // The length field must end this packet before the extra byte, or a second packet in the same
    // datagram would be swallowed.
    EXPECT_EQ(got->packet_len, pkt.size() - 1);
  }
}

TEST(QuicHeader, ShortHeader) {
  std::vector<uint8_t> pkt;
  size_t off = AppendShortHeader(pkt, Cid("0011223344556677"), 0x0102, 2, true);
  EXPECT_EQ(off, 9u);
  // The first byte 0x45 is the fixed bit 0x40, the key phase bit 0x04 and the packet number length
  // minus one, 0x01. The ID follows without a length byte, which is why ParseHeader has to be told
  // 8.
  EXPECT_EQ(ToHex(pkt), "4500112233445566770102");
  pkt.resize(40);
  auto h = ParseHeader(pkt, 8);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, PacketType::OneRTT);
  EXPECT_EQ(h->dcid, Cid("0011223344556677"));
  // A short header carries no length, so the packet runs to the end of the buffer.
  EXPECT_EQ(h->packet_len, 40u);
}

// The inputs stop or go wrong at successive fields, to pin down which error wins. In the "length
// past the end" case 0x4100 announces 256 bytes and one is left. The last two cases have version
// 0, where the clear fixed bit is not the error reported.
TEST(QuicHeader, BadInputIsRefused) {
  std::string cid21(42, 'a');
  struct Case {
    std::string hex;
    ParseError err;
  } cases[] = {
      {"", ParseError::Truncated},
      {"c0000000", ParseError::Truncated},
      {"c00000000108", ParseError::Truncated},                       // ID shorter than its length
      {"c00000000115" + cid21 + "00", ParseError::BadConnectionID},  // 21-byte ID in version 1
      {"c0000000010000", ParseError::Truncated},                     // no token length
      {"c000000001000005aabbcc", ParseError::Truncated},             // token past the end
      {"c00000000100000044", ParseError::Truncated},                 // 2-byte length cut
      {"c000000001000000410000", ParseError::Truncated},             // length past the end
      {"80000000010000000100", ParseError::FixedBitClear},
      {"c0ff00001d0000", ParseError::UnknownVersion},
      {"c01a2a3a4a0000", ParseError::UnknownVersion},
      {"00aabbccddeeff0011", ParseError::FixedBitClear},
      {"80000000000000", ParseError::Malformed},        // Version Negotiation without versions
      {"80000000000000000001", ParseError::Malformed},  // a list not made of versions
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    auto h = ParseHeader(b, 8);
    ASSERT_FALSE(h.has_value()) << c.hex;
    EXPECT_EQ(h.error(), c.err) << c.hex;
  }
  // A short header needs its whole destination ID.
  auto b = Hex("40aabb");
  EXPECT_EQ(ParseHeader(b, 8).error(), ParseError::Truncated);
}

TEST(QuicHeader, VersionNegotiationAnswersAnyIdLength) {
  // An unknown version may carry IDs over 20 bytes; the answer swaps them.
  std::vector<uint8_t> pkt = Hex("c01a2a3a4a");
  pkt.push_back(30);
  for (int i = 0; i < 30; ++i) pkt.push_back(static_cast<uint8_t>(i));
  pkt.push_back(2);
  pkt.push_back(0xab);
  pkt.push_back(0xcd);
  pkt.resize(1200);
  // ParseInvariant reads just the layout common to every version, so it accepts the 30-byte ID
  // that ParseHeader refuses.
  auto inv = ParseInvariant(pkt);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->version, 0x1a2a3a4au);
  EXPECT_EQ(inv->dcid.size(), 30u);
  const uint32_t ours[] = {kVersion2, kVersion1};
  auto vn = BuildVersionNegotiation(inv->dcid, inv->scid, ours, 0x7f);
  EXPECT_EQ(vn[0], 0xff);
  // The version field of zero comes first, then the client's 2-byte source ID, now in the
  // destination place.
  EXPECT_EQ(ToHex(ConstBytes(vn).subspan(1, 7)), "0000000002abcd");
  // A client reads it back: its own IDs are at most 20 bytes, so this
  // answer (dcid = 2 bytes, scid = 30) is refused, while a fitting one parses.
  EXPECT_EQ(ParseHeader(vn, 8).error(), ParseError::BadConnectionID);
  auto vn2 = BuildVersionNegotiation(Hex("0102"), Hex("aabbccdd"), ours, 0);
  auto h = ParseHeader(vn2, 8);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  EXPECT_EQ(h->dcid, Cid("aabbccdd"));
  EXPECT_EQ(h->scid, Cid("0102"));
  EXPECT_EQ(VersionList(*h), (std::vector<uint32_t>{kVersion2, kVersion1}));
}

// The unused low bits are passed as 0x0f, so the first byte is 0xff in version 1 (type bits 3) and
// 0xcf in version 2 (type bits 0).
TEST(QuicRetry, PublishedPacketsAndTagChecks) {
  struct Case {
    uint32_t version;
    const char* packet;
  } cases[] = {
      {kVersion1, "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
      {kVersion2, "cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6"},
  };
  auto odcid = Cid("8394c8f03e515708");
  auto token = Hex("746f6b656e");
  for (const auto& c : cases) {
    auto built = BuildRetry(c.version, ConnectionID(), Cid("f067a5502a4262b5"), odcid, token, 0x0f);
    EXPECT_EQ(ToHex(built), c.packet);
    auto h = ParseHeader(built, 8);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, PacketType::Retry);
    EXPECT_EQ(ToHex(h->token), "746f6b656e");
    EXPECT_TRUE(VerifyRetry(*h, built, odcid));
    // The original destination ID is not in the packet but goes into the tag, so a one-digit
    // difference must fail.
    EXPECT_FALSE(VerifyRetry(*h, built, Cid("8394c8f03e515709")));
    // Byte 10 lies inside the source ID, which shows that the tag covers the header as well as the
    // token.
    built[10] ^= 1;
    EXPECT_FALSE(VerifyRetry(*h, built, odcid));
  }
}

}  // namespace
}  // namespace zarvo::quic
