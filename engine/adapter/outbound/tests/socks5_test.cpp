// The SOCKS5 outbound: what it offers and how it takes hostile or odd
// replies (a scripted server on loopback), the UDP association (relay
// address rules, the sender check, the watcher) and flows through dante.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/tests/stream_client_support.h"
#include "engine/common/net/udp.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/system_user.h"

namespace zarvo::outbound {
namespace {

using testutil::FlowTo;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

Socks5Option SocksTo(uint16_t port, std::string server = "127.0.0.1") {
  Socks5Option o;
  o.Name = "s";
  o.Server = std::move(server);
  o.Port = port;
  o.UDP = true;
  return o;
}

// One scripted control connection: the greeting the client sent is kept,
// then script goes out in one write; the connection stays open until the
// client closes it or the test closes `held`.
struct ScriptedSocks {
  Vec greeting;
  net::ConnPtr held;
};

Task<void> ServeSocksScript(std::shared_ptr<net::TcpListener> l, Vec script,
                            std::shared_ptr<ScriptedSocks> out) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  out->held = *c;
  Vec hello(3);
  if (auto r = co_await net::ReadFull(*c, hello); !r) co_return;
  out->greeting = hello;
  const net::ConstBytes s(script.data(), script.size());
  (void)co_await (*c)->Write(s);
  std::array<uint8_t, 256> sink{};
  while (co_await (*c)->Read(sink)) {
  }
  (*c)->Close();
}

TEST(Socks5Outbound, HandshakeAnswers) {
  const struct {
    const char* what;
    std::string user, pass;
    bool udp;
    Vec script;
    Vec greeting;
    std::string want;
  } cases[] = {
      {"password without user offers no auth",
       "",
       "pw",
       false,
       {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0},
       {5, 1, 0},
       "ok"},
      {"user offers user/password", "u", "", false, {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {5, 1, 2}, "ok"},
      {"server asks for a password we lack", "", "", false, {5, 2}, {5, 1, 0}, "auth failed"},
      {"bad version", "", "", false, {4, 0}, {5, 1, 0}, "SOCKS version error"},
      {"unknown method", "", "", false, {5, 0xff}, {5, 1, 0}, "SOCKS need auth"},
      {"association: bad version",
       "",
       "",
       true,
       {4, 0},
       {5, 1, 0},
       "client hanshake error: SOCKS version error"},
      {"association: domain relay",
       "",
       "",
       true,
       {5, 0, 5, 0, 0, 3, 1, 'a', 0, 53},
       {5, 1, 0},
       "invalid UDP bind address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Await([](std::string user, std::string pass, bool udp, Vec script, Vec greeting,
             std::string want) -> Task<void> {
      auto l = co_await testutil::ListenLoopback();
      CO_ASSERT_OK(l);
      auto ex = co_await boost::asio::this_coro::executor;
      auto seen = std::make_shared<ScriptedSocks>();
      async::Spawn(ex, ServeSocksScript(*l, script, seen));
      Socks5Option o = SocksTo((*l)->Addr().port());
      o.UserName = user;
      o.Password = pass;
      auto s = NewSocks5(o);
      CO_ASSERT_OK(s);
      auto bg = async::Context::Background();
      std::string got;
      if (udp) {
        auto flow = FlowTo("", netip::Addr::V4Loopback(), 53, constant::NetWork::UDP);
        auto pc = co_await (*s)->ListenPacketContext(bg, flow);
        got = pc ? "ok" : pc.error().Text();
        if (pc) (*pc)->Close();
      } else {
        auto flow = FlowTo("a.test", netip::Addr(), 80);
        auto conn = co_await (*s)->DialContext(bg, flow);
        got = conn ? "ok" : conn.error().Text();
        if (conn) (*conn)->Close();
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(seen->greeting, greeting);
      if (seen->held) seen->held->Close();
      (*l)->Close();
    }(c.user, c.pass, c.udp, c.script, c.greeting, c.want));
  }
}

Task<Result<net::Datagram>> SendTo(std::shared_ptr<net::UdpConn> u, Vec d, netip::AddrPort to) {
  const net::ConstBytes b(d.data(), d.size());
  auto w = co_await u->WriteTo(b, netip::Destination(to));
  if (!w) co_return Fail(w.error());
  co_return net::Datagram{*w, {}};
}

// Datagrams of the association test, built outside the coroutine (brace
// lists inside a coroutine frame trip GCC 12).
struct AssocBytes {
  Vec ping{'p', 'i', 'n', 'g'};
  Vec toIP{0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'p', 'i', 'n', 'g'};
  Vec toName{0, 0, 0, 3, 7, 'e', 'x', '.', 't', 'e', 's', 't', 0, 7, 'p', 'i', 'n', 'g'};
  Vec spoof{0, 0, 0, 1, 6, 6, 6, 6, 0, 1, 'x'};
  Vec pong{0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'p', 'o', 'n', 'g'};
  Vec pongPayload{'p', 'o', 'n', 'g'};
  std::vector<std::pair<Vec, std::string>> bad{
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1, 'x'}, "discarding fragmented payload"},
      {{0, 0, 0}, "insufficient length of packet"},
      {{0, 0, 0, 3, 1, 'a', 0, 1, 'x'}, "parse udp addr error"},
  };
  Vec Script(uint16_t relayPort) const {
    Vec v{5, 0, 5, 0, 0, 1, 0, 0, 0, 0};
    v.push_back(uint8_t(relayPort >> 8));
    v.push_back(uint8_t(relayPort));
    return v;
  }
};

