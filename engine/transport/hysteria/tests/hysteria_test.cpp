// The Hysteria wire records, fragmentation and the defragmenter, the
// obfuscators and carriers, the port list, and the client against the
// test server on loopback over every carrier.
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/hysteria/client.h"
#include "engine/transport/hysteria/hop.h"
#include "engine/transport/hysteria/obfs.h"
#include "engine/transport/hysteria/protocol.h"
#include "lib/quic/io/io.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"
#include "tests/support/hysteria/server.h"

namespace zarvo::hysteria {
namespace {

using async::Task;
using zarvo::testing::Await;

UdpMessage Message(std::string host, uint16_t port, size_t size) {
  UdpMessage m;
  m.SessionID = 9;
  m.Host = std::move(host);
  m.Port = port;
  m.Data.resize(size);
  for (size_t i = 0; i < size; ++i) m.Data[i] = uint8_t(i * 7);
  return m;
}

TEST(Protocol, FragmentsCarryTheLimitLessTheHeader) {
  auto frags = FragUdpMessage(Message("192.0.2.1", 53, 3000), 1200, 4242);
  ASSERT_TRUE(frags) << frags.error().Text();
  ASSERT_EQ(frags->size(), 3u);
  const size_t sizes[] = {1177, 1177, 646};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].Data.size(), sizes[i]);
    EXPECT_EQ((*frags)[i].MsgID, 4242);
    EXPECT_EQ((*frags)[i].FragID, i);
    EXPECT_EQ((*frags)[i].FragCount, 3);
    EXPECT_LE((*frags)[i].Size(), 1200u);
  }
  // Whole when it fits; an error (not a loop) when no data fits.
  EXPECT_EQ(FragUdpMessage(Message("192.0.2.1", 53, 100), 1200, 1)->size(), 1u);
  EXPECT_FALSE(FragUdpMessage(Message("192.0.2.1", 53, 3000), 14 + 9, 1));
  EXPECT_FALSE(FragUdpMessage(Message("192.0.2.1", 53, 3000), 5, 1));
}

TEST(Protocol, UdpMessageParse) {
  auto m = Message("2001:db8::1", 443, 10);
  auto b = EncodeUdpMessage(m);
  ASSERT_TRUE(b);
  auto back = ParseUdpMessage(*b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, m.Host);
  EXPECT_EQ(back->Data, m.Data);
  EXPECT_EQ(JoinAddress(back->Host, back->Port), "[2001:db8::1]:443");
  struct Row {
    const char* name;
    size_t cut;       // bytes taken off the end
    int extra;        // bytes added
    const char* err;  // nullptr: any error
  };
  for (const Row& r : {Row{"data_short", 1, 0, "invalid data length"}, Row{"data_long", 0, 1, "invalid data length"},
                       Row{"head_short", b->size() - 5, 0, nullptr}, Row{"empty", b->size(), 0, nullptr}}) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> x(b->begin(), b->end() - long(r.cut));
    x.resize(x.size() + size_t(r.extra));
    auto p = ParseUdpMessage(x);
    ASSERT_FALSE(p);
    if (r.err) {
      EXPECT_EQ(p.error().Text(), r.err);
    }
  }
}

TEST(Protocol, ServerHelloOkOnlyWhenOne) {
  for (uint8_t ok : {0, 1, 2, 255}) {
    std::vector<uint8_t> b(kServerHelloHead, 0);
    b[0] = ok;
    uint16_t n = 1;
    auto h = ParseServerHelloHead(b, &n);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->OK, ok == 1) << int(ok);
    EXPECT_EQ(n, 0);
  }
  uint16_t n = 0;
  EXPECT_FALSE(ParseServerHelloHead(std::vector<uint8_t>(18), &n));
  EXPECT_FALSE(ParseServerResponseHead(std::vector<uint8_t>(6), &n));
}

