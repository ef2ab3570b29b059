#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "engine/transport/singmux/padding.h"
#include "engine/transport/singmux/protocol.h"
#include "tests/support/coro.h"

namespace zarvo::singmux {
namespace {

using net::testutil::MakeTcpPair;
using zarvo::testing::Await;
using Bytes = std::vector<uint8_t>;

// Draws lo + 7 always: fixed padding sizes.
RandomInt Fixed(size_t add = 7) {
  return [add](size_t lo, size_t) { return lo + add; };
}

TEST(SingMuxProtocol, ProtocolNames) {
  struct Case {
    std::string name;
    std::optional<Protocol> want;
  };
  for (const auto& c : std::vector<Case>{{"", Protocol::H2Mux},
                                         {"h2mux", Protocol::H2Mux},
                                         {"smux", Protocol::Smux},
                                         {"yamux", Protocol::YAMux},
                                         {"SMUX", std::nullopt},
                                         {"mux", std::nullopt}}) {
    auto p = ParseProtocol(c.name);
    if (c.want) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), "unknown protocol: " + c.name);
    }
  }
  EXPECT_EQ(Destination().ToString(), "sp.mux.sing-box.arpa:444");
}

TEST(SingMuxProtocol, SessionRequestTable) {
  struct Case {
    const char* what;
    Request req;
    Bytes head;  // bytes before the padding
    size_t padding;
  };
  for (const auto& c : std::vector<Case>{
           {"version 0 smux", {kVersion0, 1, false}, {0, 1}, 0},
           {"version 0 ignores the padding flag", {kVersion0, 2, true}, {0, 2}, 0},
           {"version 1 unpadded", {kVersion1, 0, false}, {1, 0, 0}, 0},
           {"version 1 padded", {kVersion1, 2, true}, {1, 2, 1, 1, 7}, 263},
       }) {
    SCOPED_TRACE(c.what);
    auto b = EncodeRequest(c.req, Fixed());
    ASSERT_EQ(b.size(), c.head.size() + c.padding);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(c.head.size())), c.head);
    // Read back whole, and cut short at every length.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      auto p = ParseRequest(std::span(b).first(cut));
      ASSERT_TRUE(p);
      ASSERT_FALSE(p->value) << cut;
      EXPECT_GT(p->need, cut);
      EXPECT_LE(p->need, b.size());
    }
    b.push_back(0xee);  // the next protocol's byte stays
    auto p = ParseRequest(b);
    ASSERT_TRUE(p && p->value);
    EXPECT_EQ(p->size, b.size() - 1);
    EXPECT_EQ(p->value->Protocol, c.req.Protocol);
    EXPECT_EQ(p->value->Padding, c.req.Version == kVersion1 && c.req.Padding);
  }
  // Padding lengths are drawn in [256, 768).
  auto lo = EncodeRequest({kVersion1, 0, true}, [](size_t l, size_t) { return l; });
  auto hi = EncodeRequest({kVersion1, 0, true}, [](size_t l, size_t s) { return l + s - 1; });
  EXPECT_EQ(lo.size(), 5u + 256);
  EXPECT_EQ(hi.size(), 5u + 767);
  for (uint8_t v : {2, 9, 255}) {
    auto p = ParseRequest(Bytes{v, 0});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "unsupported version: " + std::to_string(v));
  }
}

