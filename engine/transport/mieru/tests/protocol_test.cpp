#include <gtest/gtest.h>

#include "engine/transport/mieru/mieru.h"
#include "engine/transport/mieru/protocol.h"

namespace zarvo::mieru {
namespace {

std::string Hex(ConstBytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Computed independently with python3's hashlib (sha256, pbkdf2_hmac) for
// user "alice", password "secret" at Unix time 1700000000.
TEST(MieruKeys, KnownAnswer) {
  EXPECT_EQ(RoundedTime(1700000000), 1699999980);
  EXPECT_EQ(RoundedTime(1699999949), 1699999920);
  EXPECT_EQ(Hex(HashPassword("secret", "alice")),
            "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c");
  EXPECT_EQ(Hex(TimeSalt(1699999980)), "fff6bcd44172af0a014ba36235f0b3ac37d9d12c5ac3a59b24e111fdb8ff936c");
  EXPECT_EQ(Hex(UserKey("alice", "secret", 1700000000)),
            "883829a97447a4ab3cbcd9f1248f6ed4d72973a7e32c11752fa03b5dfb74600f");
}

TEST(MieruMetadata, RoundTripsBothForms) {
  Metadata s;
  s.type = ProtocolType::kOpenSessionRequest;
  s.timestamp = 28333333;
  s.sessionID = 0xdeadbeef;
  s.seq = 3;
  s.status = 1;
  s.payloadLen = 1024;
  s.suffixLen = 200;
  Metadata d;
  d.type = ProtocolType::kDataServerToClient;
  d.sessionID = 9;
  d.seq = 70000;
  d.unAckSeq = 12;
  d.window = 512;
  d.fragment = 2;
  d.prefixLen = 7;
  d.payloadLen = static_cast<uint16_t>(kMaxDataPayload);
  d.suffixLen = 255;
  for (const Metadata& m : {s, d}) {
    auto back = DecodeMetadata(EncodeMetadata(m));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->sessionID, m.sessionID);
    EXPECT_EQ(back->seq, m.seq);
    EXPECT_EQ(back->payloadLen, m.payloadLen);
    EXPECT_EQ(back->suffixLen, m.suffixLen);
    EXPECT_EQ(back->prefixLen, m.prefixLen);
    EXPECT_EQ(back->unAckSeq, m.unAckSeq);
    EXPECT_EQ(back->window, m.window);
  }
}

TEST(MieruMetadata, RefusesBadFields) {
  auto b = EncodeMetadata(Metadata{});
  b[0] = 10;  // no such type
  EXPECT_FALSE(DecodeMetadata(b));
  Metadata open;
  open.type = ProtocolType::kOpenSessionRequest;
  open.payloadLen = kMaxSessionPayload + 1;
  EXPECT_FALSE(DecodeMetadata(EncodeMetadata(open)));
  Metadata data;
  data.payloadLen = kMaxDataPayload + 1;
  EXPECT_FALSE(DecodeMetadata(EncodeMetadata(data)));
  EXPECT_FALSE(DecodeMetadata(ConstBytes(b.data(), 31)));
}

TEST(MieruSegment, StreamOfSegmentsOpensInPiecesAndFailsOnTamper) {
  const auto key = UserKey("u", "p", 1700000000);
  std::array<uint8_t, kNonceSize> nonce{};
  nonce[11] = 0xff;  // the counter carries across bytes
  Cipher send(key, nonce);
  std::vector<uint8_t> wire;
  const std::vector<std::vector<uint8_t>> payloads = {
      {}, {1, 2, 3}, std::vector<uint8_t>(kMaxDataPayload, 7)};
  for (size_t i = 0; i < payloads.size(); ++i) {
    Metadata md;
    md.type = ProtocolType::kDataClientToServer;
    md.seq = static_cast<uint32_t>(i);
    auto seg = SealSegment(send, md, payloads[i], i * 10, 255);
    wire.insert(wire.end(), seg.begin(), seg.end());
  }
  EXPECT_LE(wire.size() - (payloads[0].size() + payloads[1].size()), 3 * kMaxFragment);

  SegmentReader r(std::make_unique<Cipher>(key, nonce));
  std::vector<Segment> got;
  for (size_t off = 0; off < wire.size(); off += 1000) {
    r.Feed(ConstBytes(wire.data() + off, std::min<size_t>(1000, wire.size() - off)));
    for (;;) {
      auto s = r.Next();
      ASSERT_TRUE(s) << s.error().Text();
      if (!*s) break;
      got.push_back(std::move(**s));
    }
  }
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(got[i].md.seq, i);
    EXPECT_EQ(got[i].payload, payloads[i]);
  }

  // One flipped bit in the second segment's payload ends the stream there.
  std::vector<uint8_t> bad = wire;
  const size_t firstLen = kSealedMetadataSize + 0 + 255;
  bad[firstLen + kSealedMetadataSize + 10 + 1] ^= 1;
  SegmentReader r2(std::make_unique<Cipher>(key, nonce));
  r2.Feed(bad);
  auto one = r2.Next();
  ASSERT_TRUE(one && *one);
  EXPECT_FALSE(r2.Next());
}

TEST(MieruSegment, DatagramCarriesItsOwnNonce) {
  const auto key = UserKey("u", "p", 1700000000);
  std::array<uint8_t, kNonceSize> nonce{1, 2, 3};
  Metadata md;
  md.type = ProtocolType::kOpenSessionRequest;
  const std::vector<uint8_t> payload = {9, 9};
  auto d = SealDatagram(key, nonce, md, payload, 0, 5);
  auto s = OpenDatagram(key, d);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->payload, payload);
  d.push_back(0);
  EXPECT_FALSE(OpenDatagram(key, d));
  EXPECT_FALSE(OpenDatagram(UserKey("u", "q", 1700000000), ConstBytes(d.data(), d.size() - 1)));
}