UdpMessage Frag(uint16_t msg, uint8_t id, uint8_t count, uint8_t fill) {
  UdpMessage m;
  m.SessionID = 1;
  m.MsgID = msg;
  m.FragID = id;
  m.FragCount = count;
  m.Data = {fill};
  return m;
}

TEST(Protocol, Defragger) {
  struct Row {
    const char* name;
    std::vector<UdpMessage> in;
    std::vector<uint8_t> whole;  // empty: nothing completes
  };
  const Row rows[] = {
      {"in_order", {Frag(5, 0, 3, 'a'), Frag(5, 1, 3, 'b'), Frag(5, 2, 3, 'c')}, {'a', 'b', 'c'}},
      {"reordered", {Frag(5, 2, 3, 'c'), Frag(5, 0, 3, 'a'), Frag(5, 1, 3, 'b')}, {'a', 'b', 'c'}},
      {"unfragmented", {Frag(0, 0, 1, 'x')}, {'x'}},
      {"interleaved_loses_the_earlier", {Frag(5, 0, 2, 'a'), Frag(6, 0, 2, 'c'), Frag(5, 1, 2, 'b')}, {}},
      {"id_at_count_dropped", {Frag(5, 0, 2, 'a'), Frag(5, 2, 2, 'z')}, {}},
      {"beyond_the_first_count_dropped", {Frag(5, 0, 2, 'a'), Frag(5, 3, 4, 'z')}, {}},
      {"duplicate_dropped", {Frag(5, 0, 2, 'a'), Frag(5, 0, 2, 'z'), Frag(5, 1, 2, 'b')}, {'a', 'b'}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Defragger d;
    std::optional<UdpMessage> out;
    for (const auto& m : r.in)
      if (auto w = d.Feed(m)) out = std::move(w);
    if (r.whole.empty()) {
      EXPECT_FALSE(out);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->Data, r.whole);
      EXPECT_EQ(out->FragCount, 1);
      EXPECT_EQ(out->FragID, 0);
    }
  }
}

TEST(Obfs, XPlus) {
  XPlusObfuscator x(std::vector<uint8_t>{'k', 'e', 'y'});
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  std::vector<uint8_t> a(64), b(64), out(64);
  const size_t na = x.Obfuscate(payload, a), nb = x.Obfuscate(payload, b);
  ASSERT_EQ(na, payload.size() + kXPlusSalt);
  ASSERT_EQ(nb, na);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + long(na)), std::vector<uint8_t>(b.begin(), b.begin() + long(nb)));
  for (auto* enc : {&a, &b}) {
    ASSERT_EQ(x.Deobfuscate(net::ConstBytes(enc->data(), na), out), payload.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), payload);
  }
  // A salt alone, a short output and another key.
  EXPECT_EQ(x.Deobfuscate(net::ConstBytes(a.data(), kXPlusSalt), out), 0u);
  EXPECT_EQ(x.Deobfuscate(net::ConstBytes(a.data(), na), net::Bytes(out.data(), 4)), 0u);
  XPlusObfuscator other(std::vector<uint8_t>{'k', 'e', 'x'});
  ASSERT_EQ(other.Deobfuscate(net::ConstBytes(a.data(), na), out), payload.size());
  EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + 5), payload);
  DummyObfuscator d;
  EXPECT_EQ(d.Deobfuscate(payload, net::Bytes(out.data(), 4)), 0u);
  EXPECT_EQ(d.Obfuscate(payload, net::Bytes(out.data(), 4)), 4u);
}

TEST(Obfs, ParsePorts) {
  struct Row {
    const char* in;
    std::vector<uint16_t> out;
    const char* err;
  };
  const Row rows[] = {
      {"20000-20002,443", {20000, 20001, 20002, 443}, nullptr},
      {"443-440", {440, 441, 442, 443}, nullptr},
      {"53,53", {53, 53}, nullptr},
      {"0", {0}, nullptr},
      {"20000-", {}, "invalid port range"},
      {"1-2-3", {}, "invalid port range"},
      {"abc", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"80,", {}, "invalid port"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto p = ParsePorts(r.in);
    if (r.err) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), r.err);
    } else {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(*p, r.out);
    }
  }
}

