// ShadowQUIC's records byte for byte: requests, UDP control records, the
// two payload framings, the extension answers and the Brutal frames (the
// refused lengths and versions), the address conversions, and the QUIC
// version names. UDP associations over a QUIC connection on loopback in
// both modes: the send-ID space, payloads both ways with their addresses,
// payloads and streams that come before their announcement (and the
// bounds on what the peer can make us hold), close.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "engine/common/net/udp.h"
#include "engine/transport/shadowquic/jls.h"
#include "engine/transport/shadowquic/shadowquic.h"
#include "engine/transport/shadowquic/tests/udp_pair.h"
#include "engine/transport/shadowquic/udp.h"
#include "engine/transport/shadowquic/wire.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::shadowquic {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace boost::asio::experimental::awaitable_operators;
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

TEST(ShadowQuicUDP, SendIDs) {
  SendIDs ids;
  for (uint16_t want : {0, 1, 2, 3}) EXPECT_EQ(ids.Alloc().value_or(9999), want);
  for (int i = 4; i < 65536; ++i) ASSERT_TRUE(ids.Alloc());
  auto full = ids.Alloc();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "shadowquic: too many udp contexts");
  // Released IDs are found again, the search going on after the last one.
  ids.Release({70, 5});
  EXPECT_EQ(ids.Alloc().value_or(9999), 5);
  EXPECT_EQ(ids.Alloc().value_or(9999), 70);
  EXPECT_FALSE(ids.Alloc());
}

std::string Text(net::ConstBytes b) { return std::string(b.begin(), b.end()); }
net::ConstBytes View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

net::Task<void> BothWays(Association::Mode mode) {
  auto connect = Connect(mode);
  auto p = co_await std::move(connect);
  CO_ASSERT_OK(p);
  const netip::Destination to[] = {netip::Destination(netip::AddrPort(netip::Addr::V4({192, 0, 2, 1}), 53)),
                                   netip::Destination(netip::AddrPort(*netip::ParseAddr("2001:db8::1"), 53)),
                                   netip::Destination::Name("example.com", 53)};
  // Each destination twice: announced once, then by its ID alone.
  for (int round = 0; round < 2; ++round) {
    for (const auto& d : to) {
      const std::string q = "q " + d.ToString() + " " + std::to_string(round);
      auto w = p->c->WriteTo(View(q), d);
      CO_ASSERT_OK(co_await std::move(w));
      std::vector<uint8_t> b(256);
      auto r = p->s->ReadFrom(b);
      auto got = co_await std::move(r);
      CO_ASSERT_OK(got);
      EXPECT_EQ(Text(net::ConstBytes(b.data(), got->size)), q);
      EXPECT_EQ(got->from, d);
      // The answer names its source.
      const std::string a = "a " + q;
      auto back = p->s->WriteTo(View(a), d);
      CO_ASSERT_OK(co_await std::move(back));
      auto cr = p->c->ReadFrom(b);
      auto answer = co_await std::move(cr);
      CO_ASSERT_OK(answer);
      EXPECT_EQ(Text(net::ConstBytes(b.data(), answer->size)), a);
      EXPECT_EQ(answer->from, d);
    }
  }
  auto big = p->c->WriteTo(Bytes(kMaxStreamPayload + 1), to[0]);
  auto tooBig = co_await std::move(big);
  CO_ASSERT_FALSE(tooBig.has_value());
  EXPECT_TRUE(Is(tooBig.error(), ErrPacketTooLarge()));

  // The client's close ends the server's association through the control
  // stream.
  p->c->Close();
  std::vector<uint8_t> b(16);
  auto after = p->s->ReadFrom(b);
  auto end = co_await std::move(after);
  CO_ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), errs::Closed())) << end.error().Text();
  const std::string x = "x";
  auto late = p->c->WriteTo(View(x), to[0]);
  EXPECT_FALSE((co_await std::move(late)).has_value());
  p->client->CloseWithError(0, "done");
  p->ep->Close();
}

