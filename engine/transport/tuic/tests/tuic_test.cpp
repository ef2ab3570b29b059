// Our TUIC client and server over loopback QUIC: TCP and UDP in both relay
// modes, the authentication orderings and time-out, Dissociate, the stream
// limit and a fresh dial after the server ended a connection; the pool's
// choices with fake clients on a manual clock.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/common/net/udp.h"
#include "engine/transport/tuic/common/quic.h"
#include "engine/transport/tuic/tuic.h"
#include "engine/transport/tuic/types/auth_gate.h"
#include "engine/transport/tuic/types/client_base.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::tuic {
namespace {

using async::Task;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;

const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class UdpDialer final : public constant::Dialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(async::Context, std::string, std::string) override {
    co_return Fail(Error("no streams here"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string, std::string, netip::AddrPort) override {
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }
};

Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await c->Write(net::ConstBytes(buf.data(), *n));
    if (!w) break;
  }
  c->Close();
}

Task<void> EchoPacket(constant::UDPPacketPtr p, netip::AddrPort from) {
  std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
  auto w = co_await p->WriteBack(data, from);
  (void)w;
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> targets, users, sources;
  std::vector<constant::UDPPacketPtr> packets;
  std::set<size_t> loops;  // of the TCP flows' connections
  std::atomic<int> tcp{0}, udp{0};
};

class TuicPair : public ::testing::Test {
 protected:
  // versions false: a server with no version enabled (no users, no tokens).
  void StartServer(Clock::duration authTimeout = std::chrono::seconds(30), bool versions = true) {
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(pc);
    ServerOption o;
    static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
    o.TlsConfig.certificates = {cert};
    o.TlsConfig.alpn = {"h3"};
    if (versions) {
      o.Users[kUser] = "secret";
      o.Tokens = {v4::GenTKN("other"), v4::GenTKN("token")};
    }
    o.AuthenticationTimeout = authTimeout;
    o.QuicConfig.enable_0rtt = true;
    o.MaxUdpRelayPacketSize = 1500;
    auto seen = seen_;
    o.HandleTcpFn = [seen](net::ConnPtr c, socks5::Addr target, std::string user) -> Result<void> {
      {
        std::lock_guard lk(seen->mu);
        seen->targets.push_back(target.String());
        seen->users.push_back(user);
        seen->loops.insert(c->GetExecutor() == zarvo::testing::TestRuntime().ExecutorAt(0) ? 0 : 1);
      }
      ++seen->tcp;
      async::Spawn(c->GetExecutor(), Echo(c));
      return {};
    };
    o.HandleUdpFn = [seen](socks5::Addr target, constant::UDPPacketPtr p, std::string user) -> Result<void> {
      {
        std::lock_guard lk(seen->mu);
        seen->targets.push_back(target.String());
        seen->users.push_back(user);
        seen->sources.push_back(p->LocalAddr().String());
        seen->packets.push_back(p);
      }
      ++seen->udp;
      if (auto ap = target.UDPAddr())
        async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0), EchoPacket(p, *ap));
      return {};
    };
    // The socket reads on loop 1; the connections take turns on both loops,
    // as the listener spreads them over the runtime's.
    auto turn = std::make_shared<std::atomic<size_t>>(0);
    auto s = Server::NewServer(std::move(o), *pc,
                               [turn] { return zarvo::testing::TestRuntime().ExecutorAt((*turn)++ % 2); });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), [](std::shared_ptr<Server> s) -> Task<void> {
      co_await s->Serve();
    }(server_));
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  static Task<Result<types::QuicConnPtr>> DialServer(async::Context ctx, uint16_t port,
                                                     std::shared_ptr<std::atomic<int>> dials,
                                                     std::shared_ptr<tlsengine::SessionCache> sessions) {
    ++*dials;
    auto tls = std::make_shared<ssl::Config>();
    tls->ServerName = "tuic.test";
    tls->InsecureSkipVerify = true;
    tls->NextProtos = {"h3"};
    quic::ConnectionConfig qc;
    qc.enable_datagrams = true;
    qc.enable_0rtt = sessions != nullptr;
    auto d = common::DialQuic(std::move(ctx), "127.0.0.1:" + std::to_string(port), {},
                              std::make_shared<UdpDialer>(), tls, qc, sessions != nullptr, 0, sessions);
    co_return co_await std::move(d);
  }
  types::DialFunc Dial(std::shared_ptr<tlsengine::SessionCache> sessions = nullptr) {
    auto port = server_->Addr().port();
    auto dials = dials_;
    return [port, dials, sessions](async::Context ctx) { return DialServer(std::move(ctx), port, dials, sessions); };
  }
  v5::ClientOption Option(std::string password = "secret") {
    v5::ClientOption o;
    o.Uuid = kUser;
    o.Password = std::move(password);
    o.ReleaseDelay = {};
    return o;
  }

  std::shared_ptr<Server> server_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
};

