// The Hysteria 2 records (authentication, TCP request and response read
// from buffers and streams, UDP messages with fragmentation and the
// bounded reassembly), Salamander checked against libsodium's BLAKE2b, and
// our client and server on loopback: TCP and fragmenting UDP, plain and
// under Salamander, the masquerade answering a wrong password exactly as a
// web request, streams refused before authentication and a bad address
// closing only its stream, the bandwidth choice, and one connection kept
// while the client hops over three server ports. The realm client's own
// layers: STUN Binding against RFC 5769's sample response and against
// coturn, and the punch datagram.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <set>

#include "engine/common/async/hop.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/udp.h"
#include "engine/transport/hysteria/hop.h"
#include "engine/transport/hysteria/obfs.h"
#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/hysteria2/realm.h"
#include "engine/transport/hysteria2/salamander.h"
#include "engine/transport/hysteria2/server.h"
#include "lib/quic/io/io.h"
#include "lib/quic/tests/tls_fixture.h"
#include "tests/support/coro.h"
#include "tests/support/hysteria/server.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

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

TEST(Hysteria2Bandwidth, BrutalWhereBothSidesKnowARate) {
  struct {
    uint64_t up;
    AuthResponse server;
    std::optional<uint64_t> rate;
  } client[] = {
      {0, {true, 1000, false}, std::nullopt},        // unknown up: BBR
      {5000, {true, 0, true}, std::nullopt},         // "auto": BBR
      {5000, {true, 1000, false}, 1000},             // capped by the server
      {5000, {true, 0, false}, 5000},                // server rate unknown
      {500, {true, 1000, false}, 500},
  };
  for (const auto& c : client) EXPECT_EQ(BrutalRate(c.up, c.server), c.rate) << c.up;
  struct {
    uint64_t up;
    bool ignore;
    uint64_t clientRx;
    std::optional<uint64_t> rate;
  } server[] = {
      {0, false, 3000, 3000}, {1000, false, 3000, 1000}, {0, false, 0, std::nullopt}, {0, true, 3000, std::nullopt}};
  for (const auto& c : server) {
    ServerConfig cfg;
    cfg.SendBPS = c.up;
    cfg.IgnoreClientBandwidth = c.ignore;
    EXPECT_EQ(ServerBrutalRate(cfg, c.clientRx), c.rate) << c.up << " " << c.clientRx;
  }
}

// The tunnel's stand-in: echoes streams and datagrams, noting what came.
class EchoHandler final : public net::FlowHandler {
 public:
  std::mutex mu;
  std::vector<std::string> destinations, users;
  std::atomic<int> sessions{0};

  Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md) override {
    Note(ctx, md);
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      auto w = co_await conn->Write(net::ConstBytes(buf.data(), *n));
      if (!w) break;
    }
    conn->Close();
    co_return Result<void>();
  }
  Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc, net::ProtocolMetadata md) override {
    Note(ctx, md);
    ++sessions;
    std::vector<uint8_t> buf(70000);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      auto w = co_await pc->WriteTo(net::ConstBytes(buf.data(), d->size), d->from);
      if (!w) break;
    }
    co_return Result<void>();
  }
  void NewError(async::Context, const Error&) override {}

 private:
  void Note(const async::Context& ctx, const net::ProtocolMetadata& md) {
    std::lock_guard lk(mu);
    destinations.push_back(md.Destination.ToString());
    const auto* u = ctx.Value(net::kAuthUserKey);
    users.push_back(u ? *u : "");
  }
};

net::PacketConnPtr Carrier(net::PacketConnPtr pc, const std::string& salamander) {
  if (salamander.empty()) return pc;
  return std::make_shared<hysteria::ObfsUDPConn>(pc, std::make_shared<SalamanderObfuscator>(salamander));
}

