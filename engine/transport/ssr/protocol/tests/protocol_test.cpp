/*
 * Checks the protocol plugins with fixed random sources, so that sizes, padding and identities can
 * be predicted. The early tests cover the registry and the shared helpers; the middle ones encode
 * with a plugin and pick the packets apart, or feed its decoder hand-built server packets with one
 * fault each. The last ones run a plugin inside a stream connection over a scripted one and pin
 * the bytes of every registered plugin by digest. Most decoder cases also send a second packet, to
 * see whether the plugin still decodes or passes bytes through.
 */
#include "engine/transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include "engine/transport/ssr/tools/tests/testutil.h"
#include "tests/support/log_capture.h"

namespace zarvo::ssr::protocol {
namespace {

using testutil::FixedSources;

const std::vector<uint8_t> kKey(16, 0x11);
const std::vector<uint8_t> kAddr = {1, 127, 0, 0, 1, 0, 80};  // 127.0.0.1:80

struct Picked {
  // Shared with the plugin, so a test can set new draws between two writes.
  std::shared_ptr<FixedSources> rnd = std::make_shared<FixedSources>();
  ProtocolPtr p;
};

// The overhead is what the caller brings along; PickProtocol adds the plugin's own. After a failed
// lookup p stays null.
Picked Pick(std::string_view name, std::string param = "", int overhead = 0) {
  Picked out;
  auto p = PickProtocol(name, Base{kKey, overhead, std::move(param), out.rnd});
  EXPECT_TRUE(p) << name;
  if (p) out.p = *p;
  return out;
}

TEST(Registry, NamesAndOverheads) {
  const std::pair<const char*, int> rows[] = {{"origin", 0},          {"auth_sha1_v4", 7},
                                              {"auth_aes128_md5", 9}, {"auth_aes128_sha1", 9},
                                              {"auth_chain_a", 4},    {"auth_chain_b", 4}};
  for (auto [name, overhead] : rows) EXPECT_EQ(RegisteredOverhead(name), overhead) << name;
  // The names fail on case, on an unregistered variant and on emptiness. The null source does not
  // matter, as the lookup fails before it is used.
  for (const char* bad : {"Origin", "auth_chain_c", ""}) {
    auto p = PickProtocol(bad, Base{kKey, 0, "", nullptr});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "protocol " + std::string(bad) + " not supported");
  }
}

TEST(Framework, DataLength) {
  FixedSources rnd;
  const uint8_t one[] = {3};
  // One byte is too short to show an address length, so the default of 30 applies and the write's
  // own size caps the result.
  EXPECT_EQ(GetDataLength(one, rnd), 1u);
  std::vector<uint8_t> domain(100, 'a');
  domain[0] = 3;
  domain[1] = 10;
  rnd.draws = {31};
  // The head is 4 + 10 bytes for a 10-character domain, and the draw adds 31.
  EXPECT_EQ(GetDataLength(domain, rnd), 45u);
  const struct {
    std::vector<uint8_t> b;
    size_t head;
  } heads[] = {{{1, 0}, 7}, {{4, 0}, 19}, {{3, 200}, 204}, {{0x11, 0}, 7}, {{5, 0}, 30}, {{1}, 30}};
  for (const auto& h : heads) EXPECT_EQ(GetHeadSize(h.b, 30), h.head);
}

TEST(Framework, ConnectionCounter) {
  FixedSources rnd;
  // The id comes from the upper 32 bits of the draw, which hold 0xABCDEF; the counter adds one
  // before handing it out.
  rnd.draws = {0x00ABCDEF00000000ull};
  AuthCounter counter;
  AuthData a = counter.Next(rnd);
  EXPECT_EQ(a.connectionID, 0xABCDEFu + 1);
  EXPECT_EQ(a.clientID, (std::array<uint8_t, 4>{0x40, 0x41, 0x42, 0x43}));
  AuthData b = counter.Next(rnd);
  // The second call only counts on and keeps the client id, as the counter is seeded by now.
  EXPECT_EQ(b.connectionID, a.connectionID + 1);
  EXPECT_EQ(b.clientID, a.clientID);
}

// Past 0xFF000000 the counter takes a new client id and a new 24-bit start;
// up to it it counts on.
TEST(Framework, ConnectionCounterReseedsPastItsBound) {
  const std::array<uint8_t, 4> old{1, 2, 3, 4};
  const struct {
    uint32_t from;
    bool reseeds;
    uint32_t next;
  } cases[] = {
      {0xFEFFFFFFu, false, 0xFF000000u},
      {0xFF000000u, false, 0xFF000001u},  // the bound itself still counts on
      {0xFF000001u, true, 0x123456u + 1},
      {0xFFFFFFFFu, true, 0x123456u + 1},  // never wraps to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    FixedSources rnd;
    // Moved down by 32 bits this gives 0x123456, so a re-seeded counter hands out that value plus
    // one.
    rnd.draws = {0x0012345600000000ull};
    AuthCounter counter(AuthData{old, c.from});
    AuthData a = counter.Next(rnd);
    EXPECT_EQ(a.connectionID, c.next);
    EXPECT_EQ(a.clientID == old, !c.reseeds);
  }
}

// The identity carries the Unix time cut to its low 32 bits.
TEST(Framework, IdentityTime) {
  FixedSources rnd;
  // 2^32 + 5 does not fit the 32-bit field and leaves 5 there. The expected bytes also show the
  // order: time, client id, then the connection id with its low byte first.
  rnd.now = (int64_t{1} << 32) + 5;
  AuthData a;
  a.clientID = {1, 2, 3, 4};
  a.connectionID = 0x01020304;
  std::vector<uint8_t> out;
  a.PutAuthData(out, rnd);
  EXPECT_EQ(out, (std::vector<uint8_t>{5, 0, 0, 0, 1, 2, 3, 4, 4, 3, 2, 1}));
}

TEST(Framework, UserIdentity) {
  zarvo::testing::LogCapture logs;
  auto rnd = std::make_shared<FixedSources>();
  Base b{kKey, 0, "1234:secret", rnd};
  UserData u = InitUserData(b, "auth_aes128_md5", tools::MD5Sum);
  // 1234 is 0x04D2, stored low byte first.
  EXPECT_EQ(u.userID, (std::array<uint8_t, 4>{0xD2, 0x04, 0x00, 0x00}));
  EXPECT_EQ(u.userKey, tools::MD5Sum(testutil::Bytes("secret")));
  // The password ends at the second colon, so the third field does not reach the key. Without a
  // digest the password itself is the key.
  b.Param = "1234:secret:ignored";
  EXPECT_EQ(InitUserData(b, "auth_chain_a", nullptr).userKey, testutil::Bytes("secret"));

  // Letters before the colon: warned about, and the default identity.
  b.Param = "abc:secret";
  u = InitUserData(b, "auth_chain_b", nullptr);
  EXPECT_EQ(u.userKey, kKey);
  EXPECT_TRUE(logs.Has("Wrong protocol-param for auth_chain_b, only digits are expected before ':'"));
  // Digits and an empty password under auth_chain: the default identity,
  // with a random id in place of the parsed one.
  b.Param = "7:";
  u = InitUserData(b, "auth_chain_a", nullptr);
  EXPECT_EQ(u.userKey, kKey);
  EXPECT_NE(u.userID, (std::array<uint8_t, 4>{7, 0, 0, 0}));
  // Without a colon nothing is parsed, and the server key serves as the user key.
  b.Param = "no colon";
  EXPECT_EQ(InitUserData(b, "auth_chain_a", nullptr).userKey, kKey);
}

std::vector<uint8_t> Encode(Protocol& p, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(p.Encode(out, b));
  return out;
}

// A data packet as the server sends it under auth_sha1_v4.
std::vector<uint8_t> Sha1Packet(const std::vector<uint8_t>& data, size_t pad_header_value, size_t length) {
  // Data starts at pad_header_value + 4, and both resize calls fill with zeros: the first makes
  // the padding, the second stretches the payload to the wanted length. "hello" with header 1 and
  // length 14 fits exactly: 4 + 1 + 5 + 4. The header is written as one byte, so values from 255
  // up do not work here.
  std::vector<uint8_t> pkt;
  tools::PutBE16(pkt, static_cast<uint16_t>(length));
  tools::PutLE16(pkt, static_cast<uint16_t>(tools::Crc32(pkt)));
  pkt.push_back(static_cast<uint8_t>(pad_header_value));
  pkt.resize(pad_header_value + 4, 0);
  pkt.insert(pkt.end(), data.begin(), data.end());
  pkt.resize(length - 4, 0);
  // The checksum covers all bytes before it, so a test that alters the packet afterwards must
  // renew it to get past this check.
  tools::PutLE32(pkt, tools::Adler32(pkt));
  return pkt;
}

TEST(AuthSha1V4, DataPacketLayout) {
  Picked p = Pick("auth_sha1_v4");
  p.rnd->draws = {0, 1000};  // first packet: split and padding
  // The first write uses up the authenticating packet, so the next one shows the plain data
  // layout.
  Encode(*p.p, kAddr);
  p.rnd->draws = {0};  // padding 0
  std::vector<uint8_t> data(100, 'z');
  auto out = Encode(*p.p, data);
  // 4 bytes of length and checksum, 1 of padding header, 100 of data and 4 of Adler-32 make 109,
  // or 0x6D.
  ASSERT_EQ(out.size(), 109u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x6D);
  EXPECT_EQ(tools::LE16(&out[2]), 0x0f1a);  // low 16 bits of CRC-32 of 00 6D
  EXPECT_EQ(out[4], 0x01);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 5));
  EXPECT_EQ(tools::LE32(&out[105]), tools::Adler32(ConstBytes(out.data(), 105)));

  // 127 bytes of padding: one header byte; 128: 0xFF and r + 3.
  p.rnd->draws = {127};
  out = Encode(*p.p, data);
  EXPECT_EQ(out[4], 128);
  p.rnd->draws = {128};
  out = Encode(*p.p, data);
  EXPECT_EQ(out[4], 0xFF);
  EXPECT_EQ(tools::BE16(&out[5]), 131);
}