TEST(SingMuxProtocol, StreamRequestTable) {
  struct Case {
    const char* what;
    StreamRequest req;
    Bytes wire;
  };
  auto v4 = netip::Destination(*netip::ParseAddrPort("1.2.3.4:80"));
  auto v6 = netip::Destination(*netip::ParseAddrPort("[::1]:53"));
  auto name = netip::Destination::Name("a.bc", 443);
  std::vector<Case> cases = {
      {"tcp to IPv4", {false, false, v4}, {0, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"tcp to a name", {false, false, name}, {0, 0, 3, 4, 'a', '.', 'b', 'c', 1, 187}},
      {"udp to IPv6", {true, false, v6}, {0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
      {"packet-addr without destination names the sentinel",
       {true, true, {}},
       {0,   3,   3,   20,  's', 'p', '.', 'm', 'u', 'x', '.', 's', 'i',
        'n', 'g', '-', 'b', 'o', 'x', '.', 'a', 'r', 'p', 'a', 1,   188}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = EncodeStreamRequest(c.req);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.wire);
    for (size_t cut = 0; cut < b->size(); ++cut) {
      auto p = ParseStreamRequest(std::span(*b).first(cut));
      ASSERT_TRUE(p);
      EXPECT_FALSE(p->value);
      EXPECT_GT(p->need, cut);
    }
    auto p = ParseStreamRequest(*b);
    ASSERT_TRUE(p && p->value);
    EXPECT_EQ(p->size, b->size());
    EXPECT_EQ(p->value->UDP, c.req.UDP);
    EXPECT_EQ(p->value->PacketAddr, c.req.PacketAddr);
  }
  // The packet-addr flag means nothing on a TCP stream.
  auto p = ParseStreamRequest(Bytes{0, 2, 1, 1, 2, 3, 4, 0, 80});
  ASSERT_TRUE(p && p->value);
  EXPECT_FALSE(p->value->UDP);
  EXPECT_FALSE(p->value->PacketAddr);
  // Unknown address types are refused.
  EXPECT_FALSE(ParseStreamRequest(Bytes{0, 0, 9, 1, 2}));
}

TEST(SingMuxProtocol, StatusAndBrutalMessages) {
  EXPECT_EQ(EncodeStreamResponse({kStatusSuccess, "ignored"}), Bytes{0});
  auto err = EncodeStreamResponse({kStatusError, "dial failed"});
  EXPECT_EQ(err.size(), 2u + 11);
  auto p = ParseStreamResponse(err);
  ASSERT_TRUE(p && p->value);
  EXPECT_EQ(p->value->Message, "dial failed");
  // A long message: a two-byte length.
  std::string msg(300, 'x');
  auto lng = EncodeStreamResponse({kStatusError, msg});
  EXPECT_EQ(Bytes(lng.begin(), lng.begin() + 3), (Bytes{1, 0xac, 0x02}));
  auto pl = ParseStreamResponse(lng);
  ASSERT_TRUE(pl && pl->value);
  EXPECT_EQ(pl->value->Message, msg);
  // A hostile length is refused before anything is awaited.
  auto huge = ParseStreamResponse(Bytes{1, 0xff, 0xff, 0x7f});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "message too long");
  EXPECT_FALSE(ParseStreamResponse(Bytes{1, 0x80, 0x80, 0x80, 0x80}));
  // Status 7 reads as success, as peers treat it.
  auto odd = ParseStreamResponse(Bytes{7});
  ASSERT_TRUE(odd && odd->value);

  EXPECT_EQ(EncodeBrutalRequest(0x0102030405060708), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  auto ok = EncodeBrutalResponse({true, 12500000, ""});
  EXPECT_EQ(ok, (Bytes{1, 0, 0, 0, 0, 0, 0xbe, 0xbc, 0x20}));
  auto pr = ParseBrutalResponse(ok);
  ASSERT_TRUE(pr && pr->value);
  EXPECT_EQ(pr->value->ReceiveBps, 12500000u);
  auto no = ParseBrutalResponse(EncodeBrutalResponse({false, 0, "brutal is not enabled by the server"}));
  ASSERT_TRUE(no && no->value);
  EXPECT_FALSE(no->value->Ok);
  EXPECT_EQ(no->value->Message, "brutal is not enabled by the server");
}

TEST(SingMuxProtocol, PacketFraming) {
  const Bytes payload{9, 8, 7};
  auto to = netip::Destination(*netip::ParseAddrPort("10.0.0.1:53"));
  auto a = EncodePacket(payload, &to);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Bytes{1, 10, 0, 0, 1, 0, 53, 0, 3, 9, 8, 7}));
  auto h = ParsePacketHead(*a, true);
  ASSERT_TRUE(h && h->value);
  EXPECT_EQ(h->size, 9u);
  EXPECT_EQ(h->value->Length, 3u);
  EXPECT_EQ(h->value->Addr.ToString(), "10.0.0.1:53");
  auto b = EncodePacket(payload, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{0, 3, 9, 8, 7}));
  EXPECT_FALSE(EncodePacket(Bytes(70000), nullptr));
}

// ReadMessage takes exactly the message's bytes: what follows stays.
TEST(SingMuxProtocol, ReadMessageTakesOnlyItsBytes) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto head = EncodeRequest({kVersion1, 1, true}, Fixed(400));
    head.push_back('z');
    CO_ASSERT_OK(co_await pair.a->Write(head));
    auto in = std::make_shared<Reader>(pair.b);
    auto r = co_await ReadMessage<Request>(in, ParseRequest);
    CO_ASSERT_OK(r);
    EXPECT_TRUE(r->Padding);
    Bytes rest(1);
    auto n = co_await in->Read(rest);
    CO_ASSERT_OK(n);
    EXPECT_EQ(rest[0], 'z');
  }());
}

// The padded framing on the wire: 16 framed writes, then plain bytes; the
// reader takes frames cut at any read size and skips empty ones.
TEST(SingMuxPadding, FramedThenPlain) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto writer = std::make_shared<PaddingConn>(pair.a, Fixed(3));
    Bytes all;
    for (int i = 0; i < 18; ++i) {
      Bytes chunk(static_cast<size_t>(10 + i), static_cast<uint8_t>(i));
      all.insert(all.end(), chunk.begin(), chunk.end());
      CO_ASSERT_OK(co_await writer->Write(chunk));
    }
    pair.a->Close();
    auto raw = co_await net::testutil::ReadAll(pair.b);
    CO_ASSERT_OK(raw);
    size_t at = 0;
    for (int i = 0; i < kFirstPaddings; ++i) {
      const size_t data = size_t((*raw)[at]) << 8 | (*raw)[at + 1];
      const size_t pad = size_t((*raw)[at + 2]) << 8 | (*raw)[at + 3];
      EXPECT_EQ(data, size_t(10 + i));
      EXPECT_EQ(pad, 259u);
      at += 4 + data + pad;
    }
    // The last two writes are plain.
    EXPECT_EQ(raw->size() - at, size_t(26 + 27));

    // And back through a reader in 5-byte reads, with an empty frame and a
    // write larger than one frame among them.
    auto p2 = co_await MakeTcpPair();
    auto w2 = std::make_shared<PaddingConn>(p2.a, Fixed(0));
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    CO_ASSERT_OK(co_await w2->Write(all));
    // An empty frame, as a peer may send it.
    const Bytes empty{0, 0, 1, 0};
    Bytes zeros(256);
    CO_ASSERT_OK(co_await p2.a->Write(empty));
    CO_ASSERT_OK(co_await p2.a->Write(zeros));
    CO_ASSERT_OK(co_await w2->Write(big));
    p2.a->Close();
    auto reader = std::make_shared<PaddingConn>(p2.b, Fixed(0));
    Bytes got, buf(5);
    for (;;) {
      auto n = co_await reader->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    Bytes want = all;
    want.insert(want.end(), big.begin(), big.end());
    EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
  }());
}

}  // namespace
}  // namespace zarvo::singmux