// Masquerade: one page for every request.
Task<void> Site(std::shared_ptr<h3::ServerRequest> r) {
  auto w = r->WriteResponse(h3::Response{200, {{"content-type", "text/plain"}}});
  co_await std::move(w);
  const std::string body = "the site " + r->Req().path;
  auto b = r->WriteBody(net::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  co_await std::move(b);
  auto f = r->Finish();
  co_await std::move(f);
}

class Hysteria2Pair : public ::testing::TestWithParam<std::string> {
 protected:
  void Start(bool masquerade = false) {
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(pc);
    ServerConfig cfg;
    cfg.TLS = quic::testutil::TestServerTls();
    cfg.TLS.alpn = {"h3"};
    cfg.Authenticate = [](std::string_view pw) -> std::optional<std::string> {
      if (pw == "right") return "alice";
      return std::nullopt;
    };
    if (masquerade) cfg.Masquerade = Site;
    cfg.Handler = handler_;
    cfg.Random = Seeded(7);
    auto bbr = bbrCalls_;
    cfg.SetBBR = [bbr](quicio::Connection&) { ++*bbr; };
    auto s = hysteria2::Server::New(std::move(cfg), Carrier(*pc, GetParam()));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), server_->Serve());
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  static Task<Result<QuicConnPtr>> DialServer(netip::AddrPort to, std::string salamander) {
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    auto tls = quic::testutil::TestClientTls();
    tls.alpn = std::vector<std::string>{"h3"};
    quic::ConnectionConfig qc;
    qc.enable_datagrams = true;
    auto d = quicio::Dial(Carrier(*pc, salamander), to, tls, qc);
    co_return co_await std::move(d);
  }

  static Task<Result<QuicConnPtr>> DialHopping(std::string server, std::string ports, std::string obfs,
                                               std::shared_ptr<std::shared_ptr<hysteria::HopPacketConn>> out) {
    hysteria::ObfuscatorPtr o;
    if (!obfs.empty()) o = std::make_shared<SalamanderObfuscator>(obfs);
    auto sockets = std::make_shared<hysteriatest::LoopbackDialer>(zarvo::testing::TestRuntime().ExecutorAt(0));
    auto make = hysteria::HopPacketConn::New(server, ports, {}, o, std::move(sockets), Seeded(11));
    auto hop = co_await std::move(make);
    if (!hop) co_return Fail(hop.error());
    *out = *hop;
    auto tls = quic::testutil::TestClientTls();
    tls.alpn = std::vector<std::string>{"h3"};
    quic::ConnectionConfig qc;
    qc.enable_datagrams = true;
    auto to = *netip::ParseAddrPort(server);
    auto d = quicio::Dial(*hop, to, tls, qc);
    co_return co_await std::move(d);
  }

  std::shared_ptr<Client> NewClient(std::string password, uint64_t up = 0) {
    ClientConfig c;
    const auto to = server_->Addr();
    const std::string obfs = GetParam();
    c.Dial = [to, obfs](async::Context) { return DialServer(to, obfs); };
    c.Password = std::move(password);
    c.SendBPS = up;
    c.RecvBPS = 2'000'000;
    c.Random = Seeded(3);
    return std::make_shared<Client>(std::move(c));
  }

  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::shared_ptr<std::atomic<int>> bbrCalls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<hysteria2::Server> server_;
};

Task<void> EchoStream(std::shared_ptr<Client> c, std::string addr, size_t size) {
  auto ctx = async::Context::Background();
  auto conn = co_await c->DialTCP(ctx, addr);
  CO_ASSERT_OK(conn);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 13 + 1);
  auto w = co_await (*conn)->Write(out);
  CO_ASSERT_OK(w);
  std::vector<uint8_t> in(size);
  auto r = co_await net::ReadFull(*conn, in);
  CO_ASSERT_OK(r);
  EXPECT_EQ(in, out);
  (*conn)->Close();
}

TEST_P(Hysteria2Pair, TcpAndFragmentingUdpReachTheHandlerWithTheUser) {
  Start();
  auto c = NewClient("right");
  Await(EchoStream(c, "example.com:80", 300000));
  Await(EchoStream(c, "[2001:db8::1]:443", 10));
  // The client named its receive rate: the server sends under Brutal.
  EXPECT_EQ(bbrCalls_->load(), 0);
  EXPECT_TRUE(c->ServerInfo().UDPEnabled);
  Await([](std::shared_ptr<Client> c) -> Task<void> {
    auto ctx = async::Context::Background();
    auto pc = co_await c->ListenUDP(ctx);
    CO_ASSERT_OK(pc);
    for (size_t size : {size_t(20), size_t(4000), size_t(20000)}) {
      std::vector<uint8_t> out(size);
      for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 5 + size);
      auto dest = netip::Destination::Name("dns.test", 53);
      auto w = co_await (*pc)->WriteTo(out, dest);
      CO_ASSERT_OK(w);
      std::vector<uint8_t> in(70000);
      auto d = co_await (*pc)->ReadFrom(in);
      CO_ASSERT_OK(d);
      EXPECT_EQ(d->size, size);
      EXPECT_EQ(d->from.ToString(), "dns.test:53");
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    }
    (*pc)->Close();
  }(c));
  std::lock_guard lk(handler_->mu);
  EXPECT_EQ(handler_->destinations,
            (std::vector<std::string>{"example.com:80", "[2001:db8::1]:443", ":0"}));
  EXPECT_EQ(handler_->users, (std::vector<std::string>{"alice", "alice", "alice"}));
  c->Close("done");
}

