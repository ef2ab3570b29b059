// Client and server over loopback TCP: sessions, multiplexing, handshake
// modes, and the server's silence towards wrong keys, replays and clocks
// out of the window.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/mieru/mieru.h"
#include "engine/transport/mieru/tests/echo.h"
#include "tests/support/coro.h"

namespace zarvo::mieru {
namespace {

using namespace testsupport;

using net::testutil::RandomBytes;
using zarvo::testing::Await;
using zarvo::testing::TestRuntime;

struct ServerFixture {
  Server server;
  // Shared with the server's clock: sessions of a finished test may still
  // close (and read the clock) after the fixture is gone.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kT0);
  uint16_t port = 0;

  Result<void> Start(std::vector<ServerUser> users) {
    ServerConfig c;
    c.bindings = {PortBinding{0, "", TransportProtocol::kTCP}};
    // Port 0 is no valid binding: the listener factory below picks one.
    c.bindings[0].port = 1;
    c.users = std::move(users);
    c.listenIP = "127.0.0.1";
    c.tcpIdleTimeout = "60s";
    c.now = [clock = now] { return clock->load(); };
    c.listen = [](std::string) -> Result<std::shared_ptr<net::Listener>> {
      auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(1),
                                        netip::AddrPort(netip::Addr::V4Loopback(), 0));
      if (!l) return Fail(l.error());
      return std::shared_ptr<net::Listener>(std::move(*l));
    };
    if (auto r = server.Store(std::move(c)); !r) return r;
    if (auto r = server.Start(); !r) return r;
    port = server.Addrs().at(0).port();
    return {};
  }
};

ClientConfig ClientFor(uint16_t port, std::string user, std::string password, int64_t now) {
  ClientConfig c;
  c.profileName = "p";
  c.user = std::move(user);
  c.password = std::move(password);
  c.servers = {ServerEndpoint{"127.0.0.1", "", {PortBinding{port, "", TransportProtocol::kTCP}}}};
  c.now = [now] { return now; };
  c.dialer = [](async::Context, std::string, std::string address) -> async::Task<Result<net::ConnPtr>> {
    return [](std::string a) -> async::Task<Result<net::ConnPtr>> {
      auto ap = netip::ParseAddrPort(a);
      if (!ap) co_return Fail(ap.error());
      auto c = co_await net::DialTcp(*ap);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    }(std::move(address));
  };
  return c;
}

TEST(MieruSession, EchoAcrossLevelsAndModes) {
  struct Case {
    MultiplexingLevel level;
    HandshakeMode mode;
    size_t underlays;  // for three concurrent sessions
  };
  const Case cases[] = {
      {MultiplexingLevel::kOff, HandshakeMode::kStandard, 3},
      {MultiplexingLevel::kLow, HandshakeMode::kStandard, 1},
      {MultiplexingLevel::kHigh, HandshakeMode::kNoWait, 1},
  };
  for (const auto& tc : cases) {
    ServerFixture f;
    ASSERT_TRUE(f.Start({{"bob", "other"}, {"alice", "secret"}}));
    auto seen = std::make_shared<std::vector<std::string>>();
    async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));
    Client client;
    auto cfg = ClientFor(f.port, "alice", "secret", kT0 + 50);  // within the window
    cfg.multiplexing = tc.level;
    cfg.handshakeMode = tc.mode;
    // A pattern with paddings exercises the prefix and suffix paths.
    TrafficPattern p;
    p.padding.maxMiddle = 30;
    p.padding.maxEnd = 40;
    p.empty = false;
    cfg.pattern = p;
    ASSERT_TRUE(client.Store(cfg));
    ASSERT_TRUE(client.Start());
    Await(EchoThree(&client, tc.underlays, 100000));
    EXPECT_EQ(seen->size(), 3u);
    if (!seen->empty()) {
      EXPECT_EQ(seen->front(), "alice/example.com");
    }
    ASSERT_TRUE(client.Stop());
    ASSERT_TRUE(f.server.Stop());
  }
}

TEST(MieruSession, CloseWriteEndsPeerReadsAndKeepsOtherWay) {
  ServerFixture f;
  ASSERT_TRUE(f.Start({{"alice", "secret"}}));
  auto seen = std::make_shared<std::vector<std::string>>();
  async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));
  Client client;
  ASSERT_TRUE(client.Store(ClientFor(f.port, "alice", "secret", kT0)));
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

// The first bytes of an underlay as a client at time t would send them.
std::vector<uint8_t> FirstSegment(const std::string& user, const std::string& password, int64_t t,
                                  bool hint = true) {
  const auto key = UserKey(user, password, t);
  auto nonce = NewNonce(TrafficPattern{}, user);
  if (!hint) nonce[8] ^= 0xff;
  Cipher c(key, nonce);
  Metadata md;
  md.type = ProtocolType::kOpenSessionRequest;
  md.sessionID = 5;
  Request r;
  r.command = 1;
  r.domain = "h";
  r.port = 1;
  auto seg = SealSegment(c, md, EncodeRequest(r), 0, 3);
  std::vector<uint8_t> out(nonce.begin(), nonce.end());
  out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

// Sends bytes, ends the write side and returns what the server wrote back
// before it closed.
async::Task<Result<std::vector<uint8_t>>> Probe(uint16_t port, std::vector<uint8_t> bytes) {
  auto c = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), port));
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  if (auto w = co_await conn->Write(bytes); !w) co_return Fail(w.error());
  if (auto w = co_await conn->CloseWrite(); !w) co_return Fail(w.error());
  co_return co_await net::testutil::ReadAll(conn);
}

