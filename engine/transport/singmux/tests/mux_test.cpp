// Our multiplex client against our multiplex server over loopback TCP, for
// every protocol, with and without padding: streams, both UDP forms, the
// Brutal exchange, and what a bad carrier gets.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/singmux/client.h"
#include "engine/transport/singmux/server.h"
#include "tests/support/coro.h"

namespace zarvo::singmux {
namespace {

using net::testutil::RandomBytes;
using net::testutil::ReadAll;
using zarvo::testing::Await;
using Bytes = std::vector<uint8_t>;
// The context of the tests' flows (named: no temporaries inside co_await).
const async::Context kBg = async::Context::Background();

// Echoes streams (to EOF) and datagrams (back from their destination);
// keeps every destination and error it saw.
class EchoHandler final : public net::FlowHandler {
 public:
  Task<Result<void>> NewConnection(async::Context, net::ConnPtr conn, net::ProtocolMetadata md) override {
    Record(md.Destination.ToString());
    Bytes buf(16384);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      if (!co_await conn->Write(net::ConstBytes(buf).first(*n))) break;
    }
    (void)co_await conn->CloseWrite();
    conn->Close();
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(async::Context, net::PacketConnPtr pc,
                                         net::ProtocolMetadata md) override {
    Record("udp " + md.Destination.ToString());
    Bytes buf(65536);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      Record("datagram to " + d->from.ToString());
      if (!co_await pc->WriteTo(net::ConstBytes(buf).first(d->size), d->from)) break;
    }
    pc->Close();
    co_return Result<void>{};
  }
  void NewError(async::Context, const Error& err) override { Record("error " + err.Text()); }

  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Record(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A server on loopback: every accepted connection is one carrier.
struct Server {
  std::unique_ptr<net::TcpListener> l;
  ServicePtr service;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::atomic<int> carriers{0};
  std::mutex mu;
  std::vector<std::string> results;
  async::Notifier recorded;  // a result was added

  static Task<void> Loop(std::shared_ptr<Server> s) {
    for (;;) {
      auto c = co_await s->l->Accept();
      if (!c) co_return;
      s->carriers.fetch_add(1);
      async::Spawn((*c)->GetExecutor(), Serve(s, *c));
    }
  }
  static Task<void> Serve(std::shared_ptr<Server> s, net::ConnPtr c) {
    net::ProtocolMetadata md{"Test", netip::Destination(c->RemoteAddr()), Destination()};
    auto r = co_await s->service->NewConnection(kBg, c, md, s->handler);
    {
      std::lock_guard lk(s->mu);
      s->results.push_back(r ? "ok" : r.error().Text());
    }
    s->recorded.Notify();
  }
  std::vector<std::string> Results() {
    std::lock_guard lk(mu);
    return results;
  }
};

Task<std::shared_ptr<Server>> StartServer(ServiceOptions opts) {
  auto s = std::make_shared<Server>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  s->l = std::move(*l);
  s->service = std::make_shared<Service>(std::move(opts));
  async::Spawn(ex, Server::Loop(s));
  co_return s;
}

Task<Result<net::ConnPtr>> DialCounted(netip::AddrPort addr, std::shared_ptr<std::vector<std::string>> asked,
                                       netip::Destination d) {
  if (asked) asked->push_back(d.ToString());
  auto c = co_await net::DialTcp(addr);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

Dialer DialTo(netip::AddrPort addr, std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  return
      [addr, asked](async::Context, netip::Destination d) { return DialCounted(addr, asked, std::move(d)); };
}

Task<Result<Bytes>> Echo(ClientPtr c, Bytes data, netip::Destination to) {
  auto conn = co_await c->DialContext(kBg, to);
  if (!conn) co_return Fail(conn.error());
  if (auto w = co_await (*conn)->Write(data); !w) co_return Fail(w.error());
  if (auto cw = co_await (*conn)->CloseWrite(); !cw) co_return Fail(cw.error());
  auto got = co_await ReadAll(*conn);
  (*conn)->Close();
  co_return got;
}

struct Row {
  std::string protocol;
  bool padding;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.protocol << (r.padding ? "_padded" : ""); }

class Protocols : public ::testing::TestWithParam<Row> {};

// Streams (several in a row and at once), a UDP association of each form,
// all on one carrier, with the destinations reaching the handler.
TEST_P(Protocols, StreamsAndDatagramsShareOneCarrier) {
  const Row row = GetParam();
  Await([](Row row) -> Task<void> {
    ServiceOptions so;
    so.Padding = row.padding;
    auto server = co_await StartServer(so);
    auto asked = std::make_shared<std::vector<std::string>>();
    ClientOptions co;
    co.Dial = DialTo(server->l->Addr(), asked);
    co.Protocol = row.protocol;
    co.Padding = row.padding;
    auto client = Client::New(co);
    CO_ASSERT_OK(client);
    auto to = netip::Destination::Name("example.test", 80);
    for (uint32_t i = 0; i < 3; ++i) {
      auto data = RandomBytes(200000 + i, i + 1);
      auto got = co_await Echo(*client, data, to);
      CO_ASSERT_OK(got);
      CO_ASSERT_TRUE(*got == data);
    }
    // Packet-addr: each datagram names its own destination.
    const auto named = netip::Destination(*netip::ParseAddrPort("192.0.2.1:53"));
    auto pc = co_await (*client)->ListenPacket(kBg, named);
    CO_ASSERT_OK(pc);
    const Bytes q1{1, 2, 3}, q2(1400, 9);
    auto d1 = netip::Destination(*netip::ParseAddrPort("192.0.2.7:53"));
    auto d2 = netip::Destination::Name("dns.test", 5353);
    CO_ASSERT_OK(co_await (*pc)->WriteTo(q1, d1));
    CO_ASSERT_OK(co_await (*pc)->WriteTo(q2, d2));
    Bytes buf(2000);
    auto r1 = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT_OK(r1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r1->size)), q1);
    EXPECT_EQ(r1->from.ToString(), "192.0.2.7:53");
    auto r2 = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT_OK(r2);
    EXPECT_EQ(r2->size, q2.size());
    EXPECT_EQ(r2->from.ToString(), "dns.test:5353");
    (*pc)->Close();
    // The connected form: every datagram goes to the fixed destination.
    auto fixed = netip::Destination(*netip::ParseAddrPort("198.51.100.2:123"));
    auto pc2 = co_await (*client)->DialPacket(kBg, fixed);
    CO_ASSERT_OK(pc2);
    CO_ASSERT_OK(co_await (*pc2)->WriteTo(q1, d1));
    auto r3 = co_await (*pc2)->ReadFrom(buf);
    CO_ASSERT_OK(r3);
    EXPECT_EQ(r3->from.ToString(), "198.51.100.2:123");
    (*pc2)->Close();

    EXPECT_EQ(server->carriers.load(), 1);
    CO_ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ((*asked)[0], "sp.mux.sing-box.arpa:444");
    auto seen = server->handler->Seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "example.test:80"), 3);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "datagram to dns.test:5353"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "datagram to 198.51.100.2:123"), seen.end());
    (*client)->Reset();
    EXPECT_EQ((*client)->NumSessions(), 0u);
    server->l->Close();
  }(row));
}