TEST_P(Hysteria2Pair, WrongPasswordGetsTheSiteAsAnyWebRequestDoes) {
  for (bool masquerade : {false, true}) {
    if (server_) server_->Close();
    Start(masquerade);
    auto c = NewClient("wrong");
    Await([](std::shared_ptr<Client> c, std::string want) -> Task<void> {
      auto ctx = async::Context::Background();
      std::string addr = "example.com:80";
      auto conn = co_await c->DialTCP(ctx, addr);
      CO_ASSERT_TRUE(!conn);
      EXPECT_EQ(conn.error().Text(), want);
    }(c, masquerade ? "authentication failed, status code: 200" : "authentication failed, status code: 404"));
    // A plain HTTP/3 client: the same status for the same path.
    Await([](netip::AddrPort to, std::string obfs, int status, std::string body) -> Task<void> {
      auto qc = co_await Hysteria2Pair::DialServer(to, obfs);
      CO_ASSERT_OK(qc);
      auto h = co_await h3::ClientConn::New(*qc);
      CO_ASSERT_OK(h);
      h3::Request req{"POST", "https", "hysteria", "/auth", {{"hysteria-auth", "wrong"}}};
      auto s = co_await (*h)->OpenRequest(req);
      CO_ASSERT_OK(s);
      auto fin = co_await (*s)->Finish();
      CO_ASSERT_OK(fin);
      auto resp = co_await (*s)->ReadResponse();
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->status, status);
      auto all = co_await (*s)->ReadAll();
      CO_ASSERT_OK(all);
      EXPECT_EQ(std::string(all->begin(), all->end()), body);
      (*qc)->CloseWithError(0, "");
    }(server_->Addr(), GetParam(), masquerade ? 200 : 404, masquerade ? "the site /auth" : ""));
    std::lock_guard lk(handler_->mu);
    EXPECT_TRUE(handler_->destinations.empty());
  }
}

TEST_P(Hysteria2Pair, StreamsBeforeAuthenticationAndBadAddressesCloseOnlyTheirStream) {
  Start();
  auto c = NewClient("right");
  Await(EchoStream(c, "example.com:80", 100));
  Await([](std::shared_ptr<Client> c, netip::AddrPort to, std::string obfs) -> Task<void> {
    // An authenticated connection: a bad address ends that stream only.
    auto qc = c->Connection();
    CO_ASSERT_TRUE(qc != nullptr);
    for (const char* bad : {"no-port", "host:99999"}) {
      auto open = async::On(qc->GetExecutor(), [](QuicConnPtr qc) -> Task<Result<std::shared_ptr<quicio::Stream>>> {
        co_return qc->OpenStream(true);
      }(qc));
      auto s = co_await std::move(open);
      CO_ASSERT_OK(s);
      auto req = EncodeTCPRequest(bad, "");
      auto w = co_await (*s)->Write(req);
      CO_ASSERT_OK(w);
      uint8_t b[16];
      auto r = co_await (*s)->Read(b);
      EXPECT_FALSE(r) << bad;
    }
    // A connection that never authenticated gets no stream.
    auto raw = co_await Hysteria2Pair::DialServer(to, obfs);
    CO_ASSERT_OK(raw);
    auto h = co_await h3::ClientConn::New(*raw, h3::Config{.raw_datagrams = true});
    CO_ASSERT_OK(h);
    auto open = async::On((*raw)->GetExecutor(), [](QuicConnPtr qc) -> Task<Result<std::shared_ptr<quicio::Stream>>> {
      co_return qc->OpenStream(true);
    }(*raw));
    auto s = co_await std::move(open);
    CO_ASSERT_OK(s);
    auto req = EncodeTCPRequest("example.com:80", "");
    auto w = co_await (*s)->Write(req);
    CO_ASSERT_OK(w);
    uint8_t b[16];
    auto r = co_await (*s)->Read(b);
    EXPECT_FALSE(r);
    (*raw)->CloseWithError(0, "");
  }(c, server_->Addr(), GetParam()));
  // The first connection still carries flows.
  Await(EchoStream(c, "example.com:81", 100));
  std::lock_guard lk(handler_->mu);
  EXPECT_EQ(handler_->destinations, (std::vector<std::string>{"example.com:80", "example.com:81"}));
}