TEST(AuthSha1V4, WritesAreCutIntoPackets) {
  Picked p = Pick("auth_sha1_v4");
  Encode(*p.p, kAddr);
  // Split cuts at 8100 bytes, so 20000 leaves a last piece of 3800. No random draw is set, since
  // pieces of this size get no padding.
  auto out = Encode(*p.p, std::vector<uint8_t>(20000, 7));
  std::vector<size_t> carried;
  for (size_t at = 0; at < out.size();) {
    const size_t len = tools::BE16(&out[at]);
    // Finds the data as Decode does, with a 3-byte padding header after 0xFF and a 1-byte one
    // otherwise.
    const size_t start = out[at + 4] == 0xFF ? tools::BE16(&out[at + 5]) + 4u : out[at + 4] + 4u;
    carried.push_back(len - 4 - start);
    at += len;
  }
  EXPECT_EQ(carried, (std::vector<size_t>{8100, 8100, 3800}));
}

TEST(AuthSha1V4, DecoderErrors) {
  const std::vector<uint8_t> hello = testutil::Bytes("hello");
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    const char* error;
    bool pass_through;
  };
  auto bad_crc = Sha1Packet(hello, 1, 14);
  // Flips a bit of the stored header checksum; the length stays valid.
  bad_crc[2] ^= 1;
  auto bad_adler = Sha1Packet(hello, 1, 14);
  // Byte 6 lies in the payload, so the header still passes and the Adler-32 comparison fails.
  bad_adler[6] ^= 1;
  // Both checksums are right here, which leaves the length limit as the reason for the refusal.
  auto too_long = Sha1Packet({}, 1, 8192);
  // The padding header points past the checksum.
  auto past = Sha1Packet({}, 1, 14);
  // 20 puts the data start at 24, past the checksum at 10. The old checksum is cut off and made
  // anew, since Decode compares it before it looks at the padding.
  past[4] = 20;
  past.resize(10);
  tools::PutLE32(past, tools::Adler32(past));
  const Case cases[] = {
      {"crc", bad_crc, "auth_sha1_v4 decode data wrong crc32", false},
      {"adler", bad_adler, "auth_sha1_v4 decode data wrong adler32", true},
      {"length 8192", too_long, "auth_sha1_v4 decode data wrong length", true},
      {"padding past checksum", past, "auth_sha1_v4 decode data wrong length", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picked p = Pick("auth_sha1_v4");
    ByteQueue decoded, under;
    under.Append(c.pkt);
    auto r = p.p->Decode(decoded, under);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(under.empty());
    // Later bytes: raw after a fatal error, decoded after a header error.
    auto next = Sha1Packet(hello, 1, 14);
    // The same good packet follows every fault: it comes out whole, framing included, once
    // pass-through is on, and as "hello" if the decoder still works.
    under.Append(next);
    ASSERT_TRUE(p.p->Decode(decoded, under));
    EXPECT_EQ(std::vector<uint8_t>(decoded.data(), decoded.data() + decoded.size()),
              c.pass_through ? next : hello);
  }
  // 8,191 is the longest packet there is.
  Picked p = Pick("auth_sha1_v4");
  ByteQueue decoded, under;
  under.Append(Sha1Packet(hello, 1, 8191));
  ASSERT_TRUE(p.p->Decode(decoded, under));
  // Of 8191 bytes, 4 are the checksum and 5 the header with its padding byte; the zeros behind
  // "hello" count as data.
  EXPECT_EQ(decoded.size(), 8191u - 4 - 5);
}