std::shared_ptr<net::UdpConn> Socket() {
  auto s = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  EXPECT_TRUE(s);
  return *s;
}

// Camouflaged packets carry consecutive numbers after the fixed header;
// oversized payloads are refused before any buffer is touched.
TEST(Obfs, WeChatHeaderAndLimits) {
  Await([]() -> Task<void> {
    auto a = Socket(), b = Socket();
    auto obfs = std::make_shared<XPlusObfuscator>(std::vector<uint8_t>{'k'});
    ObfsWeChatUDPConn w(a, obfs, 0xFFFFFFFF);
    const netip::Destination toB(b->LocalAddr()), toA(a->LocalAddr());
    std::vector<uint8_t> payload(100, 7), buf(2000);
    for (uint32_t want : {0xFFFFFFFFu, 0u}) {
      CO_ASSERT_OK(co_await w.WriteTo(payload, toB));
      auto d = co_await b->ReadFrom(buf);
      CO_ASSERT_OK(d);
      CO_ASSERT_EQ(d->size, kWeChatHeader + kXPlusSalt + payload.size());
      EXPECT_EQ(buf[0], 0xA1);
      EXPECT_EQ(buf[1], 0x08);
      EXPECT_EQ(uint32_t(buf[2]) << 24 | uint32_t(buf[3]) << 16 | uint32_t(buf[4]) << 8 | buf[5], want);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 6, buf.begin() + 13),
                (std::vector<uint8_t>{0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
    }
    std::vector<uint8_t> huge(kPacketBuffer - kXPlusSalt - kWeChatHeader + 1);
    EXPECT_FALSE(co_await w.WriteTo(huge, toB));
    ObfsUDPConn o(a, obfs);
    std::vector<uint8_t> big(kPacketBuffer - kXPlusSalt + 1);
    EXPECT_FALSE(co_await o.WriteTo(big, toB));
    // An XPlus packet of exactly the salt is dropped: the read goes on to
    // the next packet.
    std::vector<uint8_t> salt(kXPlusSalt, 1), enc(200);
    CO_ASSERT_OK(co_await b->WriteTo(salt, toA));
    const size_t n = obfs->Obfuscate(payload, enc);
    CO_ASSERT_OK(co_await b->WriteTo(net::ConstBytes(enc.data(), n), toA));
    auto r = co_await o.ReadFrom(buf);
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->size, payload.size());
    a->Close();
    b->Close();
  }());
}

using TestDialer = hysteriatest::LoopbackDialer;

std::shared_ptr<TestDialer> NewDialer() {
  return std::make_shared<TestDialer>(zarvo::testing::TestRuntime().ExecutorAt(0));
}

RandomSource Seeded() {
  auto x = std::make_shared<uint64_t>(12345);
  return [x] { return *x = *x * 6364136223846793005ULL + 1442695040888963407ULL; };
}

TEST(Hop, SendsToTheCurrentPortAndHops) {
  Await([]() -> Task<void> {
    std::vector<std::shared_ptr<net::UdpConn>> servers = {Socket(), Socket(), Socket()};
    std::string ports;
    for (auto& s : servers) ports += (ports.empty() ? "" : ",") + std::to_string(s->LocalAddr().port());
    auto d = NewDialer();
    const std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().port());
    auto make = HopPacketConn::New(server, ports, std::chrono::nanoseconds(0), nullptr, d, Seeded());
    auto hop = co_await std::move(make);
    CO_ASSERT_OK(hop);
    EXPECT_EQ((*hop)->Targets().size(), 3u);
    std::vector<uint8_t> buf(100), ping = {'p'};
    for (int round = 0; round < 4; ++round) {
      const auto target = (*hop)->CurrentTarget();
      CO_ASSERT_OK(co_await (*hop)->WriteTo(ping, netip::Destination()));
      std::shared_ptr<net::UdpConn> got;
      for (auto& s : servers)
        if (s->LocalAddr() == target) got = s;
      CO_ASSERT_TRUE(got != nullptr);
      auto r = co_await got->ReadFrom(buf);
      CO_ASSERT_OK(r);
      // The answer comes back reported as from the server's address.
      CO_ASSERT_OK(co_await got->WriteTo(ping, r->from));
      auto back = co_await (*hop)->ReadFrom(buf);
      CO_ASSERT_OK(back);
      EXPECT_EQ(back->from.ToAddrPort().ToString(), server);
      co_await (*hop)->Hop();
    }
    EXPECT_EQ(d->sockets.load(), 5);
    (*hop)->Close();
    EXPECT_FALSE(co_await (*hop)->WriteTo(ping, netip::Destination()));
    EXPECT_FALSE(co_await (*hop)->ReadFrom(buf));
    for (auto& s : servers) s->Close();
  }());
}

