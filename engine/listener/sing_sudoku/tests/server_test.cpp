// The Sudoku server in front of a tunnel that records its flows: defaults
// of the record, our outbound against it (TCP flows by name and by IP,
// UDP associations per session), probes with and without a fallback.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/adapter/outbound/sudoku.h"
#include "engine/common/net/tcp.h"
#include "engine/listener/sing_sudoku/sing_sudoku.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::sing_sudoku {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

constexpr const char* kKey = "sudoku server test key";

// Keeps every flow's record and the first bytes each stream carried.
// Streams get "ok" and are closed once `expect` bytes arrived; datagrams
// are echoed from 192.0.2.9:53.
class Recorder final : public constant::Tunnel {
 public:
  size_t expect = 0;
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    std::string got;
    while (got.size() < expect) {
      uint8_t b[4096];
      auto n = co_await c->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<char*>(b), *n);
    }
    {
      std::lock_guard lk(mu_);
      tcp_.push_back(*m);
      bytes_.push_back(got);
    }
    Vec a{'o', 'k'};
    (void)co_await c->Write(a);
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      udp_.push_back(*m);
      udpFrom_.push_back(p->LocalAddr().String());
    }
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), Echo(std::move(p)));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::vector<constant::Metadata> TCP() {
    std::lock_guard lk(mu_);
    return tcp_;
  }
  std::vector<std::string> Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lk(mu_);
    return udp_;
  }
  std::vector<std::string> UDPSessions() {
    std::lock_guard lk(mu_);
    return udpFrom_;
  }

 private:
  static Task<void> Echo(constant::UDPPacketPtr p) {
    Vec data(p->Data().begin(), p->Data().end());
    const netip::AddrPort from = *netip::ParseAddrPort("192.0.2.9:53");
    (void)co_await p->WriteBack(data, from);
    p->Drop();
  }
  std::mutex mu_;
  std::vector<constant::Metadata> tcp_, udp_;
  std::vector<std::string> bytes_, udpFrom_;
};

SudokuServer Record() {
  SudokuServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Key = kKey;
  return s;
}

struct Server {
  std::shared_ptr<Listener> l;
  std::shared_ptr<Recorder> t = std::make_shared<Recorder>();
  netip::AddrPort addr;
  ~Server() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<Server> Start(const SudokuServer& r, inbound::Additions additions = {}) {
  auto s = std::make_unique<Server>();
  auto l = New(nullptr, r, s->t, std::move(additions));
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  s->l = *l;
  s->addr = (*l)->AddrList().at(0);
  return s;
}

TEST(SudokuServer, DefaultsOfTheRecord) {
  struct Case {
    std::optional<int> min, max;
    int64_t wantMin, wantMax;
  } cases[] = {
      {std::nullopt, std::nullopt, 10, 30}, {std::nullopt, 5, 5, 5},    {40, std::nullopt, 40, 40},
      {std::nullopt, 50, 10, 50},           {20, std::nullopt, 20, 30}, {40, 20, 40, 20},
  };
  for (const auto& c : cases) {
    SudokuServer r = Record();
    r.PaddingMin = c.min;
    r.PaddingMax = c.max;
    auto p = BuildProtocolConfig(r);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->PaddingMin, c.wantMin);
    EXPECT_EQ(p->PaddingMax, c.wantMax);
  }
  auto p = BuildProtocolConfig(Record());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AEADMethod, "chacha20-poly1305");
  EXPECT_EQ(p->HandshakeTimeoutSeconds, 5);
  EXPECT_TRUE(p->EnablePureDownlink);
  EXPECT_TRUE(p->Table);

  SudokuServer bad = Record();
  bad.TableType = "prefer_nothing";
  EXPECT_FALSE(New(nullptr, bad, std::make_shared<Recorder>(), {}));
}

std::shared_ptr<outbound::Sudoku> Client(netip::AddrPort server, std::string key = kKey,
                                         std::string multiplex = "") {
  outbound::SudokuOption o;
  o.Multiplex = std::move(multiplex);
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = server.port();
  o.Key = std::move(key);
  auto out = outbound::NewSudoku(o);
  EXPECT_TRUE(out) << (out ? "" : out.error().Text());
  return out ? *out : nullptr;
}

