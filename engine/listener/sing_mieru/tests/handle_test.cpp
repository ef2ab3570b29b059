// The session handler behind a mieru server on loopback, in front of a
// tunnel that records its flows; clients are the mieru client itself.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/listener/sing_mieru/sing_mieru.h"
#include "engine/transport/socks5/socks5.h"
#include "tests/support/coro.h"
#include "tests/support/flow_recorder.h"

namespace zarvo::sing_mieru {
namespace {

using async::Task;
using zarvo::testing::Await;
using zarvo::testing::TestRuntime;
using Vec = std::vector<uint8_t>;

using Recorder = zarvo::testing::FlowRecorder;

Task<void> Serve(std::shared_ptr<mieru::Server> s, std::shared_ptr<Recorder> t) {
  for (;;) {
    auto a = co_await s->Accept();
    if (!a) co_return;
    const auto ex = a->conn->GetExecutor();
    async::Spawn(ex, Handle(std::move(*a), t, {inbound::WithInName("in")}));
  }
}

struct Fixture {
  std::shared_ptr<mieru::Server> server = std::make_shared<mieru::Server>();
  std::shared_ptr<Recorder> tunnel = std::make_shared<Recorder>();
  mieru::Client client;

  Fixture() {
    mieru::ServerConfig sc;
    sc.bindings = {mieru::PortBinding{1, "", mieru::TransportProtocol::kTCP}};
    sc.users = {{"alice", "secret"}};
    sc.listen = [](std::string) -> Result<std::shared_ptr<net::Listener>> {
      auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(1),
                                        netip::AddrPort(netip::Addr::V4Loopback(), 0));
      if (!l) return Fail(l.error());
      return std::shared_ptr<net::Listener>(std::move(*l));
    };
    EXPECT_TRUE(server->Store(sc));
    EXPECT_TRUE(server->Start());
    async::Spawn(TestRuntime().ExecutorAt(1), Serve(server, tunnel));
    mieru::ClientConfig cc;
    cc.user = "alice";
    cc.password = "secret";
    const int port = server->Addrs().at(0).port();
    cc.servers = {mieru::ServerEndpoint{
        "127.0.0.1", "", {mieru::PortBinding{port, "", mieru::TransportProtocol::kTCP}}}};
    cc.dialer = [](async::Context, std::string, std::string address) { return DialText(std::move(address)); };
    EXPECT_TRUE(client.Store(cc));
    EXPECT_TRUE(client.Start());
  }
  ~Fixture() {
    (void)client.Stop();
    (void)server->Stop();
  }
  static Task<Result<net::ConnPtr>> DialText(std::string a) {
    auto ap = netip::ParseAddrPort(a);
    if (!ap) co_return Fail(ap.error());
    auto c = co_await net::DialTcp(*ap);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
};

Task<Result<Vec>> ReadToEnd(net::ConnPtr c) {
  Vec all, buf(1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return all;
      co_return Fail(n.error());
    }
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(MieruHandle, ConnectFlowsCarryUserAndDestination) {
  Fixture f;
  struct Case {
    mieru::NetAddrSpec dst;
    std::string host, ip;
  };
  Vec mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 7;
  const Case cases[] = {
      {{"tcp", "example.com", {}, 443}, "example.com", "invalid IP"},
      {{"tcp", "", mapped, 80}, "", "10.0.0.7"},
      {{"tcp", "", {192, 0, 2, 1}, 80}, "", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    auto body = Await([](mieru::Client* cl, mieru::NetAddrSpec d) -> Task<Result<Vec>> {
      auto dial = cl->DialContext(async::Context::Background(), std::move(d));
      auto s = co_await std::move(dial);
      if (!s) co_return Fail(s.error());
      co_return co_await ReadToEnd(*s);
    }(&f.client, c.dst));
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, (Vec{'o', 'k'}));
    auto m = f.tunnel->TCP().back();
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.ToString(), c.ip);
    EXPECT_EQ(m.DstPort, c.dst.port);
    EXPECT_EQ(m.Type, constant::Type::MIERU);
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.InName, "in");
    EXPECT_EQ(m.SrcIP.ToString(), "127.0.0.1");
    EXPECT_NE(m.InPort, 0);
  }
}

TEST(MieruHandle, UdpAssociationEndsAtTheFirstBadDatagram) {
  Fixture f;
  auto r = Await([](mieru::Client* cl) -> Task<Result<Vec>> {
    auto dial =
        cl->DialContext(async::Context::Background(), mieru::NetAddrSpec{"udp", "", {192, 0, 2, 9}, 53});
    auto s = co_await std::move(dial);
    if (!s) co_return Fail(s.error());
    auto pc = mieru::NewUDPAssociation(*s);
    const netip::Destination to(*netip::ParseAddrPort("192.0.2.9:53"));
    for (uint8_t i = 0; i < 2; ++i) {
      const Vec q = {i};
      if (auto w = co_await pc->WriteTo(q, to); !w) co_return Fail(w.error());
      Vec back(16);
      auto d = co_await pc->ReadFrom(back);
      if (!d) co_return Fail(d.error());
      if (d->size != 1 || back[0] != i) co_return Fail(Error("bad echo"));
      if (d->from.ToAddrPort().ToString() != "192.0.2.9:53") co_return Fail(Error("bad sender"));
    }
    // Not a SOCKS5 UDP request (fragment number set): the association ends.
    const Vec bad = mieru::EncapsulateDatagram(Vec{0, 0, 1, 1, 1, 2, 3, 4, 0, 53, 9});
    if (auto w = co_await (*s)->Write(bad); !w) co_return Fail(w.error());
    co_return co_await ReadToEnd(*s);
  }(&f.client));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  auto udp = f.tunnel->UDP();
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0].InUser, "alice");
  EXPECT_EQ(udp[0].Type, constant::Type::MIERU);
  EXPECT_EQ(udp[0].DstIP.ToString(), "192.0.2.9");
}

TEST(MieruHandle, OtherCommandsCloseAfterTheReply) {
  auto tunnel = std::make_shared<Recorder>();
  auto got = Await([](std::shared_ptr<Recorder> t) -> Task<Result<Vec>> {
    auto pair = co_await net::testutil::MakeTcpPair();
    mieru::Request bind;
    bind.command = 2;
    bind.domain = "h";
    bind.port = 1;
    async::Spawn(pair.b->GetExecutor(), HandleConn(pair.b, "alice", t, bind, {}));
    co_return co_await ReadToEnd(pair.a);
  }(tunnel));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, mieru::EncodeReply(0));
  EXPECT_TRUE(tunnel->TCP().empty());
}

}  // namespace
}  // namespace zarvo::sing_mieru