TEST(AuthAes128, PaddingFollowsTheWholeWrite) {
  // Overhead 9 (the protocol's own): a write of 32,759 bytes pads nothing.
  Picked p = Pick("auth_aes128_md5");
  Encode(*p.p, kAddr);
  auto out = Encode(*p.p, std::vector<uint8_t>(32759, 1));
  size_t packets = 0;
  for (size_t at = 0; at < out.size(); ++packets) {
    // A header of 1 stands for no padding. Every packet is checked, the short last one too, as the
    // size of the whole write decides and not that of the piece.
    EXPECT_EQ(out[at + 4], 0x01) << "packet " << packets;
    at += tools::LE16(&out[at]);
  }
  EXPECT_EQ(packets, 5u);

  // One byte fewer: a 1,451-byte packet still gets none, a 1,000-byte one
  // PRNG[0,451).
  p.rnd->draws = {450};
  out = Encode(*p.p, std::vector<uint8_t>(1000, 1));
  EXPECT_EQ(out[4], 0xFF);
  // 450 padding bytes plus the 3 header bytes, low byte first, unlike the big-endian field of
  // auth_sha1_v4.
  EXPECT_EQ(tools::LE16(&out[5]), 453);
  out = Encode(*p.p, std::vector<uint8_t>(1451, 1));
  EXPECT_EQ(out[4], 0x01);
}