INSTANTIATE_TEST_SUITE_P(All, Protocols,
                         ::testing::Values(Row{"smux", false}, Row{"smux", true}, Row{"yamux", false},
                                           Row{"yamux", true}, Row{"h2mux", false}, Row{"h2mux", true}),
                         [](const auto& info) {
                           return info.param.protocol + (info.param.padding ? "_padded" : "");
                         });

// Many concurrent streams: the default policy (8 streams before another
// carrier) keeps them on few carriers.
TEST(SingMuxClient, ConcurrentStreamsShareFewCarriers) {
  Await([]() -> Task<void> {
    auto server = co_await StartServer({});
    ClientOptions co;
    co.Dial = DialTo(server->l->Addr());
    co.Protocol = "yamux";
    auto client = Client::New(co);
    CO_ASSERT_OK(client);
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr int kFlows = 32;
    std::atomic<int> left{kFlows}, good{0};
    async::Notifier done;
    std::vector<net::ConnPtr> held;
    // Hold 32 streams open at once, then echo through each.
    for (int i = 0; i < kFlows; ++i) {
      auto c = co_await (*client)->DialContext(kBg, netip::Destination::Name("h", 1));
      CO_ASSERT_OK(c);
      const Bytes hi{'h', 'i'};
      CO_ASSERT_OK(co_await (*c)->Write(hi));
      held.push_back(*c);
    }
    for (auto& c : held) {
      async::Spawn(ex,
                   [](net::ConnPtr c, std::atomic<int>* left, std::atomic<int>* good,
                      async::Notifier done) -> Task<void> {
                     Bytes buf(2);
                     auto r = co_await net::ReadFull(c, buf);
                     if (r && buf[0] == 'h') good->fetch_add(1);
                     c->Close();
                     left->fetch_sub(1);
                     done.Notify();
                   }(c, &left, &good, done));
    }
    while (left.load() > 0) {
      auto gen = done.Generation();
      if (left.load() == 0) break;
      co_await done.Wait(gen);
    }
    EXPECT_EQ(good.load(), kFlows);
    EXPECT_EQ(server->carriers.load(), kFlows / 8);
    (*client)->Reset();
    server->l->Close();
  }());
}