TEST(ShadowQuicUDP, DatagramModeBothWays) { Await(BothWays(Association::Mode::kDatagram)); }
TEST(ShadowQuicUDP, StreamModeBothWays) { Await(BothWays(Association::Mode::kStream)); }

net::Task<void> EarlyPayloads() {
  auto connect = Connect(Association::Mode::kDatagram);
  auto p = co_await std::move(connect);
  CO_ASSERT_OK(p);
  const socks5::Addr from = V4(198, 51, 100, 7, 5353);
  // 33 payloads for an ID not announced yet: the first 32 wait, in order.
  for (int i = 0; i < 33; ++i) {
    const std::string payload = "early " + std::to_string(i);
    p->server->FeedDatagram(77, View(payload));
  }
  // A raw unidirectional stream for an ID announced later waits too.
  auto open = p->client->Quic()->OpenStreamSync(false);
  auto uni = co_await std::move(open);
  CO_ASSERT_OK(uni);
  const Bytes head{0x00, 0x4D, 0x00, 0x04, 'u', 'n', 'i', '!'};  // ID 77, one record
  auto w = (*uni)->Write(head);
  CO_ASSERT_OK(co_await std::move(w));
  p->server->StoreRecv(77, p->s, from);
  std::vector<uint8_t> b(64);
  std::vector<std::string> got;
  for (int i = 0; i < 33; ++i) {
    auto r = p->s->ReadFrom(b);
    auto d = co_await std::move(r);
    CO_ASSERT_OK(d);
    EXPECT_EQ(d->from, AddrToNetAddr(from));
    got.push_back(Text(net::ConstBytes(b.data(), d->size)));
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "early " + std::to_string(i));
  EXPECT_EQ(got[32], "uni!");
  EXPECT_EQ(p->server->PendingBytes(), 0u);

  // Made-up IDs cannot make the connection hold without bound.
  const Bytes chunk(1200, 0xAA);
  for (uint16_t id = 1000; id < 3000; ++id) p->server->FeedDatagram(id, chunk);
  EXPECT_LE(p->server->PendingBytes(), kMaxPendingBytes);
  EXPECT_LE(p->server->UnannouncedIDs(), kMaxUnannouncedIDs);
  p->client->CloseWithError(0, "done");
  p->ep->Close();
}

TEST(ShadowQuicUDP, PayloadsBeforeTheirAnnouncement) { Await(EarlyPayloads()); }

TEST(ShadowQuicBrutal, Choices) {
  const uint64_t M = 1'000'000;
  // The client: its bound when the server sent 0, else the smaller; BBR
  // when the server uses it or the rate is 0.
  EXPECT_EQ(ClientBrutalRate(10 * M, 5 * M, false), 5 * M);
  EXPECT_EQ(ClientBrutalRate(10 * M, 0, false), 10 * M);
  EXPECT_EQ(ClientBrutalRate(10 * M, 5 * M, true), std::nullopt);
  EXPECT_EQ(ClientBrutalRate(0, 5 * M, false), std::nullopt);
  // The server, in the design's order.
  const struct {
    uint64_t receive, send;
    bool ignore;
    uint64_t client;
    std::optional<std::optional<uint64_t>> want;  // nothing: no answer; inner nothing: BBR
  } cases[] = {
      {0, 4 * M, false, 8 * M, std::optional<uint64_t>(4 * M)},
      {20 * M, 0, true, 8 * M, std::optional<uint64_t>(8 * M)},
      {20 * M, 4 * M, true, 8 * M, std::optional<uint64_t>(4 * M)},
      {20 * M, 0, true, 0, std::nullopt},
      {0, 0, true, 8 * M, std::optional<uint64_t>()},
      {0, 0, false, 0, std::optional<uint64_t>()},
  };
  for (const auto& c : cases) {
    auto got = ServerBrutalChoice(c.receive, c.send, c.ignore, c.client);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "shadowquic: brutal negotiation failed");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rate, *c.want) << c.receive << " " << c.client;
  }
}