// The relay answers "any address" at its port: datagrams go to the
// server's address at that port. Only the relay's datagrams reach the flow
// (a stranger's are dropped unseen); bad ones fail the read with the codec's
// texts; the server ending the control connection closes the flow.
TEST(Socks5Outbound, AssociationRelayAndSenderCheck) {
  Await([](std::shared_ptr<const AssocBytes> v) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto relay = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    CO_ASSERT_OK(relay);
    auto stranger = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    CO_ASSERT_OK(stranger);
    const uint16_t rp = (*relay)->LocalAddr().port();
    auto l = co_await testutil::ListenLoopback();
    CO_ASSERT_OK(l);
    auto seen = std::make_shared<ScriptedSocks>();
    async::Spawn(ex, ServeSocksScript(*l, v->Script(rp), seen));
    auto s = NewSocks5(SocksTo((*l)->Addr().port(), "localhost"));
    CO_ASSERT_OK(s);
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4({192, 0, 2, 1}), 53, constant::NetWork::UDP);
    auto pc = co_await (*s)->ListenPacketContext(bg, flow);
    CO_ASSERT_OK(pc);

    // Out: the SOCKS5 datagram at the relay, for an IP and for a name.
    const net::ConstBytes pb(v->ping.data(), v->ping.size());
    CO_ASSERT_OK(co_await (*pc)->WriteTo(
        pb, netip::Destination(netip::AddrPort(netip::Addr::V4({192, 0, 2, 1}), 53))));
    Vec buf(2048);
    auto got = co_await (*relay)->ReadFrom(buf);
    CO_ASSERT_OK(got);
    EXPECT_EQ(Vec(buf.begin(), buf.begin() + got->size), v->toIP);
    const netip::AddrPort client = got->from.ToAddrPort();
    CO_ASSERT_OK(co_await (*pc)->WriteTo(pb, netip::Destination::FromHost("ex.test", 7)));
    got = co_await (*relay)->ReadFrom(buf);
    CO_ASSERT_OK(got);
    EXPECT_EQ(Vec(buf.begin(), buf.begin() + got->size), v->toName);

    // In: a stranger's datagram first, then the relay's.
    CO_ASSERT_OK(co_await SendTo(*stranger, v->spoof, client));
    CO_ASSERT_OK(co_await SendTo(*relay, v->pong, client));
    Vec in(2048);
    auto d = co_await (*pc)->ReadFrom(in);
    CO_ASSERT_OK(d);
    EXPECT_EQ(Vec(in.begin(), in.begin() + d->size), v->pongPayload);
    EXPECT_EQ(d->from.ToAddrPort(), netip::AddrPort(netip::Addr::V4({192, 0, 2, 1}), 53));

    for (const auto& b : v->bad) {
      CO_ASSERT_OK(co_await SendTo(*relay, b.first, client));
      auto r = co_await (*pc)->ReadFrom(in);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().Text(), b.second);
    }

    // The server ends the association: the flow's socket closes.
    seen->held->Close();
    auto after = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(after);
    (*pc)->Close();
    (*relay)->Close();
    (*stranger)->Close();
    (*l)->Close();
  }(std::make_shared<const AssocBytes>()));
}

