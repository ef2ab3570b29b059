// The Hysteria 2 records (authentication, TCP request and response read
// from buffers and streams, UDP messages with fragmentation and the
// bounded reassembly) and Salamander checked against libsodium's BLAKE2b.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/hysteria2/salamander.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::hysteria2 {
namespace {

using async::Task;
using zarvo::testing::Await;
using zarvo::testing::MemConn;

RandomSource Seeded(uint64_t seed) {
  auto g = std::make_shared<std::mt19937_64>(seed);
  return [g] { return (*g)(); };
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hysteria2Records, AuthExchangeRoundTripsThroughHttp3Fields) {
  auto random = Seeded(1);
  const auto pad = Padding(random, 256, 2048);
  EXPECT_GE(pad.size(), 256u);
  EXPECT_LT(pad.size(), 2048u);
  auto req = MakeAuthRequest({"pass word", 125000}, pad);
  auto back = h3::ParseRequest(h3::RequestFields(req));
  ASSERT_TRUE(back) << back.error().Text();
  auto a = ParseAuthRequest(*back);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Auth, "pass word");
  EXPECT_EQ(a->Rx, 125000u);

  // Anything but the POST to hysteria/auth is an ordinary request.
  for (auto mutate : std::vector<std::function<void(h3::Request&)>>{
           [](h3::Request& r) { r.method = "GET"; },
           [](h3::Request& r) { r.authority = "example.com"; },
           [](h3::Request& r) { r.path = "/auth/"; },
       }) {
    auto r = req;
    mutate(r);
    EXPECT_FALSE(ParseAuthRequest(r));
  }

  struct {
    AuthResponse in;
    std::string rx;
  } cases[] = {{{true, 1000, false}, "1000"}, {{false, 0, true}, "auto"}};
  for (const auto& c : cases) {
    auto resp = h3::ParseResponse(h3::ResponseFields(MakeAuthResponse(c.in, "xx")));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 233);
    auto p = ParseAuthResponse(*resp);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->UDPEnabled, c.in.UDPEnabled);
    EXPECT_EQ(p->Rx, c.in.Rx);
    EXPECT_EQ(p->RxAuto, c.in.RxAuto);
  }
  h3::Response notFound{404, {}};
  auto refused = ParseAuthResponse(notFound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "authentication failed, status code: 404");
}

TEST(Hysteria2Records, TcpRequestAndResponseFromBuffersAndStreams) {
  const std::string longAddr(kMaxAddressLength, 'a');
  for (const std::string addr : {"example.com:443", "[2001:db8::1]:80", longAddr.c_str()}) {
    auto wire = EncodeTCPRequest(addr, "padpadpad");
    // 0x401 as a two-byte varint.
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[0], 0x44);
    EXPECT_EQ(wire[1], 0x01);
    std::span<const uint8_t> body(wire.data() + 2, wire.size() - 2);
    size_t used = 0;
    auto r = ParseTCPRequest(body, &used);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Addr, addr);
    EXPECT_EQ(used, body.size());
    // A stream gives the same, one byte per read, taking only the record.
    std::vector<uint8_t> streamed(body.begin(), body.end());
    streamed.push_back(0x99);
    Await([](std::vector<uint8_t> in, std::string want) -> Task<void> {
      auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), in, 1);
      auto req = co_await ReadTCPRequest(c);
      CO_ASSERT_OK(req);
      EXPECT_EQ(req->Addr, want);
      EXPECT_EQ(c->consumed(), in.size() - 1);
    }(streamed, addr));
  }

  for (const TCPResponse& resp : {TCPResponse{true, ""}, TCPResponse{false, "connect failed: refused"}}) {
    auto wire = EncodeTCPResponse(resp, std::string(300, 'p'));
    auto p = ParseTCPResponse(wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->OK, resp.OK);
    EXPECT_EQ(p->Message, resp.Message);
    Await([](std::vector<uint8_t> in, TCPResponse want) -> Task<void> {
      auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), in, 3);
      auto r = co_await ReadTCPResponse(c);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->OK, want.OK);
      EXPECT_EQ(r->Message, want.Message);
    }(wire, resp));
  }

  // Faults: a length past its limit, a record cut short.
  std::vector<uint8_t> tooLong = {0x48, 0x01};  // address length 2049
  auto e1 = ParseTCPRequest(tooLong);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Text(), "invalid address length");
  auto cut = EncodeTCPRequest("a.b:1", "pad");
  cut.pop_back();
  auto e2 = ParseTCPRequest(std::span<const uint8_t>(cut).subspan(2));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "short buffer");
  std::vector<uint8_t> padTooLong = {0x00, 0x00, 0x50, 0x01};  // padding 4097
  auto e3 = ParseTCPResponse(padTooLong);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().Text(), "invalid padding length");
  Await([](std::vector<uint8_t> in) -> Task<void> {
    auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), in);
    auto r = co_await ReadTCPRequest(c);
    CO_ASSERT_TRUE(!r);
  }(std::vector<uint8_t>(cut.begin() + 2, cut.end())));
}