TEST(MieruSession, ServerStaysSilentForStrangersReplaysAndOldClocks) {
  ServerFixture f;
  ASSERT_TRUE(f.Start({{"alice", "secret"}}));
  auto seen = std::make_shared<std::vector<std::string>>();
  async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool answered;
  };
  auto good = FirstSegment("alice", "secret", kT0);
  std::vector<uint8_t> flipped = FirstSegment("alice", "secret", kT0);
  flipped[20] ^= 1;
  const Case cases[] = {
      {"right key", good, true},
      {"the same bytes again", good, false},
      {"wrong password", FirstSegment("alice", "wrong", kT0), false},
      {"unknown user", FirstSegment("eve", "secret", kT0), false},
      {"two minutes ahead", FirstSegment("alice", "secret", kT0 + 120), true},
      {"two minutes behind", FirstSegment("alice", "secret", kT0 - 120), true},
      {"three minutes ahead", FirstSegment("alice", "secret", kT0 + 180), false},
      {"a flipped bit", flipped, false},
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 40), false},
  };
  for (const auto& c : cases) {
    auto back = Await(Probe(f.port, c.bytes));
    ASSERT_TRUE(back) << c.what << ": " << back.error().Text();
    EXPECT_EQ(!back->empty(), c.answered) << c.what;
  }
  (void)f.server.Stop();
}

TEST(MieruSession, MandatoryHintRefusesHintlessNonces) {
  for (bool mandatory : {false, true}) {
    ServerFixture f;
    ServerConfig cfg;
    cfg.bindings = {PortBinding{1, "", TransportProtocol::kTCP}};
    cfg.users = {{"alice", "secret"}};
    cfg.userHintIsMandatory = mandatory;
    cfg.now = [] { return kT0; };
    cfg.listen = [](std::string) -> Result<std::shared_ptr<net::Listener>> {
      auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(1),
                                        netip::AddrPort(netip::Addr::V4Loopback(), 0));
      if (!l) return Fail(l.error());
      return std::shared_ptr<net::Listener>(std::move(*l));
    };
    ASSERT_TRUE(f.server.Store(cfg));
    ASSERT_TRUE(f.server.Start());
    const uint16_t port = f.server.Addrs().at(0).port();
    auto hintless = Await(Probe(port, FirstSegment("alice", "secret", kT0, false)));
    ASSERT_TRUE(hintless);
    EXPECT_EQ(hintless->empty(), mandatory);
    auto hinted = Await(Probe(port, FirstSegment("alice", "secret", kT0)));
    ASSERT_TRUE(hinted);
    EXPECT_FALSE(hinted->empty());
    (void)f.server.Stop();
  }
}

TEST(MieruSession, ServerClosesUnderlaysIdleWithoutSessions) {
  ServerFixture f;
  ServerConfig cfg;
  cfg.bindings = {PortBinding{1, "", TransportProtocol::kTCP}};
  cfg.users = {{"alice", "secret"}};
  cfg.tcpIdleTimeout = "1s";
  cfg.now = [] { return kT0; };
  cfg.listen = [](std::string) -> Result<std::shared_ptr<net::Listener>> {
    auto l =
        net::TcpListener::Listen(TestRuntime().ExecutorAt(1), netip::AddrPort(netip::Addr::V4Loopback(), 0));
    if (!l) return Fail(l.error());
    return std::shared_ptr<net::Listener>(std::move(*l));
  };
  ASSERT_TRUE(f.server.Store(cfg));
  ASSERT_TRUE(f.server.Start());
  auto seen = std::make_shared<std::vector<std::string>>();
  async::Spawn(TestRuntime().ExecutorAt(1), EchoServer(&f.server, seen));
  // Open a session and end it at once; the connection itself stays open on
  // our side, so only the server's idle rule can end it.
  const auto key = UserKey("alice", "secret", kT0);
  const auto nonce = NewNonce(TrafficPattern{}, "alice");
  Cipher c(key, nonce);
  Metadata open;
  open.type = ProtocolType::kOpenSessionRequest;
  open.sessionID = 5;
  std::vector<uint8_t> bytes(nonce.begin(), nonce.end());
  auto seg = SealSegment(c, open, EncodeRequest(Request{1, "h", {}, 1}), 0, 0);
  bytes.insert(bytes.end(), seg.begin(), seg.end());
  Metadata close;
  close.type = ProtocolType::kCloseSessionRequest;
  close.sessionID = 5;
  seg = SealSegment(c, close, {}, 0, 0);
  bytes.insert(bytes.end(), seg.begin(), seg.end());
  const uint16_t port = f.server.Addrs().at(0).port();
  auto ended = Await([](uint16_t p, std::vector<uint8_t> b) -> async::Task<Result<std::vector<uint8_t>>> {
    auto conn = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), p));
    if (!conn) co_return Fail(conn.error());
    net::ConnPtr cc = *conn;
    if (auto w = co_await cc->Write(b); !w) co_return Fail(w.error());
    co_return co_await net::testutil::ReadAll(cc);
  }(port, bytes));
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_FALSE(ended->empty());  // the answers came before the end
  EXPECT_EQ(seen->size(), 1u);
  (void)f.server.Stop();
}

}  // namespace
}  // namespace zarvo::mieru