// A TCP echo on the loopback.
class Echo {
 public:
  Echo() {
    auto l = net::TcpListener::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    // The loop owns the listener too: its last Accept may still be resuming
    // on the listener's loop after the destructor closed it.
    async::Spawn(l_->AcceptExecutor() ? l_->AcceptExecutor() : zarvo::testing::TestRuntime().ExecutorAt(1),
                 Loop(l_));
  }
  ~Echo() { l_->Close(); }
  uint16_t Port() const { return l_->Addr().port(); }

 private:
  static Task<void> Loop(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), [](net::ConnPtr c) -> Task<void> {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n || *n == 0) break;
          if (!co_await c->Write(net::ConstBytes(buf.data(), *n))) break;
        }
        c->Close();
      }(*c));
    }
  }
  std::shared_ptr<net::TcpListener> l_;
};

struct Carrier {
  const char* name;
  std::string protocol;
  std::string obfs;
  size_t sockets = 1;
};

ClientConfig ConfigFor(const Carrier& c, const hysteriatest::Server& s) {
  ClientConfig cfg;
  cfg.ServerAddr = "127.0.0.1:" + std::to_string(s.Ports()[0]);
  if (c.sockets > 1) {
    for (uint16_t p : s.Ports()) cfg.ServerPorts += (cfg.ServerPorts.empty() ? "" : ",") + std::to_string(p);
  }
  cfg.Protocol = c.protocol;
  cfg.SendBPS = cfg.RecvBPS = 10'000'000;
  cfg.Auth = {'s', 'e', 'c', 'r', 'e', 't'};
  if (!c.obfs.empty()) cfg.Obfuscator = std::make_shared<XPlusObfuscator>(std::vector<uint8_t>(c.obfs.begin(), c.obfs.end()));
  cfg.TLS.server_name = "hysteria.test";
  cfg.TLS.insecure_skip_verify = true;
  cfg.TLS.alpn = std::vector<std::string>{"hysteria"};
  cfg.Quic.enable_datagrams = true;
  cfg.HopInterval = std::chrono::nanoseconds(0);
  cfg.Random = Seeded();
  return cfg;
}

class OverCarrier : public ::testing::TestWithParam<Carrier> {};