constant::MetadataPtr Flow(std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  if (auto ip = netip::ParseAddr(host)) {
    m->DstIP = *ip;
  } else {
    m->Host = std::move(host);
  }
  m->DstPort = port;
  return m;
}

Task<Result<std::string>> RoundTrip(net::ConnPtr c, std::string text) {
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!w) co_return Fail(w.error());
  std::string got(text.size(), '\0');
  auto r = co_await net::ReadFull(c, net::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (!r) co_return Fail(r.error());
  co_return got;
}

// One flow to example.com:80 through pool, echoed back.
void EchoThrough(PoolClient& pool, const std::string& text) {
  auto c = Await(pool.DialContext(async::Context::Background(), Flow("example.com", 80)));
  ASSERT_TRUE(c) << c.error().Text();
  auto got = Await(RoundTrip(*c, text));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, text);
  (*c)->Close();
}

TEST_F(TuicPair, TcpFlowsShareOneConnection) {
  StartServer();
  auto pool = std::make_shared<PoolClient>(std::nullopt, Option(), Dial());
  for (int i = 0; i < 3; ++i) EchoThrough(*pool, "hello " + std::to_string(i));
  EXPECT_EQ(dials_->load(), 1);
  std::lock_guard lk(seen_->mu);
  ASSERT_EQ(seen_->targets.size(), 3u);
  EXPECT_EQ(seen_->targets[0], "example.com:80");
  utils::UUID u;
  u.bytes = kUser;
  EXPECT_EQ(seen_->users[0], u.String());
}

Task<Result<std::vector<uint8_t>>> UdpRoundTrip(net::PacketConnPtr pc, std::vector<uint8_t> payload, netip::AddrPort to) {
  auto w = co_await pc->WriteTo(payload, netip::Destination(to));
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> buf(70000);
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  buf.resize(r->size);
  co_return buf;
}

TEST_F(TuicPair, UdpBothRelayModes) {
  StartServer();
  const auto to = *netip::ParseAddrPort("192.0.2.53:53");
  struct Case {
    types::UdpRelayMode mode;
    int relay;  // 0: the default
  };
  // The last relay size is more than a datagram takes: the refusal makes
  // the client cut the packet to the size it names.
  for (auto c : {Case{types::UdpRelayModeNative, 0}, Case{types::UdpRelayModeQuic, 0},
                 Case{types::UdpRelayModeNative, 65535}}) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 100000 + c.relay);
    auto o = Option();
    o.UdpRelayMode = c.mode;
    if (c.relay) o.MaxUdpRelayPacketSize = c.relay;
    auto pool = std::make_shared<PoolClient>(std::nullopt, o, Dial());
    auto pc = Await(pool->ListenPacket(async::Context::Background(), Flow("192.0.2.53", 53)));
    ASSERT_TRUE(pc) << pc.error().Text();
    // Small, then large enough to be cut into fragments both ways.
    for (size_t n : {100u, 3000u}) {
      std::vector<uint8_t> payload(n);
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
      auto back = Await(UdpRoundTrip(*pc, payload, to));
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, payload);
    }
    (*pc)->Close();
  }
  std::lock_guard lk(seen_->mu);
  ASSERT_GE(seen_->sources.size(), 4u);
  EXPECT_EQ(seen_->targets[0], "192.0.2.53:53");
  EXPECT_TRUE(seen_->sources[0].starts_with("tuic-")) << seen_->sources[0];
  EXPECT_EQ(seen_->sources[0], seen_->sources[1]);  // one association, one source
  EXPECT_NE(seen_->sources[0], seen_->sources[2]);  // another connection
}