// One client used from two loops at once (the tunnel dials from every
// thread): sessions are offered under the client's lock, streams of one
// session are opened and used from other loops than its carrier's.
TEST(SingMuxClient, SharedAcrossLoops) {
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    Await([](std::string protocol) -> Task<void> {
      auto server = co_await StartServer({});
      ClientOptions co;
      co.Dial = DialTo(server->l->Addr());
      co.Protocol = protocol;
      auto client = Client::New(co);
      CO_ASSERT_OK(client);
      constexpr int kFlows = 12;
      std::atomic<int> left{kFlows}, good{0};
      async::Notifier done;
      for (int i = 0; i < kFlows; ++i) {
        auto ex = zarvo::testing::TestRuntime().ExecutorAt(static_cast<size_t>(i % 2));
        async::Spawn(ex,
                     [](ClientPtr c, int i, std::atomic<int>* left, std::atomic<int>* good,
                        async::Notifier done) -> Task<void> {
                       auto data = RandomBytes(50000, static_cast<uint32_t>(i + 1));
                       auto to = netip::Destination::Name("loop.test", 80);
                       auto got = co_await Echo(c, data, to);
                       if (got && *got == data) good->fetch_add(1);
                       left->fetch_sub(1);
                       done.Notify();
                     }(*client, i, &left, &good, done));
      }
      while (left.load() > 0) {
        auto gen = done.Generation();
        if (left.load() == 0) break;
        co_await done.Wait(gen);
      }
      EXPECT_EQ(good.load(), kFlows);
      EXPECT_LE(server->carriers.load(), 2);
      (*client)->Reset();
      server->l->Close();
    }(protocol));
  }
}

TEST(SingMuxClient, OptionsAndPolicy) {
  ClientOptions co;
  co.Protocol = "Smux";
  auto bad = Client::New(co);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown protocol: Smux");
  co.Protocol = "";
  co.MinStreams = 2;
  auto c = Client::New(co);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Options().MinStreams, 8);
  co.MaxConnections = 4;
  auto c2 = Client::New(co);
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->Options().MinStreams, 2);
}

