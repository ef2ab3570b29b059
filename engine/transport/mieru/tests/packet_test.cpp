// Client and server over loopback UDP: sessions of each multiplexing level
// carried byte-exact (also through sockets that lose 5 % of the datagrams
// both ways, by a seeded generator), the close of one direction, and the
// server's silence towards wrong keys, replays and clocks out of the window.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"
#include "engine/transport/mieru/mieru.h"
#include "engine/transport/mieru/tests/echo.h"
#include "tests/support/coro.h"

namespace zarvo::mieru {
namespace packettest {
namespace {

using namespace testsupport;

using net::testutil::RandomBytes;
using zarvo::testing::Await;
using zarvo::testing::TestRuntime;

// Drops a seeded share of the datagrams sent and received.
class LossyPacketConn final : public net::PacketConn {
 public:
  LossyPacketConn(net::PacketConnPtr pc, double loss, uint32_t seed)
      : pc_(std::move(pc)), loss_(loss), rng_(seed) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      auto d = co_await pc_->ReadFrom(buf);
      if (!d || !Drop()) co_return d;
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    if (Drop()) co_return buf.size();
    co_return co_await pc_->WriteTo(buf, to);
  }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  bool Drop() {
    std::lock_guard lk(mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < loss_;
  }
  net::PacketConnPtr pc_;
  const double loss_;
  std::mutex mu_;
  std::mt19937 rng_;
};

// A socket on the test runtime's second loop (where the underlays run), or
// on the given one.
Result<net::PacketConnPtr> ListenLoopback(int loop = 1) {
  auto pc =
      net::UdpConn::Listen(TestRuntime().ExecutorAt(loop), netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!pc) return Fail(pc.error());
  return net::PacketConnPtr(std::move(*pc));
}

struct ServerFixture {
  Server server;
  uint16_t port = 0;

  Result<void> Start(std::vector<ServerUser> users, TrafficPattern pattern = {}, double loss = 0) {
    ServerConfig c;
    c.bindings = {PortBinding{1, "", TransportProtocol::kUDP}};
    c.users = std::move(users);
    c.pattern = pattern;
    c.listenIP = "127.0.0.1";
    c.now = [] { return kT0; };
    c.listenPacket = [loss](std::string) -> Result<net::PacketConnPtr> {
      auto pc = ListenLoopback();
      if (!pc || loss == 0) return pc;
      return net::PacketConnPtr(std::make_shared<LossyPacketConn>(*pc, loss, 11));
    };
    if (auto r = server.Store(std::move(c)); !r) return r;
    if (auto r = server.Start(); !r) return r;
    port = server.Addrs().at(0).port();
    return {};
  }
};

ClientConfig ClientFor(uint16_t port, std::string user, std::string password, double loss = 0) {
  ClientConfig c;
  c.profileName = "p";
  c.user = std::move(user);
  c.password = std::move(password);
  c.servers = {ServerEndpoint{"127.0.0.1", "", {PortBinding{port, "", TransportProtocol::kUDP}}}};
  c.now = [] { return kT0 + 50; };  // within the server's window
  auto seed = std::make_shared<std::atomic<uint32_t>>(100);
  c.packetDialer = [loss, seed](async::Context, std::string, std::string,
                                std::string) -> async::Task<Result<net::PacketConnPtr>> {
    return [](double l, uint32_t s) -> async::Task<Result<net::PacketConnPtr>> {
      auto pc = ListenLoopback();
      if (!pc || l == 0) co_return pc;
      co_return net::PacketConnPtr(std::make_shared<LossyPacketConn>(*pc, l, s));
    }(loss, seed->fetch_add(1));
  };
  // Stream dialing is not used over UDP.
  c.dialer = [](async::Context, std::string, std::string) -> async::Task<Result<net::ConnPtr>> {
    return []() -> async::Task<Result<net::ConnPtr>> { co_return Fail(Error("no stream dialing here")); }();
  };
  return c;
}

TEST(MieruPacket, EchoAcrossLevelsModesAndLoss) {
  struct Case {
    const char* name;
    MultiplexingLevel level;
    HandshakeMode mode;
    double loss;       // each way, on both sides' sockets
    size_t underlays;  // for three concurrent sessions
  };
  const Case cases[] = {
      {"off", MultiplexingLevel::kOff, HandshakeMode::kStandard, 0, 3},
      {"low", MultiplexingLevel::kLow, HandshakeMode::kStandard, 0, 1},
      {"high no-wait", MultiplexingLevel::kHigh, HandshakeMode::kNoWait, 0, 1},
      {"low, 5 % loss", MultiplexingLevel::kLow, HandshakeMode::kStandard, 0.05, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TrafficPattern p;
    p.padding.maxMiddle = 30;
    p.padding.maxEnd = 40;
    p.empty = false;
    ServerFixture f;
    ASSERT_TRUE(f.Start({{"bob", "other"}, {"alice", "secret"}}, p, tc.loss));
    auto seen = std::make_shared<std::vector<std::string>>();
    async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));
    Client client;
    auto cfg = ClientFor(f.port, "alice", "secret", tc.loss);
    cfg.multiplexing = tc.level;
    cfg.handshakeMode = tc.mode;
    cfg.pattern = p;
    ASSERT_TRUE(client.Store(cfg));
    ASSERT_TRUE(client.Start());
    Await(EchoThree(&client, tc.underlays, 300000));
    EXPECT_EQ(seen->size(), 3u);
    if (!seen->empty()) {
      EXPECT_EQ(seen->front(), "alice/example.com");
    }
    ASSERT_TRUE(client.Stop());
    ASSERT_TRUE(f.server.Stop());
  }
}

TEST(MieruPacket, CloseWriteEndsPeerReads) {
  ServerFixture f;
  ASSERT_TRUE(f.Start({{"alice", "secret"}}));
  auto seen = std::make_shared<std::vector<std::string>>();
  async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));
  Client client;
  ASSERT_TRUE(client.Store(ClientFor(f.port, "alice", "secret")));
  ASSERT_TRUE(client.Start());
  Await([](Client* c) -> async::Task<void> {
    auto dial = c->DialContext(async::Context::Background(), NetAddrSpec{"tcp", "h", {}, 1});
    auto s = co_await std::move(dial);
    CO_ASSERT_OK(s);
    const std::vector<uint8_t> data = {1, 2, 3};
    auto w = co_await (*s)->Write(data);
    CO_ASSERT_OK(w);
    auto cw = co_await (*s)->CloseWrite();
    CO_ASSERT_OK(cw);
    // The echo server sees the end, writes back what it had and ends too.
    auto all = co_await net::testutil::ReadAll(*s);
    CO_ASSERT_OK(all);
    EXPECT_EQ(*all, data);
    (*s)->Close();
  }(&client));
  (void)client.Stop();
  (void)f.server.Stop();
}