TEST(Hysteria2Records, AddressForms) {
  struct {
    const char* addr;
    bool ok;
  } cases[] = {{"example.com:443", true}, {"1.2.3.4:0", true},    {"[::1]:53", true},
               {"example.com", false},    {"example.com:", false}, {":80", false},
               {"host:70000", false},     {"host:8x", false},      {"::1:53", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidAddress(c.addr), c.ok) << c.addr;
}

TEST(Hysteria2Records, UdpMessagesFragmentAndReassembleWithinBounds) {
  UDPMessage m;
  m.SessionID = 0x01020304;
  m.Addr = "dns.example:53";
  m.Data.resize(5000);
  for (size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = uint8_t(i * 7);
  auto wire = EncodeUDPMessage(m);
  EXPECT_EQ(wire.size(), m.Size());
  EXPECT_EQ((std::vector<uint8_t>{wire.begin(), wire.begin() + 9}),
            (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 1, uint8_t(m.Addr.size())}));
  auto p = ParseUDPMessage(wire);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Addr, m.Addr);
  EXPECT_EQ(p->Data, m.Data);

  // An address length that runs past the datagram.
  std::vector<uint8_t> past = {0, 0, 0, 1, 0, 0, 0, 1, 40, 'a', ':', '1'};
  EXPECT_FALSE(ParseUDPMessage(past));
  EXPECT_FALSE(ParseUDPMessage(std::span<const uint8_t>(wire.data(), 7)));

  for (size_t limit : {size_t(1200), size_t(m.HeaderSize() + 40), size_t(6000)}) {
    auto frags = FragUDPMessage(m, limit, 77);
    ASSERT_TRUE(frags) << limit;
    if (limit >= m.Size()) {
      EXPECT_EQ(frags->size(), 1u);
      EXPECT_EQ((*frags)[0].FragCount, 1);
    }
    Defragger d;
    std::optional<UDPMessage> whole;
    // Reversed: order does not matter.
    for (auto it = frags->rbegin(); it != frags->rend(); ++it) {
      EXPECT_LE(it->Size(), limit);
      auto back = ParseUDPMessage(EncodeUDPMessage(*it));
      ASSERT_TRUE(back);
      EXPECT_FALSE(whole);
      whole = d.Feed(std::move(*back));
    }
    ASSERT_TRUE(whole) << limit;
    EXPECT_EQ(whole->Data, m.Data);
    EXPECT_EQ(whole->Addr, m.Addr);
  }
  EXPECT_FALSE(FragUDPMessage(m, m.HeaderSize(), 1));  // no room for data
  EXPECT_FALSE(FragUDPMessage(m, m.HeaderSize() + 10, 1));  // over 255 fragments

  // Another packet's fragment drops the unfinished one; repeats, IDs past
  // the count and data past the bound are dropped.
  auto frags = *FragUDPMessage(m, 2000, 5);
  ASSERT_EQ(frags.size(), 3u);
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[0]));
  auto other = *FragUDPMessage(m, 2000, 6);
  EXPECT_FALSE(d.Feed(other[0]));  // packet 5 is gone
  EXPECT_FALSE(d.Feed(other[1]));
  EXPECT_FALSE(d.Feed(other[1]));  // repeat
  auto bad = other[2];
  bad.FragID = 9;
  EXPECT_FALSE(d.Feed(bad));
  auto done = d.Feed(other[2]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data, m.Data);
  EXPECT_FALSE(d.Feed(frags[1]));
  EXPECT_FALSE(d.Feed(frags[2]));  // packet 5's first fragment was dropped

  UDPMessage big;
  big.FragCount = 2;
  big.PacketID = 9;
  big.Data.resize(kMaxUdpPacket);
  EXPECT_FALSE(d.Feed(big));
  big.FragID = 1;
  EXPECT_FALSE(d.Feed(big));  // past the bound: dropped whole
  big.Data.resize(10);
  EXPECT_FALSE(d.Feed(big));  // the collection started over
}

TEST(Hysteria2Salamander, MatchesBlake2bAndDropsShortPackets) {
  ASSERT_GE(sodium_init(), 0);
  SalamanderObfuscator s("obfs secret");
  std::vector<uint8_t> in(100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i);
  const uint8_t salt[kSalamanderSalt] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> out(in.size() + kSalamanderSalt);
  ASSERT_EQ(s.ObfuscateWithSalt(in, out, salt), out.size());
  EXPECT_TRUE(std::equal(salt, salt + 8, out.begin()));
  auto material = Bytes("obfs secret");
  material.insert(material.end(), salt, salt + 8);
  uint8_t hash[32];
  crypto_generichash(hash, sizeof hash, material.data(), material.size(), nullptr, 0);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[8 + i], in[i] ^ hash[i % 32]) << i;

  std::vector<uint8_t> back(in.size());
  EXPECT_EQ(s.Deobfuscate(out, back), in.size());
  EXPECT_EQ(back, in);
  // Random salts differ and still round-trip.
  std::vector<uint8_t> a(out.size()), b(out.size());
  ASSERT_EQ(s.Obfuscate(in, a), a.size());
  ASSERT_EQ(s.Obfuscate(in, b), b.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(s.Deobfuscate(b, back), in.size());
  EXPECT_EQ(back, in);
  // Another password does not read it.
  SalamanderObfuscator other("other");
  EXPECT_EQ(other.Deobfuscate(out, back), in.size());
  EXPECT_NE(back, in);

  for (size_t n : {0, 1, 8}) EXPECT_EQ(s.Deobfuscate(std::span<const uint8_t>(out.data(), n), back), 0u) << n;
  std::vector<uint8_t> small(20);
  EXPECT_EQ(s.Obfuscate(in, small), 0u);  // no room: refused, not cut
}

}  // namespace
}  // namespace zarvo::hysteria2