TEST(AuthAes128, DecoderErrors) {
  const std::vector<uint8_t> key = kKey;  // the default user key
  // Builds a server packet: length, 2 bytes of HMAC-MD5 over it, padding header, filler, and 4
  // bytes of HMAC-MD5 over all before. Both are keyed with the user key followed by the packet id,
  // so a wrong id breaks the packet too.
  auto packet = [&](uint32_t id, size_t length, uint8_t pad_header) {
    std::vector<uint8_t> k = key;
    tools::PutLE32(k, id);
    std::vector<uint8_t> pkt;
    tools::PutLE16(pkt, static_cast<uint16_t>(length));
    auto mac = tools::HmacMD5(k, pkt);
    pkt.insert(pkt.end(), mac.begin(), mac.begin() + 2);
    pkt.push_back(pad_header);
    pkt.resize(length - 4, 'd');
    auto sum = tools::HmacMD5(k, pkt);
    pkt.insert(pkt.end(), sum.begin(), sum.begin() + 4);
    return pkt;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    const char* error;
    bool pass_through;
  };
  auto bad_mac = packet(1, 20, 1);
  bad_mac[3] ^= 1;
  auto bad_sum = packet(1, 20, 1);
  // Byte 10 is payload, so the header check passes and the checksum at the end fails.
  bad_sum[10] ^= 1;
  const Case cases[] = {
      {"mac", bad_mac, "auth_aes128 decode data wrong mac", false},
      {"checksum", bad_sum, "auth_aes128 decode data wrong checksum", true},
      {"length 8192", packet(1, 8192, 1), "auth_aes128 decode data wrong length", true},
      {"padding past checksum", packet(1, 20, 30), "auth_aes128 decode data wrong length", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picked p = Pick("auth_aes128_md5");
    ByteQueue decoded, under;
    under.Append(c.pkt);
    auto r = p.p->Decode(decoded, under);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // Id 1 is used again: after a bad header code the decoder still expects the first packet. Its
    // data is 20 - 4 - 5 = 11 bytes.
    auto next = packet(1, 20, 1);
    under.Append(next);
    ASSERT_TRUE(p.p->Decode(decoded, under));
    EXPECT_EQ(decoded.size(), c.pass_through ? next.size() : 11u);
  }
}

TEST(AuthAes128, Datagrams) {
  Picked p = Pick("auth_aes128_sha1", "1234:secret");
  std::vector<uint8_t> out;
  ASSERT_TRUE(p.p->EncodePacket(out, testutil::Bytes("dns")));
  // 3 bytes of data, 4 of user id and 4 of checksum; the checksum is keyed with the SHA-1 of the
  // password.
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3, out.begin() + 7), (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));
  auto sum = tools::HmacSHA1(tools::SHA1Sum(testutil::Bytes("secret")), ConstBytes(out.data(), 7));
  EXPECT_TRUE(std::equal(sum.begin(), sum.begin() + 4, out.begin() + 7));

  // Replies are checked with the server key.
  std::vector<uint8_t> reply = testutil::Bytes("answer");
  auto rs = tools::HmacSHA1(kKey, reply);
  reply.insert(reply.end(), rs.begin(), rs.begin() + 4);
  auto d = p.p->DecodePacket(reply);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::vector<uint8_t>(d->begin(), d->end()), testutil::Bytes("answer"));
  reply.back() ^= 1;
  EXPECT_EQ(p.p->DecodePacket(reply).error().Text(), "auth_aes128 decode data wrong checksum");
  // Three bytes cannot hold the 4-byte checksum.
  std::vector<uint8_t> tiny = {1, 2, 3};
  EXPECT_EQ(p.p->DecodePacket(tiny).error().Text(), "auth_aes128 decode data wrong length");
}