Task<void> UdpEcho(std::shared_ptr<net::UdpConn> u) {
  Vec buf(2048);
  for (;;) {
    auto d = co_await u->ReadFrom(buf);
    if (!d) co_return;
    const net::ConstBytes out(buf.data(), d->size);
    (void)co_await u->WriteTo(out, d->from);
  }
}

// TCP and UDP through dante, with method none and, where a system user can
// be made, username.
class DanteFlows : public ::testing::Test {
 protected:
  static Task<void> RunFlows(uint16_t dante, std::string user, std::string pass) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto target = co_await testutil::ListenLoopback();
    CO_ASSERT_OK(target);
    async::Spawn(ex, testutil::EchoServer(*target));
    auto echo = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    CO_ASSERT_OK(echo);
    async::Spawn(ex, UdpEcho(*echo));
    Socks5Option o = SocksTo(dante);
    o.UserName = user;
    o.Password = pass;
    auto s = NewSocks5(o);
    CO_ASSERT_OK(s);
    auto bg = async::Context::Background();
    auto tcpFlow = FlowTo("", netip::Addr::V4Loopback(), (*target)->Addr().port());
    auto c = co_await (*s)->DialContext(bg, tcpFlow);
    CO_ASSERT_OK(c);
    std::string over = "over dante";
    auto echoed = co_await testutil::RoundTrip(*c, over);
    CO_ASSERT_OK(echoed);
    EXPECT_EQ(*echoed, "over dante");
    (*c)->Close();

    const netip::AddrPort to = (*echo)->LocalAddr();
    auto udpFlow = FlowTo("", to.addr(), to.port(), constant::NetWork::UDP);
    auto pc = co_await (*s)->ListenPacketContext(bg, udpFlow);
    CO_ASSERT_OK(pc);
    const std::string text = "dgram";
    const Vec msg(text.begin(), text.end());
    const net::ConstBytes mb(msg.data(), msg.size());
    CO_ASSERT_OK(co_await (*pc)->WriteTo(mb, netip::Destination(to)));
    Vec in(2048);
    auto d = co_await (*pc)->ReadFrom(in);
    CO_ASSERT_OK(d);
    EXPECT_EQ(Vec(in.begin(), in.begin() + d->size), msg);
    EXPECT_EQ(d->from.ToAddrPort(), to);
    (*pc)->Close();
    (*echo)->Close();
    (*target)->Close();
  }
};

TEST_F(DanteFlows, MethodNone) {
  ZARVO_REQUIRE_PROGRAM("danted");
  zarvo::testing::TempDir dir;
  uint16_t port = 0;
  auto d = zarvo::testing::StartDante(dir.path(), &port, "none");
  ASSERT_TRUE(d);
  Await(RunFlows(port, "", ""));
}

TEST_F(DanteFlows, MethodUsername) {
  ZARVO_REQUIRE_PROGRAM("danted");
  if (geteuid() != 0) GTEST_SKIP() << "dante's username method needs a system user; not root";
  // A throwaway user with a password made for this run, removed at the end.
  zarvo::testing::ThrowawayUser made("zarvosocksout");
  if (!made.ok()) GTEST_SKIP() << "cannot create the test user";
  const std::string user = made.name(), pass = made.password();
  zarvo::testing::TempDir dir;
  uint16_t port = 0;
  auto d = zarvo::testing::StartDante(dir.path(), &port, "username");
  ASSERT_TRUE(d);
  Await(RunFlows(port, user, pass));
  auto wrong = Await([](uint16_t port, std::string user) -> Task<Result<constant::ConnPtr>> {
    Socks5Option o = SocksTo(port);
    o.UserName = user;
    o.Password = "wrong";
    auto s = NewSocks5(o);
    if (!s) co_return Fail(s.error());
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4Loopback(), 9);
    co_return co_await (*s)->DialContext(bg, flow);
  }(port, user));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "rejected username/password");
}

}  // namespace
}  // namespace zarvo::outbound