TEST_P(Hysteria2Pair, AFreshConnectionAfterTheOldOneEnded) {
  Start();
  auto c = NewClient("right");
  Await(EchoStream(c, "example.com:80", 100));
  auto first = c->Connection();
  ASSERT_TRUE(first);
  Await([](QuicConnPtr q) -> Task<void> {
    auto close = async::On(q->GetExecutor(), [](QuicConnPtr q) -> Task<void> {
      q->CloseWithError(0, "gone");
      co_return;
    }(q));
    co_await std::move(close);
    auto closed = q->WaitClosed();
    (void)co_await std::move(closed);
  }(first));
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return c->Connection() == nullptr; }));
  Await(EchoStream(c, "example.com:80", 100));
  EXPECT_NE(c->Connection(), first);
}

TEST_P(Hysteria2Pair, BbrHookWhereTheRateIsUnknown) {
  Start();
  ClientConfig cc;
  const auto to = server_->Addr();
  const std::string obfs = GetParam();
  cc.Dial = [to, obfs](async::Context) { return DialServer(to, obfs); };
  cc.Password = "right";
  auto clientBBR = std::make_shared<std::atomic<int>>(0);
  cc.SetBBR = [clientBBR](quicio::Connection&) { ++*clientBBR; };
  auto c = std::make_shared<Client>(std::move(cc));
  Await(EchoStream(c, "example.com:80", 10));
  EXPECT_EQ(bbrCalls_->load(), 1);  // client's receive rate 0
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return clientBBR->load() == 1; }));
}

TEST_P(Hysteria2Pair, PortHoppingKeepsTheConnection) {
  std::vector<std::shared_ptr<net::UdpConn>> socks;
  std::string ports;
  for (int i = 0; i < 3; ++i) {
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(pc);
    socks.push_back(*pc);
    ports += (ports.empty() ? "" : ",") + std::to_string((*pc)->LocalAddr().port());
  }
  auto fan = std::make_shared<hysteriatest::MergedSockets>(socks);
  fan->Start();
  ServerConfig cfg;
  cfg.TLS = quic::testutil::TestServerTls();
  cfg.TLS.alpn = {"h3"};
  cfg.Authenticate = [](std::string_view) -> std::optional<std::string> { return "alice"; };
  cfg.Handler = handler_;
  auto s = hysteria2::Server::New(std::move(cfg), Carrier(fan, GetParam()));
  ASSERT_TRUE(s) << s.error().Text();
  server_ = *s;
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), server_->Serve());

  auto hop = std::make_shared<std::shared_ptr<hysteria::HopPacketConn>>();
  ClientConfig cc;
  const std::string server = fan->LocalAddr().ToString(), obfs = GetParam();
  cc.Dial = [=](async::Context) { return DialHopping(server, ports, obfs, hop); };
  cc.Password = "any";
  auto c = std::make_shared<Client>(std::move(cc));
  Await(EchoStream(c, "example.com:80", 1000));
  auto first = c->Connection();
  ASSERT_TRUE(*hop);
  std::set<netip::AddrPort> targets = {(*hop)->CurrentTarget()};
  for (int i = 0; i < 8; ++i) {
    Await((*hop)->Hop());
    targets.insert((*hop)->CurrentTarget());
    Await(EchoStream(c, "example.com:80", 1000));
  }
  EXPECT_EQ(c->Connection(), first);  // the same QUIC connection throughout
  EXPECT_EQ(targets.size(), 3u);  // seeded: every port carried the connection
  c->Close("done");
}

// RFC 5769's IPv4 sample response (integrity and fingerprint not checked
// here): XOR-MAPPED-ADDRESS 192.0.2.1:32853 after a SOFTWARE attribute.
std::vector<uint8_t> SampleResponse() {
  std::vector<uint8_t> b = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc,
                            0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 't',  'e',
                            's',  't',  ' ',  'v',  'e',  'c',  't',  'o',  'r',  ' ',  0x00, 0x20, 0x00,
                            0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14};
  b.resize(b.size() + 20, 0x5a);
  const std::vector<uint8_t> fp = {0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
  b.insert(b.end(), fp.begin(), fp.end());
  return b;
}

