// The "shadowquic" record as the outbound builds it: the QUIC settings'
// defaults and the version list (a bad name refused); and a TCP flow and a
// UDP association through our ShadowQUIC server on loopback, the JLS user
// reaching the server's flows and a wrong password never getting a flow.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/shadowquic.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "engine/transport/shadowquic/jls.h"
#include "engine/transport/shadowquic/shadowquic.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "engine/adapter/outbound/tests/echo_round_trips.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

TEST(ShadowQuicOutbound, Construction) {
  ShadowQuicOption o;
  o.Name = "sq";
  o.Server = "2001:db8::1";
  o.Port = 443;
  o.Username = "alice";
  o.Password = "pw";
  auto s = NewShadowQuic(o);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Addr(), "[2001:db8::1]:443");
  const auto& q = (*s)->QuicSettings();
  EXPECT_EQ(q.versions, std::vector<uint32_t>{shadowquic::kQUICVersion1});
  EXPECT_EQ(q.initial_stream_window, 1572864u);
  EXPECT_EQ(q.max_stream_window, 15728640u);
  EXPECT_EQ(q.initial_connection_window, 6710886u);
  EXPECT_EQ(q.max_connection_window, 67108864u);
  EXPECT_EQ(q.max_incoming_streams, 1024u);
  EXPECT_EQ(q.max_datagram_frame_size, 1400u);
  EXPECT_EQ(q.keep_alive, 0);
  EXPECT_EQ((*s)->TLSSettings().alpn, std::optional<std::vector<std::string>>(std::vector<std::string>{"h3"}));
  EXPECT_EQ((*s)->TLSSettings().server_name, "2001:db8::1");
  EXPECT_TRUE((*s)->SupportUDP());

  o.QUICVersions = {"v2", "v1", "2"};
  o.KeepAliveInterval = 15000;
  o.ReceiveWindowConn = 1 << 20;
  o.SNI = "www.example.com";
  auto v = NewShadowQuic(o);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v.value()->QuicSettings().versions,
            (std::vector<uint32_t>{shadowquic::kQUICVersion2, shadowquic::kQUICVersion1}));
  EXPECT_EQ(v.value()->QuicSettings().keep_alive, 15000 * quic::kMillisecond);
  EXPECT_EQ(v.value()->QuicSettings().max_stream_window, uint64_t(1) << 20);
  EXPECT_EQ(v.value()->TLSSettings().server_name, "www.example.com");

  o.QUICVersions = {"v1", "v3"};
  auto bad = NewShadowQuic(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported QUIC version \"v3\" (supported: v1, v2)");
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> flows;
};

net::Task<void> Echo(net::ConnPtr c) {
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

net::Task<void> EchoBack(constant::UDPPacketPtr p, netip::AddrPort to) {
  std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
  auto back = p->WriteBack(data, to);
  (void)co_await std::move(back);
}

net::Task<void> Flows(std::shared_ptr<ShadowQuic> good, std::shared_ptr<ShadowQuic> wrong) {
  auto tcp = testutil::ExpectTcpEcho(good);
  co_await std::move(tcp);
  auto udp = testutil::ExpectUdpEcho(good, netip::AddrPort(netip::Addr::V4({127, 0, 0, 9}), 53));
  auto pc = co_await std::move(udp);
  CO_ASSERT_TRUE(pc != nullptr);
  pc->Close();

  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::TCP;
  md->Host = "example.com";
  md->DstPort = 443;
  // The server hands a wrong password's attempt off and never answers it:
  // the caller's context ends the dial.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(500));
  auto refused = wrong->DialContext(ctx, md);
  EXPECT_FALSE((co_await std::move(refused)).has_value());
  cancel();
}

TEST(ShadowQuicOutbound, FlowsThroughTheServerWithJLS) {
  auto seen = std::make_shared<Seen>();
  shadowquic::ServerOption so;
  so.Endpoint.tls.certificates = {tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert()};
  so.Endpoint.tls.alpn = {"h3"};
  so.Endpoint.connection.enable_datagrams = true;
  auto jls = std::make_shared<shadowquic::JLSServer>(std::vector<jls::User>{{"alice", "pw"}});
  jls->Install(so.Endpoint.tls);
  so.UserOf = [jls](quicio::Connection& c) { return jls->UserOf(c); };
  so.HandOff = [](std::vector<uint8_t>, netip::AddrPort, const quicio::HandOffSend&) {};
  so.HandleTcpFn = [seen](net::ConnPtr c, socks5::Addr target, std::string user) -> Result<void> {
    {
      std::lock_guard lk(seen->mu);
      seen->flows.push_back(user + " " + target.String());
    }
    async::Spawn(c->GetExecutor(), Echo(c));
    return {};
  };
  so.HandleUdpFn = [seen](socks5::Addr target, constant::UDPPacketPtr p, std::string user) -> Result<void> {
    {
      std::lock_guard lk(seen->mu);
      seen->flows.push_back(user + " " + target.String());
    }
    if (auto ap = target.UDPAddr()) async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0), EchoBack(p, *ap));
    return {};
  };
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(pc);
  auto server = shadowquic::Server::NewServer(std::move(so), *pc);
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), [](std::shared_ptr<shadowquic::Server> s) -> net::Task<void> {
    auto serve = s->Serve();
    (void)co_await std::move(serve);
  }(server));

  ShadowQuicOption o;
  o.Name = "sq";
  o.Server = "127.0.0.1";
  o.Port = server->Addr().port();
  o.Username = "alice";
  o.Password = "pw";
  o.SNI = "www.example.com";
  auto good = NewShadowQuic(o);
  ASSERT_TRUE(good) << good.error().Text();
  o.Password = "wrong";
  auto wrong = NewShadowQuic(o);
  ASSERT_TRUE(wrong);
  zarvo::testing::Await(Flows(*good, *wrong), std::chrono::seconds(60));
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->flows, (std::vector<std::string>{"alice example.com:443", "alice 127.0.0.9:53"}));
  }
  EXPECT_TRUE((*good)->Close());
  EXPECT_TRUE((*wrong)->Close());
  server->Close();
}

}  // namespace
}  // namespace zarvo::outbound