// A datagram as a client at time t would send it: an open request of
// session id, or under a wrong password or nonce.
std::vector<uint8_t> OpenDatagramAt(const std::string& user, const std::string& password, int64_t t,
                                    uint32_t id) {
  const auto key = UserKey(user, password, t);
  const auto nonce = NewNonce(TrafficPattern{}, user);
  Metadata md;
  md.type = ProtocolType::kOpenSessionRequest;
  md.sessionID = id;
  return SealDatagram(key, nonce, md, EncodeRequest(Request{1, "h", {}, 1}), 0, 3);
}

// Sends every datagram from one socket, then reads until a datagram of
// session want arrives; returns the session ids of all that arrived (0 for
// one that the keys of kT0 and two minutes before do not open).
async::Task<Result<std::vector<uint32_t>>> Probe(uint16_t port, std::vector<std::vector<uint8_t>> ds,
                                                 uint32_t want) {
  // On the loop Await runs this on: the socket is read and written here.
  auto pc = ListenLoopback(0);
  if (!pc) co_return Fail(pc.error());
  const netip::AddrPort server(netip::Addr::V4Loopback(), port);
  for (auto& d : ds)
    if (auto w = co_await (*pc)->WriteTo(d, server); !w) co_return Fail(w.error());
  const auto key = UserKey("alice", "secret", kT0), older = UserKey("alice", "secret", kT0 - 120);
  std::vector<uint32_t> ids;
  std::vector<uint8_t> buf(2048);
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  while (ids.empty() || ids.back() != want) {
    auto d = co_await (*pc)->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    const net::ConstBytes got(buf.data(), d->size);
    auto seg = OpenDatagram(key, got);
    if (!seg) seg = OpenDatagram(older, got);
    ids.push_back(seg ? seg->md.sessionID : 0);
  }
  (*pc)->Close();
  co_return ids;
}

TEST(MieruPacket, ServerStaysSilentForStrangersReplaysAndOldClocks) {
  ServerFixture f;
  ASSERT_TRUE(f.Start({{"alice", "secret"}}));
  auto seen = std::make_shared<std::vector<std::string>>();
  async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));
  const auto first = OpenDatagramAt("alice", "secret", kT0, 5);
  auto answered = Await(Probe(f.port, {first}, 5));
  ASSERT_TRUE(answered) << answered.error().Text();

  auto flipped = OpenDatagramAt("alice", "secret", kT0, 9);
  flipped[30] ^= 1;
  // Each refused datagram would be answered before the last one is.
  const std::vector<std::vector<uint8_t>> refused = {
      first,  // a replay, from another address
      OpenDatagramAt("alice", "wrong", kT0, 6),
      OpenDatagramAt("eve", "secret", kT0, 7),
      OpenDatagramAt("alice", "secret", kT0 + 180, 8),
      flipped,
      std::vector<uint8_t>(first.begin(), first.begin() + 40),
  };
  auto ds = refused;
  ds.push_back(OpenDatagramAt("alice", "secret", kT0 - 120, 10));  // two minutes behind: fine
  auto ids = Await(Probe(f.port, ds, 10));
  ASSERT_TRUE(ids) << ids.error().Text();
  for (uint32_t id : *ids) EXPECT_EQ(id, 10u);
  (void)f.server.Stop();
}

}  // namespace
}  // namespace packettest
}  // namespace zarvo::mieru