// Brutal: a server without it refuses; one whose kernel refuses the
// congestion control says so; one that sets it takes the lower rate. The
// client's flow fails with "brutal exchange" in the first two cases.
TEST(SingMuxClient, BrutalExchange) {
  struct Case {
    const char* what;
    bool serverEnabled;
    std::optional<std::string> setError;  // the server's SetBrutal result
    std::string want;                     // the client's error; empty: works
  };
  for (const auto& c : std::vector<Case>{
           {"server without brutal", false, std::nullopt,
            "brutal exchange: remote error: brutal is not enabled by the server"},
           {"kernel without brutal", true, "set TCP_CONGESTION: no such file",
            "brutal exchange: remote error: enable TCP Brutal: set TCP_CONGESTION: no such file"},
           {"both ends set", true, std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.what);
    Await([](Case c) -> Task<void> {
      auto serverRate = std::make_shared<std::atomic<uint64_t>>(0);
      ServiceOptions so;
      so.Brutal = {c.serverEnabled, 5000000, 7000000};
      so.SetBrutal = [c, serverRate](net::Conn*, uint64_t bps) -> Result<void> {
        if (c.setError) return Fail(Error(*c.setError));
        serverRate->store(bps);
        return {};
      };
      auto server = co_await StartServer(so);
      ClientOptions co;
      co.Dial = DialTo(server->l->Addr());
      co.Protocol = "smux";
      co.Brutal = {true, 12500000, 3000000};
      auto client = Client::New(co);
      CO_ASSERT_OK(client);
      const Bytes data{1, 2, 3};
      auto to = netip::Destination::Name("h", 1);
      auto got = co_await Echo(*client, data, to);
      if (c.want.empty()) {
        // The client's own socket refuses brutal on this kernel unless the
        // module is there: either way the server took min(5 MB/s, 3 MB/s).
        EXPECT_EQ(serverRate->load(), 3000000u);
        if (!got) {
          EXPECT_NE(got.error().Text().find("brutal exchange: set brutal options: "), std::string::npos)
              << got.error().Text();
        }
      } else {
        CO_ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.want);
      }
      (*client)->Reset();
      server->l->Close();
    }(c));
  }
}

// Bad carriers: an unknown version, an unknown protocol, an unpadded
// session where padding is required; a bad stream request is reported and
// the stream closed, the session goes on.
TEST(SingMuxServer, BadInput) {
  struct Case {
    const char* what;
    Bytes head;
    bool padding;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"version 2", {2, 1}, false, "unsupported version: 2"},
           {"protocol 3", {0, 3}, false, "unexpected protocol 3"},
           {"unpadded when padding is required", {0, 1}, true, "non-padded connection rejected"},
           {"padded version 1 that ends in its padding", {1, 1, 1, 1, 0, 0, 0}, false, "EOF"},
       }) {
    SCOPED_TRACE(c.what);
    Await([](Case c) -> Task<void> {
      ServiceOptions so;
      so.Padding = c.padding;
      auto server = co_await StartServer(so);
      auto conn = co_await net::DialTcp(server->l->Addr());
      CO_ASSERT_OK(conn);
      CO_ASSERT_OK(co_await (*conn)->Write(c.head));
      CO_ASSERT_OK(co_await (*conn)->CloseWrite());
      // The server closes the carrier.
      auto rest = co_await ReadAll(*conn);
      (void)rest;
      // The result is recorded right after the carrier closed.
      for (;;) {
        const uint64_t gen = server->recorded.Generation();
        if (!server->Results().empty()) break;
        auto wait = server->recorded.Wait(gen);
        if (!co_await std::move(wait)) break;
      }
      auto results = server->Results();
      CO_ASSERT_EQ(results.size(), 1u);
      EXPECT_NE(results[0].find(c.want), std::string::npos) << results[0];
      server->l->Close();
    }(c));
  }
}

}  // namespace
}  // namespace zarvo::singmux