// TCP through the server to an echo and a UDP session to a UDP echo with a
// payload that fragments both ways, over each carrier; the Brutal sender
// is built from the rate the server's hello names.
TEST_P(OverCarrier, TcpAndFragmentedUdp) {
  const Carrier& c = GetParam();
  hysteriatest::ServerOptions so;
  so.protocol = c.protocol.empty() ? "udp" : c.protocol;
  so.obfs = c.obfs;
  so.sockets = c.sockets;
  so.recvBPS = 3'000'000;
  auto srv = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), so);
  ASSERT_TRUE(srv) << srv.error().Text();
  Echo echo;
  auto udpEcho = Socket();
  auto cfg = ConfigFor(c, **srv);
  auto rate = std::make_shared<std::atomic<uint64_t>>(0);
  cfg.Congestion = [rate](uint64_t r) -> std::unique_ptr<quic::CongestionControl> {
    *rate = r;
    return congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, r);
  };
  auto client = std::make_shared<Client>(cfg);
  auto d = NewDialer();
  Await([](std::shared_ptr<Client> client, std::shared_ptr<TestDialer> d, uint16_t echo,
           std::shared_ptr<net::UdpConn> udpEcho) -> Task<void> {
    auto dial = client->DialTCP("127.0.0.1", echo, d);
    auto conn = co_await std::move(dial);
    CO_ASSERT_OK(conn);
    const std::vector<uint8_t> msg(5000, 'x');
    CO_ASSERT_OK(co_await (*conn)->Write(msg));
    std::vector<uint8_t> got(msg.size());
    CO_ASSERT_OK(co_await net::ReadFull(*conn, got));
    EXPECT_EQ(got, msg);
    (*conn)->Close();

    auto pc = co_await client->DialUDP(d);
    CO_ASSERT_OK(pc);
    std::vector<uint8_t> big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    const netip::Destination echoAddr(udpEcho->LocalAddr());
    CO_ASSERT_OK(co_await (*pc)->WriteTo(big, echoAddr));
    std::vector<uint8_t> buf(4000);
    auto in = co_await udpEcho->ReadFrom(buf);
    CO_ASSERT_OK(in);
    CO_ASSERT_EQ(in->size, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
    CO_ASSERT_OK(co_await udpEcho->WriteTo(net::ConstBytes(buf.data(), in->size), in->from));
    auto back = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT_OK(back);
    CO_ASSERT_EQ(back->size, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
    EXPECT_EQ(back->from.ToAddrPort(), udpEcho->LocalAddr());
    (*pc)->Close();
    EXPECT_FALSE(co_await (*pc)->ReadFrom(buf));
  }(client, d, echo.Port(), udpEcho));
  EXPECT_EQ(rate->load(), 3'000'000u);
  EXPECT_EQ((*srv)->Hellos(), 1);
  EXPECT_EQ(client->Close().has_value(), true);
  auto after = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "closed");
  udpEcho->Close();
}

INSTANTIATE_TEST_SUITE_P(Carriers, OverCarrier,
                         ::testing::Values(Carrier{"udp", "udp", ""}, Carrier{"xplus", "", "obfs-key"},
                                           Carrier{"wechat", "wechat-video", ""},
                                           Carrier{"wechat_xplus", "wechat-video", "obfs-key"},
                                           Carrier{"hopping", "udp", "", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, RefusalsAndFastOpen) {
  hysteriatest::ServerOptions so;
  so.refusal = 2;  // not 1: a refusal all the same
  auto srv = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), so);
  ASSERT_TRUE(srv);
  Echo echo;
  auto d = NewDialer();
  {
    auto cfg = ConfigFor({"udp", "udp", ""}, **srv);
    cfg.Auth = {'n', 'o'};
    auto client = std::make_shared<Client>(cfg);
    auto r = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "auth error: wrong password");
  }
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    auto cfg = ConfigFor({"udp", "udp", ""}, **srv);
    cfg.FastOpen = fast;
    auto client = std::make_shared<Client>(cfg);
    // The test server refuses names.
    auto r = Await(client->DialTCP("echo.test", echo.Port(), d));
    if (!fast) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "connection rejected: only IP targets here");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<uint8_t> buf(10);
    auto read = Await((*r)->Read(buf));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "connection rejected: only IP targets here");
    // Writes never wait for the answer; an accepted stream works.
    auto ok = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
    ASSERT_TRUE(ok);
    const std::vector<uint8_t> hi = {'h', 'i'};
    ASSERT_TRUE(Await((*ok)->Write(hi)));
    std::vector<uint8_t> two(2);
    ASSERT_TRUE(Await(net::ReadFull(*ok, two)));
    EXPECT_EQ(two, hi);
  }
}