using testutil::ChainServer;

TEST(AuthChain, FirstPacketAndServerPackets) {
  Picked p = Pick("auth_chain_a");
  const std::vector<uint8_t> three = {1, 2, 3};
  auto first = Encode(*p.p, three);
  ASSERT_GE(first.size(), 36u + 7);
  EXPECT_LE(first.size(), 36u + 7 + 1020);

  // The first server packet's two leading bytes never reach the reader.
  ChainServer server(kKey, {}, first);
  ByteQueue decoded, under;
  under.Append(server.Packet({0xAA, 0xBB, 'o', 'k'}, 4));
  under.Append(server.Packet(testutil::Bytes("more"), 4));
  // Both packets are buffered before one Decode call, which has to go through them all. The second
  // keeps its full data, as the two bytes are cut from the first alone.
  ASSERT_TRUE(p.p->Decode(decoded, under));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size()), "okmore");
}

TEST(AuthChain, RejectedServerPackets) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(ChainServer&)> make;
    const char* error;
  };
  const Case cases[] = {
      // f + r = 4,096: too long.
      {"length 4096", [](ChainServer& s) { return s.Packet(std::vector<uint8_t>(4096, 0), 4096); },
       "auth_chain decode data wrong length"},
      // A first packet of one byte cannot hold the two leading bytes.
      {"first packet of one byte", [](ChainServer& s) { return s.Packet({1}, 1); },
       "auth_chain decode data wrong length"},
      {"checksum",
       [](ChainServer& s) {
         auto pkt = s.Packet({1, 2, 3}, 3);
         pkt.back() ^= 1;
         return pkt;
       },
       "auth_chain decode data wrong checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picked p = Pick("auth_chain_a");
    // Each case gets a fresh plugin and server, as a refusal changes the decoder for good.
    ChainServer server(kKey, {}, Encode(*p.p, {1, 2, 3}));
    ByteQueue decoded, under;
    under.Append(c.make(server));
    auto r = p.p->Decode(decoded, under);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // Pass-through from then on.
    std::vector<uint8_t> raw = {9, 9, 9, 9, 9, 9};
    under.Append(raw);
    ASSERT_TRUE(p.p->Decode(decoded, under));
    // The six bytes arrive uncut. Every fault here switches to pass-through, the checksum one
    // included.
    EXPECT_EQ(decoded.size(), raw.size());
  }
}