// Connections of separate clients run on different loops, each serving
// its flows there.
TEST_F(TuicPair, ConnectionsSpreadOverLoops) {
  StartServer();
  std::vector<std::shared_ptr<PoolClient>> pools;
  for (int i = 0; i < 4; ++i) {
    pools.push_back(std::make_shared<PoolClient>(std::nullopt, Option(), Dial()));
    EchoThrough(*pools.back(), "loop " + std::to_string(i));
  }
  EXPECT_EQ(dials_->load(), 4);
  std::lock_guard lk(seen_->mu);
  EXPECT_EQ(seen_->loops, (std::set<size_t>{0, 1}));
}

TEST_F(TuicPair, StreamLimitAndPoolRetry) {
  StartServer();
  auto o = Option();
  o.MaxOpenStreams = 2;
  auto client = v5::NewClient(o, false, Dial());
  auto a = Await(client->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(a);
  auto b = Await(client->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrTooManyOpenStreams()));
  EXPECT_EQ(client->OpenStreams(), 1);
  (*a)->Close();
  EXPECT_EQ(client->OpenStreams(), 0);

  // The pool makes a fresh client for a refusal and keeps both.
  auto pool = std::make_shared<PoolClient>(std::nullopt, o, Dial());
  auto first = Await(pool->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(first);
  auto second = Await(pool->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(pool->Clients(false).size(), 2u);
}

TEST_F(TuicPair, WrongPasswordThenAFreshConnection) {
  StartServer();
  auto client = v5::NewClient(Option("wrong"), false, Dial());
  auto c = Await(client->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(c) << c.error().Text();  // nothing is awaited
  auto got = Await(RoundTrip(*c, "x"));
  EXPECT_FALSE(got);
  EXPECT_EQ(seen_->tcp.load(), 0);
  // The ended connection is forgotten: the next flow dials again.
  ASSERT_TRUE(WaitUntil([&] {
    auto again = Await(client->DialContext(async::Context::Background(), Flow("a.test", 1)));
    if (again) (*again)->Close();
    return dials_->load() >= 2;
  }));
}

v4::ClientOption V4Option(std::string token = "token") {
  v4::ClientOption o;
  o.Token = v4::GenTKN(token);
  o.ReleaseDelay = {};
  return o;
}

// Version 4 on the same port: TCP with and without fast open, UDP in both
// modes, a wrong token.
TEST_F(TuicPair, Version4BesideVersion5) {
  StartServer();
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    auto o = V4Option();
    o.FastOpen = fast;
    auto pool = std::make_shared<PoolClient>(o, Option(), Dial());  // the v4 option wins
    auto c = Await(pool->DialContext(async::Context::Background(), Flow("example.com", 80)));
    ASSERT_TRUE(c) << c.error().Text();
    auto got = Await(RoundTrip(*c, "four"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "four");
  }
  {
    std::lock_guard lk(seen_->mu);
    EXPECT_EQ(seen_->users.back(), "");  // version 4 names no user
  }
  const auto to = *netip::ParseAddrPort("192.0.2.53:53");
  for (auto mode : {types::UdpRelayModeNative, types::UdpRelayModeQuic}) {
    auto o = V4Option();
    o.UdpRelayMode = mode;
    auto pool = std::make_shared<PoolClient>(o, std::nullopt, Dial());
    auto pc = Await(pool->ListenPacket(async::Context::Background(), Flow("192.0.2.53", 53)));
    ASSERT_TRUE(pc) << pc.error().Text();
    std::vector<uint8_t> payload(1000, 0x5A);
    auto back = Await(UdpRoundTrip(*pc, payload, to));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, payload);
    // Native mode refuses what one datagram does not carry.
    if (mode == types::UdpRelayModeNative) {
      auto big = Await((*pc)->WriteTo(std::vector<uint8_t>(1253), netip::Destination(to)));
      ASSERT_FALSE(big);
      EXPECT_TRUE(As<types::DatagramTooLarge>(big.error()));
    }
    (*pc)->Close();
  }
  auto wrong = std::make_shared<PoolClient>(V4Option("nope"), std::nullopt, Dial());
  auto c = Await(wrong->DialContext(async::Context::Background(), Flow("example.com", 80)));
  EXPECT_FALSE(c);
}

Task<tlsengine::ConnectionState> TlsStateOf(types::QuicConnPtr c) { co_return c->TlsState(); }

// Dials through inner and keeps the connection it made in last.
Task<Result<types::QuicConnPtr>> DialKeeping(types::DialFunc inner, std::shared_ptr<types::QuicConnPtr> last,
                                             async::Context ctx) {
  auto d = inner(std::move(ctx));
  auto c = co_await std::move(d);
  if (c) *last = *c;
  co_return c;
}

// With a ticket from the first connection the second one sends its first
// flow in 0-RTT; the Authenticate follows once the handshake is done.
TEST_F(TuicPair, ReduceRttResumesInEarlyData) {
  StartServer();
  auto sessions = tlsengine::NewSessionCache(4);
  auto first = v5::NewClient(Option(), false, Dial(sessions));
  auto a = Await(first->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(Await(RoundTrip(*a, "one")));
  ASSERT_TRUE(WaitUntil([&] { return sessions->Get("tuic.test").has_value(); }));
  auto last = std::make_shared<types::QuicConnPtr>();
  auto inner = Dial(sessions);
  types::DialFunc keep = [inner, last](async::Context ctx) { return DialKeeping(inner, last, std::move(ctx)); };
  auto second = v5::NewClient(Option(), false, keep);
  auto b = Await(second->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(b) << b.error().Text();
  auto got = Await(RoundTrip(*b, "two"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "two");
  ASSERT_TRUE(*last);
  auto state = zarvo::testing::RunOn((*last)->GetExecutor(), TlsStateOf(*last));
  EXPECT_TRUE(state.did_resume);
  EXPECT_TRUE(state.early_data_accepted);
}

std::optional<quicio::ApplicationError> AppError(const types::QuicConnPtr& c) {
  auto r = Await(c->WaitClosed());
  auto e = c->CloseError();
  if (!e) return std::nullopt;
  if (const auto* a = As<quicio::ApplicationError>(*e)) return *a;
  return std::nullopt;
}

// Concurrent first uses share one dial; a client closed with nothing open
// ends its connection with its own code at once, one with a stream open
// when that stream is released.
TEST_F(TuicPair, OneDialAndTheClosedClientsEnd) {
  StartServer();
  auto last = std::make_shared<types::QuicConnPtr>();
  auto inner = Dial();
  types::DialFunc keep = [inner, last](async::Context ctx) { return DialKeeping(inner, last, std::move(ctx)); };
  auto client = v5::NewClient(Option(), false, keep);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto c = Await(client->DialContext(async::Context::Background(), Flow("a.test", 1)));
      if (c) {
        ++ok;
        (*c)->Close();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(dials_->load(), 1);
  EXPECT_EQ(client->OpenStreams(), 0);
  client->Close();
  auto e = AppError(*last);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, types::kCloseClient);
  EXPECT_EQ(e->reason, "tuic: client closed");

  auto busy = v5::NewClient(Option(), false, keep);
  auto c = Await(busy->DialContext(async::Context::Background(), Flow("a.test", 1)));
  ASSERT_TRUE(c);
  busy->Close();
  ASSERT_TRUE(Await(RoundTrip(*c, "still")));  // a closed client still serves what is open
  (*c)->Close();
  auto f = AppError(*last);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, types::kCloseClient);
}

// A raw QUIC connection speaking the commands by hand.
class RawClient {
 public:
  explicit RawClient(types::QuicConnPtr c) : c_(std::move(c)) {}
  Task<Result<void>> Authenticate(std::string password) {
    auto t = co_await v5::GenToken(c_, kUser, password);
    if (!t) co_return Fail(t.error());
    v5::AuthenticateCmd a;
    a.uuid = kUser;
    a.token = *t;
    auto cmd = v5::EncodeAuthenticate(a);
    co_return co_await types::SendOnUniStream(c_, std::move(cmd));
  }
  const types::QuicConnPtr& conn() const { return c_; }

 private:
  types::QuicConnPtr c_;
};



TEST_F(TuicPair, EarlyStreamWaitsForAuthenticate) {
  StartServer();
  auto conn = Await(Dial()(async::Context::Background()));
  ASSERT_TRUE(conn) << conn.error().Text();
  RawClient raw(*conn);
  auto s = Await(types::OpenStream(*conn, true));
  ASSERT_TRUE(s);
  auto sc = std::make_shared<types::StreamConn>(*s);
  auto connect = v5::EncodeConnect(v5::NewAddressAddrPort(*netip::ParseAddrPort("10.1.2.3:8080")));
  connect.insert(connect.end(), {'h', 'i'});
  ASSERT_TRUE(Await(sc->Write(connect)));
  // Nothing is handed over before the decision; odd first bytes change nothing.
  (void)Await(types::SendDatagram(*conn, {}));
  ASSERT_TRUE(Await(types::SendDatagram(*conn, {6, 1, 2})));
  auto odd = Await(types::OpenStream(*conn, true));
  ASSERT_TRUE(odd);
  auto oddc = std::make_shared<types::StreamConn>(*odd);
  ASSERT_TRUE(Await(oddc->Write(std::vector<uint8_t>{6, 0})));
  std::vector<uint8_t> one(1);
  auto closed = Await(oddc->Read(one));
  EXPECT_FALSE(closed && *closed > 0);  // a stream with first byte 6 is closed
  EXPECT_EQ(seen_->tcp.load(), 0);
  ASSERT_TRUE(Await(raw.Authenticate("secret")));
  std::vector<uint8_t> back(2);
  ASSERT_TRUE(Await(net::ReadFull(sc, back)));
  EXPECT_EQ(back, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(seen_->tcp.load(), 1);
  // A second Authenticate, even a wrong one, changes nothing.
  ASSERT_TRUE(Await(raw.Authenticate("wrong")));
  auto again = Await(types::OpenStream(*conn, true));
  ASSERT_TRUE(again);
  auto ac = std::make_shared<types::StreamConn>(*again);
  ASSERT_TRUE(Await(ac->Write(connect)));
  std::vector<uint8_t> echo(2);
  EXPECT_TRUE(Await(net::ReadFull(ac, echo)));
  EXPECT_EQ(seen_->tcp.load(), 2);
  (*conn)->CloseWithError(0, "");
}

TEST_F(TuicPair, AuthenticationTimeoutAndFailure) {
  StartServer(std::chrono::milliseconds(200));
  auto silent = Await(Dial()(async::Context::Background()));
  ASSERT_TRUE(silent);
  auto e = AppError(*silent);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, types::kCloseAuthTimeout);
  EXPECT_EQ(e->reason, "AuthenticationTimeout");

  auto wrong = Await(Dial()(async::Context::Background()));
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(Await(RawClient(*wrong).Authenticate("nope")));
  auto f = AppError(*wrong);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, types::kCloseAuthFailed);
  EXPECT_EQ(f->reason, "AuthenticationFailed");
}

// Time moved by hand for the clients' release delay.
struct ManualSleeper {
  std::mutex mu;
  Clock::duration now{};
  std::vector<Clock::duration> asked;
  int checks = 0;  // times a sleeper looked at the clock
  async::Notifier moved;

  void Advance(Clock::duration d) {
    {
      std::lock_guard lk(mu);
      now += d;
    }
    moved.Notify();
  }
  int Checks() {
    std::lock_guard lk(mu);
    return checks;
  }
  static Task<void> Sleep(std::shared_ptr<ManualSleeper> m, Clock::duration d) {
    Clock::duration until;
    {
      std::lock_guard lk(m->mu);
      until = m->now + d;
      m->asked.push_back(d);
    }
    for (;;) {
      const uint64_t gen = m->moved.Generation();
      {
        std::lock_guard lk(m->mu);
        ++m->checks;
        if (m->now >= until) co_return;
      }
      auto w = m->moved.Wait(gen);
      if (!co_await std::move(w)) co_return;
    }
  }
};

// A closed stream still counts for 5 s, not a moment less (both versions).
TEST_F(TuicPair, StreamCountsUntilTheReleaseDelay) {
  StartServer();
  for (int version : {5, 4}) {
    SCOPED_TRACE(version);
    auto clock = std::make_shared<ManualSleeper>();
    types::SleepFunc sleep = [clock](Clock::duration d) { return ManualSleeper::Sleep(clock, d); };
    types::ClientPtr client;
    if (version == 5) {
      auto o = Option();
      o.ReleaseDelay = std::chrono::seconds(5);
      o.Sleep = sleep;
      client = v5::NewClient(o, false, Dial());
    } else {
      auto o = V4Option();
      o.ReleaseDelay = std::chrono::seconds(5);
      o.Sleep = sleep;
      client = v4::NewClient(o, false, Dial());
    }
    auto c = Await(client->DialContext(async::Context::Background(), Flow("a.test", 1)));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(Await(RoundTrip(*c, "x")));
    (*c)->Close();
    ASSERT_TRUE(WaitUntil([&] { return clock->Checks() == 1; }));
    {
      std::lock_guard lk(clock->mu);
      EXPECT_EQ(clock->asked, std::vector<Clock::duration>{std::chrono::seconds(5)});
    }
    clock->Advance(std::chrono::milliseconds(4999));
    ASSERT_TRUE(WaitUntil([&] { return clock->Checks() == 2; }));
    EXPECT_EQ(client->OpenStreams(), 1);
    clock->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitUntil([&] { return client->OpenStreams() == 0; }));
  }
}

// A server with no version enabled still closes a silent connection at the
// time-out rather than at its idle time-out.
TEST_F(TuicPair, NoEnabledVersionClosesAtTheTimeout) {
  StartServer(std::chrono::milliseconds(200), false);
  auto conn = Await(Dial()(async::Context::Background()));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto e = AppError(*conn);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, types::kCloseAuthTimeout);
  EXPECT_EQ(e->reason, "AuthenticationTimeout");
}

TEST_F(TuicPair, DissociateEndsRepliesAndANewPacketStartsAfresh) {
  StartServer();
  auto conn = Await(Dial()(async::Context::Background()));
  ASSERT_TRUE(conn);
  RawClient raw(*conn);
  ASSERT_TRUE(Await(raw.Authenticate("secret")));
  v5::Packet p;
  p.assocID = 7;
  p.addr = v5::NewAddressAddrPort(*netip::ParseAddrPort("192.0.2.1:9"));
  p.data = {1, 2, 3};
  p.size = 3;
  std::vector<uint8_t> d;
  v5::EncodePacket(p, d);
  ASSERT_TRUE(Await(types::SendDatagram(*conn, d)));
  ASSERT_TRUE(WaitUntil([&] { return seen_->udp.load() == 1; }));
  constant::UDPPacketPtr held;
  {
    std::lock_guard lk(seen_->mu);
    held = seen_->packets[0];
    EXPECT_TRUE(seen_->sources[0].ends_with("-7")) << seen_->sources[0];
  }
  ASSERT_TRUE(Await(types::SendOnUniStream(*conn, v5::EncodeDissociate(7))));
  ASSERT_TRUE(WaitUntil([&] {
    auto w = Await(held->WriteBack(std::vector<uint8_t>{1}, *netip::ParseAddrPort("192.0.2.1:9")));
    return !w && Is(w.error(), errs::Closed());
  }));
  ASSERT_TRUE(Await(types::SendDatagram(*conn, d)));
  ASSERT_TRUE(WaitUntil([&] { return seen_->udp.load() == 2; }));
  (*conn)->CloseWithError(0, "");
}

// ---- bounds ----

// An association's queue keeps what came first and drops the rest while full.
TEST(Bounds, AssociationQueueDropsWhenFull) {
  types::Inbox<int> in(nullptr, 2);
  for (int i = 1; i <= 3; ++i) in.Push(i);
  EXPECT_EQ(in.queue, (std::deque<int>{1, 2}));
  in.queue.pop_front();
  in.Push(4);
  EXPECT_EQ(in.queue, (std::deque<int>{2, 4}));
}

Task<void> Admit(types::AuthGate* gate, size_t max, std::shared_ptr<std::atomic<int>> admitted) {
  auto a = gate->AdmitPacket(max);
  if (co_await std::move(a)) ++*admitted;
}

// Packets waiting for the decision are bounded: one past the bound is
// dropped at once, those waiting pass once the client is accepted.
TEST(Bounds, PacketsBeforeAuthentication) {
  types::AuthGate gate;
  constexpr size_t kMax = 256;
  auto admitted = std::make_shared<std::atomic<int>>(0);
  for (size_t i = 0; i < kMax; ++i) async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0), Admit(&gate, kMax, admitted));
  ASSERT_TRUE(WaitUntil([&] { return gate.Pending() == kMax; }));
  EXPECT_FALSE(Await(gate.AdmitPacket(kMax)));
  EXPECT_EQ(gate.Pending(), kMax);
  ASSERT_TRUE(gate.Decide(types::AuthGate::kAccepted, "u"));
  ASSERT_TRUE(WaitUntil([&] { return admitted->load() == static_cast<int>(kMax); }));
  EXPECT_EQ(gate.Pending(), 0u);
  EXPECT_TRUE(Await(gate.AdmitPacket(kMax)));
}