// A server on loopback echoing TCP flows and UDP packets, noting targets
// and packet sources.
struct Served {
  std::mutex mu;
  std::vector<std::string> targets, sources;
};

net::Task<void> EchoStream(net::ConnPtr c) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto read = c->Read(b);
    auto n = co_await std::move(read);
    if (!n) break;
    auto write = c->Write(net::ConstBytes(b.data(), *n));
    if (!co_await std::move(write)) break;
  }
  c->Close();
}

net::Task<void> EchoPacket(constant::UDPPacketPtr p, netip::AddrPort to) {
  std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
  auto back = p->WriteBack(data, to);
  (void)co_await std::move(back);
}

std::shared_ptr<Server> StartServer(std::shared_ptr<Served> seen, uint64_t receiveBPS, bool ignore) {
  static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  ServerOption o;
  o.Endpoint.tls.certificates = {cert};
  o.Endpoint.tls.alpn = {"sq"};
  o.Endpoint.connection.enable_datagrams = true;
  o.ReceiveBPS = receiveBPS;
  o.IgnoreClientBandwidth = ignore;
  o.UserOf = [](quicio::Connection&) { return std::string("alice"); };
  o.HandleTcpFn = [seen](net::ConnPtr c, socks5::Addr target, std::string user) -> Result<void> {
    {
      std::lock_guard lk(seen->mu);
      seen->targets.push_back(user + " " + target.String());
    }
    async::Spawn(c->GetExecutor(), EchoStream(c));
    return {};
  };
  o.HandleUdpFn = [seen](socks5::Addr target, constant::UDPPacketPtr p, std::string user) -> Result<void> {
    {
      std::lock_guard lk(seen->mu);
      seen->targets.push_back(user + " " + target.String());
      seen->sources.push_back(p->LocalAddr().String());
    }
    if (auto ap = target.UDPAddr()) async::Spawn(Ex(), EchoPacket(p, *ap));
    return {};
  };
  auto pc = net::UdpConn::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
  if (!pc) return nullptr;
  auto s = Server::NewServer(std::move(o), *pc);
  async::Spawn(Ex(), [](std::shared_ptr<Server> s) -> net::Task<void> {
    auto serve = s->Serve();
    (void)co_await std::move(serve);
  }(s));
  return s;
}

ClientOption DialTo(netip::AddrPort at, std::shared_ptr<std::atomic<int>> dials) {
  ClientOption o;
  o.Dial = [at, dials](async::Context) {
    ++*dials;
    return DialClient(at);
  };
  return o;
}