Task<void> OneFlow(std::shared_ptr<outbound::Sudoku> t, std::string host) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstIP = *netip::ParseAddr("203.0.113.7");
  m->DstPort = 443;
  auto ctx = async::Context::Background();
  auto c = co_await t->DialContext(ctx, m);
  CO_ASSERT_OK(c);
  net::ConnPtr conn = *c;
  Vec hi{'h', 'i'};
  CO_ASSERT_OK(co_await conn->Write(hi));
  std::array<uint8_t, 2> ok{};
  CO_ASSERT_OK(co_await net::ReadFull(conn, ok));
  EXPECT_EQ(std::string(ok.begin(), ok.end()), "ok");
  conn->Close();
}

Task<void> OneAssociation(std::shared_ptr<outbound::Sudoku> t) {
  auto um = std::make_shared<constant::Metadata>();
  um->NetWork = constant::NetWork::UDP;
  um->DstIP = *netip::ParseAddr("198.51.100.8");
  um->DstPort = 53;
  auto ctx = async::Context::Background();
  auto pc = co_await t->ListenPacketContext(ctx, um);
  CO_ASSERT_OK(pc);
  Vec q(3000, 'q');
  const netip::Destination to(*netip::ParseAddrPort("198.51.100.8:53"));
  CO_ASSERT_OK(co_await (*pc)->WriteTo(q, to));
  std::array<uint8_t, 4096> buf{};
  auto d = co_await (*pc)->ReadFrom(buf);
  CO_ASSERT_OK(d);
  EXPECT_EQ(d->size, 3000u);
  EXPECT_EQ(d->from.ToString(), "192.0.2.9:53");
  (*pc)->Close();
}

// Flows carry the name when there is one, the listener's in-name, and each
// UDP-over-TCP session is its own association.
TEST(SudokuServer, OutboundFlowsAndSessions) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  s->t->expect = 2;
  auto out = Client(s->addr);
  ASSERT_TRUE(out);
  Await(OneFlow(out, "example.com"));
  Await(OneFlow(out, ""));
  Await(OneAssociation(out));
  Await(OneAssociation(out));
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].Host, "example.com");
  EXPECT_FALSE(flows[0].DstIP.IsValid());
  EXPECT_EQ(flows[1].DstIP.ToString(), "203.0.113.7");
  EXPECT_EQ(flows[0].InName, "DEFAULT-SUDOKU");
  EXPECT_EQ(flows[0].Type, constant::Type::SUDOKU);
  EXPECT_EQ(s->t->Bytes()[0], "hi");
  auto sessions = s->t->UDPSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_EQ(s->t->UDP()[0].DstIP.ToString(), "198.51.100.8");
}

// What a probe hears before it has waited `wait` without a byte.
// With multiplex "on" the flows are streams of one connection, each its
// own flow in the tunnel.
TEST(SudokuServer, MultiplexStreamsAreFlows) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  s->t->expect = 2;
  auto out = Client(s->addr, kKey, "on");
  ASSERT_TRUE(out);
  for (const char* host : {"a.example", "b.example", ""}) Await(OneFlow(out, host));
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[0].Host, "a.example");
  EXPECT_EQ(flows[1].Host, "b.example");
  EXPECT_EQ(flows[2].DstIP.ToString(), "203.0.113.7");
  // One connection carried them all; the client is their source.
  EXPECT_NE(flows[0].SrcPort, 0);
  EXPECT_EQ(flows[0].SrcPort, flows[2].SrcPort);
  EXPECT_EQ(flows[0].SrcIP.ToString(), "127.0.0.1");
  EXPECT_TRUE(out->Close());
}

Task<std::string> ProbeAndRead(netip::AddrPort addr, std::string probe, bool closeWrite,
                               std::chrono::milliseconds wait) {
  auto c = co_await net::DialTcp(addr);
  if (!c) co_return "dial failed";
  Vec b(probe.begin(), probe.end());
  if (!b.empty()) (void)co_await (*c)->Write(b);
  if (closeWrite) (void)co_await (*c)->CloseWrite();
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + wait);
  std::string got;
  for (;;) {
    uint8_t r[256];
    auto n = co_await (*c)->Read(r);
    if (!n) {
      if (Is(n.error(), errs::DeadlineExceeded())) got += "|silent";
      break;
    }
    got.append(reinterpret_cast<char*>(r), *n);
  }
  (*c)->Close();
  co_return got;
}