TEST(MieruPattern, DecodesAndValidates) {
  auto p = DecodeTrafficPattern("CAcaBAgBEDIiBggCGAIgBioECAoQFA==");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->seed, 7);
  EXPECT_TRUE(p->tcpFragment.enable);
  EXPECT_EQ(p->tcpFragment.maxSleepMs, 50);
  EXPECT_EQ(p->nonce.type, NonceType::kPrintable);
  EXPECT_EQ(p->nonce.minLen, 2);
  EXPECT_EQ(p->nonce.maxLen, 6);
  EXPECT_EQ(p->padding.maxMiddle, 10);
  EXPECT_EQ(p->padding.maxEnd, 20);
  EXPECT_TRUE(ValidateTrafficPattern(*p));
  auto again = DecodeTrafficPattern(EncodeTrafficPattern(*p));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->padding.maxEnd, 20);

  struct Case {
    const char* text;
    bool decodes;
    bool valid;
  };
  const Case cases[] = {
      {"", true, true},
      {"not base64!", false, false},
      {"CAc", false, false},                     // no padding
      {"GgUQZQ==", false, false},                // sub-message longer than the input
      {"GgIQZQ==", true, false},                 // max sleep 101
      {"IgIIBA==", true, false},                 // fixed nonce without strings
      {"KgMQgAI=", true, false},                 // padding 256
      {"Ig4IBCAEKggwYTBiMGMwZA==", true, true},  // fixed nonce 0a0b0c0d
  };
  for (const auto& c : cases) {
    auto d = DecodeTrafficPattern(c.text);
    EXPECT_EQ(static_cast<bool>(d), c.decodes) << c.text;
    if (d) {
      EXPECT_EQ(static_cast<bool>(ValidateTrafficPattern(*d)), c.valid) << c.text;
    }
  }
}

TEST(MieruPattern, NonceFollowsPatternAndCarriesHint) {
  TrafficPattern fixed;
  fixed.nonce.type = NonceType::kFixed;
  fixed.nonce.customHexStrings = {"0a0b0c0d"};
  auto n = NewNonce(fixed, "alice");
  EXPECT_EQ(n[0], 0x0a);
  EXPECT_EQ(n[3], 0x0d);
  EXPECT_TRUE(HintMatches(n, "alice"));
  EXPECT_FALSE(HintMatches(n, "bob"));
  TrafficPattern printable;
  printable.nonce.type = NonceType::kPrintable;
  printable.nonce.minLen = printable.nonce.maxLen = 12;
  auto p = NewNonce(printable, "alice");
  for (uint8_t c : p) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

TEST(MieruRequest, CodecAndReply) {
  Request r;
  r.command = 1;
  r.domain = "example.com";
  r.port = 443;
  auto back = DecodeRequest(EncodeRequest(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->domain, "example.com");
  EXPECT_EQ(back->port, 443);
  Request v6;
  v6.command = 3;
  v6.ip.assign(16, 0);
  v6.ip[15] = 1;
  v6.port = 53;
  back = DecodeRequest(EncodeRequest(v6));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ip.size(), 16u);
  EXPECT_EQ(back->command, 3);
  const std::vector<std::vector<uint8_t>> bad = {{},
                                                 {4, 1, 0, 1, 1, 2, 3, 4, 0, 80},
                                                 {5, 1, 0, 9, 0, 0},
                                                 {5, 1, 0, 3, 0, 0, 80},
                                                 {5, 1, 0, 1, 1, 2, 3, 4, 0}};
  for (const auto& b : bad) EXPECT_FALSE(DecodeRequest(b));
  EXPECT_EQ(EncodeReply(0), (std::vector<uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(MieruDatagrams, FramingInsideSession) {
  DatagramReader r;
  auto a = EncapsulateDatagram(std::vector<uint8_t>{1, 2});
  auto b = EncapsulateDatagram(std::vector<uint8_t>{});
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  r.Feed(ConstBytes(both.data(), 3));
  auto none = r.Next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  r.Feed(ConstBytes(both.data() + 3, both.size() - 3));
  auto first = r.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (std::vector<uint8_t>{1, 2}));
  auto second = r.Next();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->empty());
  DatagramReader bad;
  bad.Feed(std::vector<uint8_t>{0, 0, 1, 7, 0});  // end marker missing
  EXPECT_FALSE(bad.Next());
  DatagramReader lead;
  lead.Feed(std::vector<uint8_t>{1});
  EXPECT_FALSE(lead.Next());
}

TEST(MieruBindings, Ports) {
  auto one = BindingPorts(PortBinding{443, "", TransportProtocol::kTCP});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto range = BindingPorts(PortBinding{0, "2000-2002", TransportProtocol::kTCP});
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (std::vector<uint16_t>{2000, 2001, 2002}));
  EXPECT_FALSE(BindingPorts(PortBinding{0, "2002-2000", TransportProtocol::kTCP}));
  EXPECT_FALSE(BindingPorts(PortBinding{0, "", TransportProtocol::kTCP}));
}

}  // namespace
}  // namespace zarvo::mieru