TEST(Hysteria2Realm, StunBindingMessages) {
  const STUNTransactionID id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const auto req = STUNBindingRequest(id);
  ASSERT_EQ(req.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 8),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_TRUE(IsSTUN(req));
  EXPECT_FALSE(ParseSTUNBinding(req)) << "a request is no answer";

  const auto sample = SampleResponse();
  auto got = ParseSTUNBinding(sample);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, id);
  ASSERT_TRUE(got->mapped);
  EXPECT_EQ(got->mapped->ToString(), "192.0.2.1:32853");

  // IPv6, XOR-ed with the cookie and the transaction ID.
  std::vector<uint8_t> v6 = {0x01, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42};
  v6.insert(v6.end(), id.begin(), id.end());
  const std::vector<uint8_t> head = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x01 ^ 0x21, 0xbb ^ 0x12};
  v6.insert(v6.end(), head.begin(), head.end());
  const auto ip = netip::ParseAddr("2001:db8::42")->As16();
  for (size_t i = 0; i < 16; ++i) v6.push_back(uint8_t(ip[i] ^ v6[4 + i]));
  got = ParseSTUNBinding(v6);
  ASSERT_TRUE(got && got->mapped);
  EXPECT_EQ(got->mapped->ToString(), "[2001:db8::42]:443");

  // Cut short, a length out of step, an address of the wrong size, QUIC.
  auto cut = sample;
  cut.resize(cut.size() - 4);
  auto badLen = sample;
  badLen[3] = 0x40;
  auto shortAddr = v6;
  shortAddr[23] = 0x08;  // an IPv6 family in eight bytes
  const std::vector<uint8_t> quic = {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3, 4,
                                     5,    6,    7,    8,    0,    0,    0, 0, 0, 0};
  for (const auto& b : {cut, badLen, shortAddr, quic}) EXPECT_FALSE(ParseSTUNBinding(b));
  EXPECT_FALSE(IsSTUN(quic));
}

TEST(Hysteria2Realm, StunAgainstCoturnSeesTheSocketsAddress) {
  ZARVO_REQUIRE_PROGRAM("turnserver");
  zarvo::testing::TempDir dir;
  uint16_t port = 0;
  auto peer = zarvo::testing::StartStunServer(dir.path(), &port);
  ASSERT_TRUE(peer) << "turnserver did not start";
  Await([](uint16_t port) -> Task<void> {
    auto pc =
        net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(pc);
    const STUNTransactionID id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto req = STUNBindingRequest(id);
    const netip::Destination to = netip::AddrPort(netip::Addr::V4Loopback(), port);
    std::vector<uint8_t> buf(2048);
    std::optional<STUNBinding> got;
    // UDP on loopback: an answer lost to a full buffer is asked again.
    for (int i = 0; i < 5 && !got; ++i) {
      auto w = co_await (*pc)->WriteTo(req, to);
      CO_ASSERT_OK(w);
      auto read = (*pc)->ReadFrom(buf);
      auto r = co_await async::Timeout(std::chrono::seconds(2), std::move(read));
      if (r) got = ParseSTUNBinding(net::ConstBytes(buf.data(), r->size));
    }
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, id);
    CO_ASSERT_TRUE(got->mapped.has_value());
    EXPECT_EQ(*got->mapped, (*pc)->LocalAddr());
    (*pc)->Close();
  }(port));
}

TEST(Hysteria2Realm, PunchDatagramNeedsTheAttemptsKey) {
  const std::vector<uint8_t> nonce(16, 7), obfs(32, 9), salt(16, 3);
  const auto p = PunchPacket(nonce, obfs, salt);
  ASSERT_EQ(p.size(), kPunchSize);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 16), salt);
  EXPECT_TRUE(IsPunchPacket(p, nonce, obfs));
  std::vector<uint8_t> otherObfs = obfs, otherNonce = nonce;
  otherObfs[0] ^= 1;
  otherNonce[15] ^= 1;
  auto flipped = p;
  flipped[20] ^= 1;
  EXPECT_FALSE(IsPunchPacket(p, nonce, otherObfs));
  EXPECT_FALSE(IsPunchPacket(p, otherNonce, obfs));
  EXPECT_FALSE(IsPunchPacket(flipped, nonce, obfs));
  EXPECT_FALSE(IsPunchPacket(net::ConstBytes(p.data(), 31), nonce, obfs));
  EXPECT_EQ(HexEncode(nonce), "07070707070707070707070707070707");
  EXPECT_EQ(HexDecode("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

INSTANTIATE_TEST_SUITE_P(Carriers, Hysteria2Pair, ::testing::Values(std::string(), std::string("salamander pw")),
                         [](const auto& info) { return info.param.empty() ? "Plain" : "Salamander"; });

}  // namespace
}  // namespace zarvo::hysteria2