// ---- the pool, with fake clients and a manual clock ----

struct FakeClient final : types::Client {
  int id = 0;
  int64_t open = 0;
  bool refuse = false, closed = false;
  Clock::time_point visited{};
  Task<Result<net::ConnPtr>> DialContext(async::Context, constant::MetadataPtr) override {
    if (refuse) co_return Fail(ErrTooManyOpenStreams());
    ++open;
    co_return net::ConnPtr();
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, constant::MetadataPtr) override {
    ++open;
    co_return net::PacketConnPtr();
  }
  void Close() override { closed = true; }
  int64_t OpenStreams() const override { return open; }
  Clock::time_point LastVisited() const override { return visited; }
  void SetLastVisited(Clock::time_point t) override { visited = t; }
};

TEST(Pool, PicksLeastLoadedNewestAndClosesIdle) {
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(10));
  std::vector<std::shared_ptr<FakeClient>> made;
  auto pool = std::make_shared<PoolClient>(
      [&made](bool) {
        auto c = std::make_shared<FakeClient>();
        c->id = static_cast<int>(made.size()) + 1;
        made.push_back(c);
        return c;
      },
      [now] { return *now; });
  auto dial = [&] { return Await(pool->DialContext(async::Context::Background(), Flow("a.test", 1))); };
  ASSERT_TRUE(dial());  // client 1, 1 stream
  EXPECT_EQ(made.size(), 1u);
  (void)Await(pool->ListenPacket(async::Context::Background(), Flow("1.2.3.4", 1)));
  EXPECT_EQ(made.size(), 2u);  // UDP has its own client
  made[0]->refuse = true;
  ASSERT_TRUE(dial());  // refused: client 3 made and used
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(pool->Clients(false).front(), made[2]);
  made[0]->refuse = false;
  made[0]->open = 3;
  made[2]->open = 1;
  ASSERT_TRUE(dial());
  EXPECT_EQ(made[2]->open, 2);  // the least loaded
  made[0]->open = 2;
  ASSERT_TRUE(dial());
  EXPECT_EQ(made[2]->open, 3);  // ties: the newest
  // Idle clients other than the pick go after 30 minutes.
  made[0]->open = 0;
  made[0]->visited = *now - std::chrono::minutes(29);
  made[2]->open = 0;
  made[2]->visited = *now;
  ASSERT_TRUE(dial());
  EXPECT_FALSE(made[0]->closed);
  made[2]->open = 0;
  made[0]->visited = *now - std::chrono::minutes(31);
  ASSERT_TRUE(dial());
  EXPECT_TRUE(made[0]->closed);
  EXPECT_EQ(pool->Clients(false).size(), 1u);
  // A sole idle client is reused, however long it was idle.
  *now += std::chrono::hours(5);
  made[2]->open = 0;
  ASSERT_TRUE(dial());
  EXPECT_FALSE(made[2]->closed);
}

}  // namespace
}  // namespace zarvo::tuic