TEST(AuthChain, DatagramPaddingBounds) {
  // 9-byte datagrams whose tails give padding 0, 1 and 2: 1 byte, none, and
  // a refusal (the padding would reach before the datagram).
  for (size_t want_r : {0u, 1u, 2u}) {
    SCOPED_TRACE(want_r);
    Picked p = Pick("auth_chain_a", "5:user");
    std::vector<uint8_t> dg;
    // Tries seeds until the generator, seeded with the HMAC-MD5 of bytes 1 to 7 under the server
    // key, gives the wanted padding. About one seed in 127 fits.
    for (uint32_t seed = 0;; ++seed) {
      dg = {0x55};
      tools::PutLE32(dg, seed);
      dg.insert(dg.end(), {6, 7, 8});
      tools::XorShift128Plus g;
      g.InitFromBin(tools::HmacMD5(kKey, ConstBytes(dg.data() + 1, 7)));
      if (g.Next() % 127 == want_r) break;
    }
    // The ninth byte is the check byte under the user's password. With it right, a refusal can
    // come from the padding alone.
    dg.push_back(tools::HmacMD5(testutil::Bytes("user"), dg)[0]);
    auto d = p.p->DecodePacket(dg);
    if (want_r < 2) {
      ASSERT_TRUE(d);
      // Nine bytes less eight of tail leave one for data and padding together.
      EXPECT_EQ(d->size(), 1 - want_r);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), "auth_chain decode data wrong length");
    }
  }
  Picked p = Pick("auth_chain_b");
  // Eight bytes are one short of the smallest datagram accepted above.
  std::vector<uint8_t> eight(8, 0);
  EXPECT_EQ(p.p->DecodePacket(eight).error().Text(), "auth_chain decode data wrong length");
}

TEST(AuthChain, VariantBPadsNothingFrom1440) {
  // A write of exactly 1,440 bytes after the header: a packet of 1,444.
  Picked p = Pick("auth_chain_b");
  // The address goes out first, so the measured write is a plain data packet. Its 4 extra bytes
  // are then framing without padding.
  Encode(*p.p, kAddr);
  EXPECT_EQ(Encode(*p.p, std::vector<uint8_t>(1440, 0)).size(), 1444u);
  Picked a = Pick("auth_chain_a");
  Encode(*a.p, kAddr);
  EXPECT_EQ(Encode(*a.p, std::vector<uint8_t>(1441, 0)).size(), 1445u);
}