// The sender installed on the connection, read on its executor: Brutal
// with its rate, or the transport's own.
std::string InstalledSender(const QuicConnPtr& c) {
  auto read = [](QuicConnPtr c) -> Task<std::string> {
    auto& cc = c->Core().Recovery().Controller();
    if (auto* b = dynamic_cast<congestion::BrutalSender*>(&cc)) co_return "brutal " + std::to_string(b->BytesPerSecond());
    co_return "transport";
  };
  return zarvo::testing::RunOn(c->GetExecutor(), read(c));
}

// The server's receive rate picks Brutal's rate; a rate of 0 (which would
// stall its pacer) keeps the transport's controller.
TEST(Client, BrutalAtTheServersRate) {
  for (auto [rate, want] : {std::pair<uint64_t, std::string>{3'000'000, "brutal 3000000"}, {0, "transport"}}) {
    SCOPED_TRACE(want);
    hysteriatest::ServerOptions so;
    so.recvBPS = rate;
    auto srv = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), so);
    ASSERT_TRUE(srv);
    Echo echo;
    auto cfg = ConfigFor({"udp", "udp", ""}, **srv);
    cfg.Congestion = [](uint64_t r) -> std::unique_ptr<quic::CongestionControl> {
      return congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, r);
    };
    auto client = std::make_shared<Client>(cfg);
    auto d = NewDialer();
    auto c = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(InstalledSender(client->Connection()), want);
  }
}

// A hello cut short closes the connection with code 1 "protocol error";
// out of stream credit is returned as it is, without a new connection.
TEST(Client, CutHelloAndStreamLimit) {
  auto d = NewDialer();
  {
    hysteriatest::ServerOptions so;
    so.cutHello = true;
    auto srv = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), so);
    ASSERT_TRUE(srv);
    auto client = std::make_shared<Client>(ConfigFor({"udp", "udp", ""}, **srv));
    EXPECT_FALSE(Await(client->DialTCP("127.0.0.1", 1, d)));
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return (*srv)->LastClose() == "1 protocol error"; }))
        << (*srv)->LastClose();
  }
  hysteriatest::ServerOptions so;
  so.maxStreams = 2;  // the control stream and one flow
  auto srv = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), so);
  ASSERT_TRUE(srv);
  Echo echo;
  auto cfg = ConfigFor({"udp", "udp", ""}, **srv);
  cfg.FastOpen = true;
  auto client = std::make_shared<Client>(cfg);
  auto first = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "too many open streams");
  EXPECT_EQ((*srv)->Hellos(), 1);
}

// A stream that cannot be opened on an ended connection dials a new one.
TEST(Client, ReconnectsAfterTheConnectionEnded) {
  auto srv = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), {});
  ASSERT_TRUE(srv);
  Echo echo;
  auto d = NewDialer();
  auto client = std::make_shared<Client>(ConfigFor({"udp", "udp", ""}, **srv));
  ASSERT_TRUE(Await(client->DialTCP("127.0.0.1", echo.Port(), d)));
  auto first = client->Connection();
  first->CloseWithError(0, "");
  (void)Await(first->WaitClosed());
  auto again = Await(client->DialTCP("127.0.0.1", echo.Port(), d));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(client->Connection(), first);
  EXPECT_EQ((*srv)->Hellos(), 2);
}

TEST(Client, CarrierNames) {
  auto d = NewDialer();
  for (auto [protocol, err] : {std::pair{"faketcp", "faketcp is not supported on this platform"},
                               std::pair{"tcp", "unsupported protocol: tcp"}}) {
    auto r = Await(QUICDial(protocol, "127.0.0.1:1", "", {}, {}, nullptr, {}, d, Seeded()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), err);
  }
  auto bad = Await(QUICDial("udp", "127.0.0.1:1", "1-", {}, {}, nullptr, {}, d, Seeded()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid port range");
  EXPECT_EQ(d->sockets.load(), 0);
}

}  // namespace
}  // namespace zarvo::hysteria