// A prober: without a fallback it hears nothing and is not cut off; with
// one, the fallback flow gets the bytes the server read, request first.
TEST(SudokuServer, ProbesMeetSilenceOrTheFallback) {
  const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n" + std::string(400, 'x');
  {
    SudokuServer r = Record();
    r.HandshakeTimeoutSecond = 1;
    auto s = Start(r);
    ASSERT_TRUE(s);
    EXPECT_EQ(Await(ProbeAndRead(s->addr, "", true, 1500ms)), "");
    // Past the handshake's time-out (1 s here) it still hears nothing.
    EXPECT_EQ(Await(ProbeAndRead(s->addr, request, false, 2500ms)), "|silent");
    EXPECT_TRUE(s->t->TCP().empty());
  }
  SudokuServer r = Record();
  r.HandshakeTimeoutSecond = 1;
  r.Fallback = " 127.0.0.1:8080 ";
  auto s = Start(r);
  ASSERT_TRUE(s);
  s->t->expect = request.size();
  EXPECT_EQ(Await(ProbeAndRead(s->addr, request, false, 10s)), "ok");
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].RemoteAddress(), "127.0.0.1:8080");
  EXPECT_EQ(s->t->Bytes()[0], request);

  // A client with another key goes the same way.
  s->t->expect = 1;
  auto wrong = Client(s->addr, "another key");
  ASSERT_TRUE(wrong);
  Await([](std::shared_ptr<outbound::Sudoku> t) -> Task<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto ctx = async::Context::Background();
    auto c = co_await t->DialContext(ctx, m);
    if (c) (*c)->Close();
  }(wrong));
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return s->t->TCP().size() == 2; }));
}

// A relay between our client and the server that keeps every byte the
// client sent.
struct RecordingRelay {
  std::shared_ptr<net::TcpListener> l;
  netip::AddrPort server;
  std::mutex mu;
  std::string sent;

  static Task<void> Copy(net::ConnPtr from, net::ConnPtr to, std::shared_ptr<RecordingRelay> rec) {
    uint8_t b[16384];
    for (;;) {
      auto n = co_await from->Read(b);
      if (!n) break;
      if (rec) {
        std::lock_guard lk(rec->mu);
        rec->sent.append(reinterpret_cast<char*>(b), *n);
      }
      if (!co_await to->Write(net::ConstBytes(b, *n))) break;
    }
    to->Close();
    from->Close();
  }
  static Task<void> Serve(std::shared_ptr<RecordingRelay> self) {
    auto c = co_await self->l->Accept();
    if (!c) co_return;
    auto up = co_await net::DialTcp(self->server);
    if (!up) co_return (*c)->Close();
    net::ConnPtr a = *c, b = *up;
    async::Spawn(a->GetExecutor(), Copy(b, a, nullptr));
    co_await Copy(a, b, self);
  }
  std::string Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
};

// A first flight recorded on the way and sent again is refused as a
// replay: the flow it carried is not opened twice, and the fallback gets
// the replayed bytes.
TEST(SudokuServer, ReplayedFirstFlightGoesToTheFallback) {
  SudokuServer r = Record();
  r.Fallback = "127.0.0.1:8080";
  auto s = Start(r);
  ASSERT_TRUE(s);
  auto relay = std::make_shared<RecordingRelay>();
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  relay->l = std::shared_ptr<net::TcpListener>(std::move(*l));
  relay->server = s->addr;
  async::Spawn(ex, RecordingRelay::Serve(relay));

  s->t->expect = 2;
  auto out = Client(relay->l->Addr());
  ASSERT_TRUE(out);
  Await(OneFlow(out, "example.com"));
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return s->t->TCP().size() == 1; }));
  const std::string flight = relay->Sent();
  ASSERT_FALSE(flight.empty());

  s->t->expect = flight.size();
  EXPECT_EQ(Await(ProbeAndRead(s->addr, flight, false, 10s)), "ok");
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].Host, "example.com");
  EXPECT_EQ(flows[1].RemoteAddress(), "127.0.0.1:8080");
  EXPECT_TRUE(s->t->Bytes()[1] == flight);
  relay->l->Close();
}

}  // namespace
}  // namespace zarvo::sing_sudoku