// The stream connection reads on past incomplete packets, and one Write is
// one write below.
TEST(Conn, ReadsOnUntilData) {
  Picked p = Pick("auth_sha1_v4");
  auto below = std::make_shared<testutil::ScriptConn>();
  auto pkt = Sha1Packet(testutil::Bytes("hello"), 1, 14);
  // Three bytes are fewer than the five Decode needs, so the first read yields nothing and
  // Conn::Read has to go round again.
  below->reads.emplace_back(pkt.begin(), pkt.begin() + 3);
  below->reads.emplace_back(pkt.begin() + 3, pkt.end());
  auto c = p.p->StreamConn(below, std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(testutil::Write(c, kAddr));
  ASSERT_TRUE(testutil::Write(c, std::vector<uint8_t>(20000, 1)));
  // The 20000 bytes make three packets but reach the connection below in one write; the other
  // write is the address.
  EXPECT_EQ(below->writes.size(), 2u);
  auto r = testutil::Read(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, testutil::Bytes("hello"));
}

// A packet past the 8,191-byte limit ends the read with the decoder's
// error and leaves a warning in the log.
TEST(Conn, RefusedPacketIsLogged) {
  zarvo::testing::LogCapture logs;
  Picked p = Pick("auth_sha1_v4");
  auto below = std::make_shared<testutil::ScriptConn>();
  // The length field itself says 8192, so the decoder refuses the packet from its header without
  // regard to the data.
  below->reads.push_back(Sha1Packet({}, 1, 8192));
  auto c = p.p->StreamConn(below, std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(testutil::Write(c, kAddr));
  auto r = testutil::Read(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auth_sha1_v4 decode data wrong length");
  EXPECT_TRUE(logs.WaitFor("refused a packet: auth_sha1_v4 decode data wrong length"));
}

// Every plugin's bytes under fixed sources: the first write (address and
// data), a write of 3,000 bytes and a datagram, digested. The framing
// itself is checked against the test-only server end to end; these pin it.
TEST(KnownAnswers, EveryPlugin) {
  // A changed digest means that some byte of a plugin's output changed, be it framing, padding or
  // identity.
  const struct {
    const char* name;
    const char* param;
    const char* sha1;
  } rows[] = {
      {"origin", "", "d30d0bed316020031126f5c1d994b3896707e5cb"},
      {"auth_sha1_v4", "", "2c0d11fc2c7990cd63a060c886d66cde575b8049"},
      {"auth_aes128_md5", "", "d4e3846ac15f75e420764fe75da631d6fb1388b6"},
      {"auth_aes128_sha1", "64:user", "fc301237e68d01ef7f8cacf2d95c3f7e26c5e553"},
      {"auth_chain_a", "", "f10a8bb1e74f95d8ddb78f8bf500a426cd122c9c"},
      {"auth_chain_b", "64:user", "bf336784590645c84173f7ac278d45a28cca6a68"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 5 is handed in as overhead from another layer, so each plugin works with 5 plus its own.
    Picked p = Pick(row.name, row.param, 5);
    auto below = std::make_shared<testutil::ScriptConn>();
    auto c = p.p->StreamConn(below, std::vector<uint8_t>(16, 7));
    std::vector<uint8_t> first = kAddr;
    // The 7 address bytes are followed by 100 bytes of data.
    first.resize(107, 'a');
    ASSERT_TRUE(testutil::Write(c, first));
    ASSERT_TRUE(testutil::Write(c, std::vector<uint8_t>(3000, 'b')));
    std::vector<uint8_t> all;
    // The writes are joined before hashing, so the digest pins the bytes and their order but not
    // where one write ends.
    for (const auto& w : below->writes) all.insert(all.end(), w.begin(), w.end());
    // The datagram is encoded by the picked instance, not by the one that StreamConn set up.
    ASSERT_TRUE(p.p->EncodePacket(all, testutil::Bytes("datagram")));
    EXPECT_EQ(testutil::Hex(tools::SHA1Sum(all)), row.sha1);
  }
}

}  // namespace
}  // namespace zarvo::ssr::protocol