constant::MetadataPtr To(std::string host, netip::Addr ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// Raw bytes on a new stream of the client's connection, and all that comes
// back before the server closes it.
net::Task<Bytes> RawExchange(std::shared_ptr<Client> c, Bytes out) {
  auto open = c->Current()->Quic()->OpenStreamSync(true);
  auto s = co_await std::move(open);
  if (!s) co_return Bytes{0xEE};
  auto w = (*s)->Write(out);
  (void)co_await std::move(w);
  Bytes in;
  std::vector<uint8_t> b(64);
  for (;;) {
    auto r = (*s)->Read(b);
    auto n = co_await std::move(r);
    if (!n || *n == 0) break;
    in.insert(in.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return in;
}

net::Task<void> ClientAndServer() {
  auto seen = std::make_shared<Served>();
  auto server = StartServer(seen, 20'000'000, true);
  CO_ASSERT_TRUE(server != nullptr);
  auto dials = std::make_shared<std::atomic<int>>(0);
  ClientOption o = DialTo(server->Addr(), dials);
  auto client = std::make_shared<Client>(o);

  // Two first uses at once share one dial.
  auto first = client->DialContext(async::Context::Background(), To("example.com", {}, 443));
  auto second = client->DialContext(async::Context::Background(), To("", netip::Addr::V4({192, 0, 2, 8}), 80));
  auto [c1, b] = co_await (std::move(first) && std::move(second));
  CO_ASSERT_OK(c1);
  CO_ASSERT_OK(b);
  EXPECT_EQ(dials->load(), 1);
  const std::vector<net::ConnPtr> both{*c1, *b};
  for (const auto& c : both) {
    const std::string ping = "ping";
    auto w = c->Write(View(ping));
    CO_ASSERT_OK(co_await std::move(w));
    std::vector<uint8_t> back(ping.size());
    auto rf = net::ReadFull(c, back);
    CO_ASSERT_OK(co_await std::move(rf));
    EXPECT_EQ(Text(back), ping);
    c->Close();
  }

  // UDP in both modes, each association with a source of its own.
  const std::vector<bool> modes{false, true};
  for (bool overStream : modes) {
    ClientOption uo = o;
    uo.UDPOverStream = overStream;
    auto uc = std::make_shared<Client>(uo);
    auto listen = uc->ListenPacket(async::Context::Background(), To("", {}, 0));
    auto pc = co_await std::move(listen);
    CO_ASSERT_OK(pc);
    const netip::Destination dns(netip::AddrPort(netip::Addr::V4({127, 0, 0, 9}), 53));
    const std::string query = "query";
    auto w = (*pc)->WriteTo(View(query), dns);
    CO_ASSERT_OK(co_await std::move(w));
    std::vector<uint8_t> buf(64);
    auto r = (*pc)->ReadFrom(buf);
    auto d = co_await std::move(r);
    CO_ASSERT_OK(d);
    EXPECT_EQ(Text(net::ConstBytes(buf.data(), d->size)), "query");
    EXPECT_EQ(d->from, dns);
    (*pc)->Close();
    EXPECT_TRUE(uc->Close());
  }

  // The extension channel on the client's connection.
  const Bytes statsWrongSub{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 5}, statsAsk{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  const Bytes unknownCmd{0x02, 0x01, 1, 2, 3, 4, 0, 80}, addrType5{0x01, 0x05, 1, 2, 3, 4, 0, 80};
  auto refused = RawExchange(client, statsWrongSub);
  const Bytes refusal{0x01, 0x00}, statsHead{0x00, 0, 0, 0, 0x1A};
  EXPECT_EQ(co_await std::move(refused), refusal);
  auto stats = RawExchange(client, statsAsk);
  const Bytes st = co_await std::move(stats);
  CO_ASSERT_EQ(st.size(), kConnStatsResultLen);
  EXPECT_EQ(Bytes(st.begin(), st.begin() + 5), statsHead);
  auto brutal = RawExchange(client, BrutalNegotiationRequest(8'000'000));
  EXPECT_EQ(co_await std::move(brutal), BrutalNegotiationResponse(20'000'000, 0));
  auto silent = RawExchange(client, BrutalNegotiationRequest(0));
  EXPECT_EQ(co_await std::move(silent), Bytes{});
  // Unknown commands and unreadable targets: closed without an answer.
  auto unknown = RawExchange(client, unknownCmd);
  EXPECT_EQ(co_await std::move(unknown), Bytes{});
  auto badAddr = RawExchange(client, addrType5);
  EXPECT_EQ(co_await std::move(badAddr), Bytes{});

  {
    std::lock_guard lk(seen->mu);
    const std::vector<std::string> want = {"alice example.com:443", "alice 192.0.2.8:80", "alice 127.0.0.9:53",
                                           "alice 127.0.0.9:53"};
    EXPECT_EQ(seen->targets, want);
    CO_ASSERT_EQ(seen->sources.size(), 2u);
    EXPECT_NE(seen->sources[0], seen->sources[1]);
    for (const auto& src : seen->sources) EXPECT_TRUE(src.starts_with("shadowquic-0x")) << src;
  }

  // The connection ends: the next flow dials again; after Close none does.
  const int before = dials->load();
  client->Current()->CloseWithError(0, "gone");
  auto again = client->DialContext(async::Context::Background(), To("example.com", {}, 443));
  auto c3 = co_await std::move(again);
  CO_ASSERT_OK(c3);
  EXPECT_EQ(dials->load(), before + 1);
  (*c3)->Close();
  EXPECT_TRUE(client->Close());
  auto late = client->DialContext(async::Context::Background(), To("example.com", {}, 443));
  auto c4 = co_await std::move(late);
  CO_ASSERT_FALSE(c4.has_value());
  EXPECT_TRUE(Is(c4.error(), errs::Closed()));
  // A name of 256 bytes has no form: refused before any stream.
  auto fresh = std::make_shared<Client>(o);
  auto longName = fresh->DialContext(async::Context::Background(), To(std::string(256, 'n'), {}, 443));
  auto c5 = co_await std::move(longName);
  CO_ASSERT_FALSE(c5.has_value());
  EXPECT_TRUE(Is(c5.error(), ErrInvalidAddress()));
  EXPECT_TRUE(fresh->Close());
  server->Close();
}

TEST(ShadowQuicClientServer, FlowsAssociationsAndExtensions) { Await(ClientAndServer()); }

// A JLS server on loopback whose refused attempts go to a hand-off that
// counts their datagrams.
struct JLSPeer {
  std::shared_ptr<Server> server;
  std::shared_ptr<JLSServer> jls;
  std::shared_ptr<std::atomic<int>> handedOff = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Served> seen = std::make_shared<Served>();
};

JLSPeer StartJLS() {
  JLSPeer p;
  ServerOption o;
  o.Endpoint.tls.certificates = {tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert()};
  o.Endpoint.tls.alpn = {"h3"};
  o.Endpoint.connection.enable_datagrams = true;
  p.jls = std::make_shared<JLSServer>(std::vector<jls::User>{{"alice", "pw"}, {"bob", "pw2"}});
  p.jls->Install(o.Endpoint.tls);
  o.UserOf = [j = p.jls](quicio::Connection& c) { return j->UserOf(c); };
  o.HandOff = [n = p.handedOff](std::vector<uint8_t>, netip::AddrPort, const quicio::HandOffSend&) { ++*n; };
  auto seen = p.seen;
  o.HandleTcpFn = [seen](net::ConnPtr c, socks5::Addr target, std::string user) -> Result<void> {
    {
      std::lock_guard lk(seen->mu);
      seen->targets.push_back(user + " " + target.String());
    }
    async::Spawn(c->GetExecutor(), EchoStream(c));
    return {};
  };
  auto pc = net::UdpConn::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
  if (!pc) return p;
  p.server = Server::NewServer(std::move(o), *pc);
  async::Spawn(Ex(), [](std::shared_ptr<Server> s) -> net::Task<void> {
    auto serve = s->Serve();
    (void)co_await std::move(serve);
  }(p.server));
  return p;
}

net::Task<Result<QuicConnPtr>> DialJLS(netip::AddrPort at, jls::User user, std::string alpn = "h3") {
  auto pc = net::UdpConn::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = "www.example.com";
  tls.alpn = std::vector<std::string>{alpn};
  UseJLSClient(tls, user);
  quic::ConnectionConfig q;
  q.enable_datagrams = true;
  q.handshake_timeout = 300 * quic::kMillisecond;  // a refused client hears nothing
  auto d = quicio::Dial(*pc, at, tls, q);
  auto c = co_await std::move(d);
  if (!c) co_return Fail(c.error());
  if (auto ok = CheckJLSServer(**c, user); !ok) {
    (*c)->CloseWithError(0, "");
    co_return Fail(ok.error());
  }
  co_return *c;
}

net::Task<void> JLSHandshakes() {
  JLSPeer p = StartJLS();
  CO_ASSERT_TRUE(p.server != nullptr);
  const netip::AddrPort at = p.server->Addr();

  // Proven both ways: the flow carries the user.
  ClientOption o;
  o.Dial = [at](async::Context) { return DialJLS(at, {"bob", "pw2"}); };
  auto client = std::make_shared<Client>(o);
  auto dial = client->DialContext(async::Context::Background(), To("example.com", {}, 443));
  auto c = co_await std::move(dial);
  CO_ASSERT_OK(c);
  const std::string ping = "ping";
  auto w = (*c)->Write(View(ping));
  CO_ASSERT_OK(co_await std::move(w));
  std::vector<uint8_t> back(ping.size());
  auto rf = net::ReadFull(*c, back);
  CO_ASSERT_OK(co_await std::move(rf));
  EXPECT_EQ(Text(back), ping);
  {
    std::lock_guard lk(p.seen->mu);
    const std::vector<std::string> want{"bob example.com:443"};
    EXPECT_EQ(p.seen->targets, want);
  }
  EXPECT_EQ(p.handedOff->load(), 0);

  // The accepted hello seen again (a prober replaying it) is refused
  // without an alert, as is one sealed for a wrong password.
  auto state = client->Current();
  CO_ASSERT_TRUE(state != nullptr);
  (*c)->Close();
  EXPECT_TRUE(client->Close());
  auto wrong = DialJLS(at, {"alice", "wrong"});
  auto refused = co_await std::move(wrong);
  CO_ASSERT_FALSE(refused.has_value());
  EXPECT_GT(p.handedOff->load(), 0);
  p.server->Close();

  // A server that is no JLS server (an upstream) does not prove itself.
  auto plain = StartServer(std::make_shared<Served>(), 0, false);
  CO_ASSERT_TRUE(plain != nullptr);
  auto unproven = DialJLS(plain->Addr(), {"alice", "pw"}, "sq");
  auto u = co_await std::move(unproven);
  CO_ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "tls: jls authentication failed");
  plain->Close();
}

TEST(ShadowQuicJLS, ProvenBothWaysOrHandedOff) { Await(JLSHandshakes()); }

TEST(ShadowQuicJLS, ReplayedHelloRefused) {
  // A hello as a real client seals it, captured off a handshake.
  tlsengine::Config tls;
  tls.server_name = "www.example.com";
  tls.alpn = std::vector<std::string>{"h3"};
  UseJLSClient(tls, {"alice", "pw"});
  tlsengine::ClientHandshake hs(tls);
  ASSERT_TRUE(hs.Start());
  const std::vector<uint8_t>& hello = hs.RawClientHello();
  ASSERT_FALSE(hello.empty());

  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto server = std::make_shared<JLSServer>(std::vector<jls::User>{{"alice", "pw"}}, std::chrono::minutes(2),
                                            [now] { return *now; });
  tlsengine::ServerConfig cfg;
  server->Install(cfg);
  tlsengine::ClientHelloInfo info;
  info.raw = hello;
  EXPECT_TRUE(cfg.on_client_hello(info));
  auto again = cfg.on_client_hello(info);
  ASSERT_FALSE(again);
  EXPECT_EQ(tlsengine::ServerAlertFor(again.error()), 0);  // no alert: handed off
  // Out of the window the random is forgotten.
  *now += std::chrono::minutes(3);
  EXPECT_TRUE(cfg.on_client_hello(info));
  // Another user's password does not open it.
  auto other = std::make_shared<JLSServer>(std::vector<jls::User>{{"alice", "other"}});
  tlsengine::ServerConfig cfg2;
  other->Install(cfg2);
  EXPECT_FALSE(cfg2.on_client_hello(info));
}

}  // namespace
}  // namespace zarvo::shadowquic
