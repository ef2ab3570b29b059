// DialQuic against our QUIC server on loopback: the socket comes from the
// caller's packet dialer, is owned by the connection and is closed with it
// (and after a failed handshake).
#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "lib/quic/io/io.h"
#include "lib/quic/newreno.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::tuic::common {
namespace {

using async::Task;
using zarvo::testing::Await;

// A socket that tells when it was closed.
class WatchedSocket final : public net::PacketConn {
 public:
  WatchedSocket(net::PacketConnPtr pc, std::shared_ptr<std::atomic<int>> closed)
      : pc_(std::move(pc)), closed_(std::move(closed)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    return pc_->WriteTo(b, to);
  }
  void Close() override {
    if (!done_.exchange(true)) ++*closed_;
    pc_->Close();
  }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  net::PacketConnPtr pc_;
  std::shared_ptr<std::atomic<int>> closed_;
  std::atomic<bool> done_{false};
};

// The outbound's dialer as the tests see it: counts sockets and the
// remote address each was asked for.
class PacketDialer final : public constant::Dialer {
 public:
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  netip::AddrPort asked;

  Task<Result<net::ConnPtr>> DialContext(async::Context, std::string, std::string) override {
    co_return Fail(Error("no streams here"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    if (network != "udp" || !address.empty()) co_return Fail(Error("unexpected " + network + " " + address));
    asked = remote;
    auto pc =
        net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    ++*opened;
    co_return net::PacketConnPtr(std::make_shared<WatchedSocket>(*pc, closed));
  }
};

ssl::ConfigPtr ClientTls() {
  auto c = std::make_shared<ssl::Config>();
  c->ServerName = "quic.test";
  c->InsecureSkipVerify = true;
  c->NextProtos = {"h3"};
  return c;
}

std::shared_ptr<quicio::Endpoint> Server() {
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  EXPECT_TRUE(pc);
  quic::EndpointConfig ec;
  static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  ec.tls.certificates = {cert};
  ec.tls.alpn = {"h3"};
  return quicio::Endpoint::Listen(*pc, ec);
}

TEST(DialQuic, OverTheCallersSocket) {
  auto ep = Server();
  auto d = std::make_shared<PacketDialer>();
  const std::string addr = "127.0.0.1:" + std::to_string(ep->Addr().port());
  auto c = Await(DialQuic(async::Context::Background(), addr, {}, d, ClientTls(), {}, true, 20));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->TlsState().negotiated_protocol, "h3");
  EXPECT_EQ((*c)->RemoteAddr(), ep->Addr());
  EXPECT_EQ(d->asked, ep->Addr());
  EXPECT_EQ(d->opened->load(), 1);
  EXPECT_EQ(d->closed->load(), 0);
  auto accepted = Await(ep->Accept());
  ASSERT_TRUE(accepted);
  (*c)->CloseWithError(0, "");
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return d->closed->load() == 1; }));
  ep->Close();
}

// Installs by name on the connection's executor and reads what it has
// then: the window, or nothing when the controller stayed the same.
std::optional<quic::ByteCount> Install(const QuicConnPtr& c, std::string name, int cwnd, std::string profile,
                                       CongestionSenders senders = BuiltinCongestionSenders()) {
  auto run = [](QuicConnPtr c, std::string name, int cwnd, std::string profile,
                CongestionSenders senders) -> Task<std::optional<quic::ByteCount>> {
    auto* before = &c->Core().Recovery().Controller();
    SetCongestionController(*c, name, cwnd, profile, senders);
    auto& now = c->Core().Recovery().Controller();
    if (&now == before) co_return std::nullopt;
    co_return now.GetCongestionWindow();
  };
  return zarvo::testing::RunOn(c->GetExecutor(), run(c, std::move(name), cwnd, std::move(profile), senders));
}

// The option's name picks the controller of a dialed and of an accepted
// connection; names that select nothing, and senders this build lacks,
// keep the transport's own.
TEST(DialQuic, CongestionControllerByName) {
  auto ep = Server();
  auto d = std::make_shared<PacketDialer>();
  const std::string addr = "127.0.0.1:" + std::to_string(ep->Addr().port());
  quic::ConnectionConfig qc;
  qc.initial_packet_size = 1350;
  auto c = Await(DialQuic(async::Context::Background(), addr, {}, d, ClientTls(), qc, false, 0));
  ASSERT_TRUE(c) << c.error().Text();
  auto accepted = Await(ep->Accept());
  ASSERT_TRUE(accepted);
  for (const char* name : {"BBR", "bbr_orvo", "", "bbr", "bbr_orvo_v1", "cubic"})
    EXPECT_EQ(Install(*c, name, 0, ""), std::nullopt) << name;
  EXPECT_EQ(Install(*c, "new_reno", 100, ""), 32 * 1350);
  // The server's settings have the default packet size (1280).
  EXPECT_EQ(Install(*accepted, "new_reno", 0, ""), 32 * 1280);

  // A build with a BBR sender gets the profile and the sizes.
  std::optional<CongestionChoice> asked;
  CongestionSenders withBBR =
      [&asked](const CongestionChoice& ch) -> std::unique_ptr<quic::CongestionControl> {
    asked = ch;
    return std::make_unique<quic::NewReno>(ch.max_datagram_size, ch.initial_window, ch.max_window);
  };
  EXPECT_EQ(Install(*c, "bbr", 7, "aggressive", withBBR), 7 * 1350);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->bbr_profile, "aggressive");
  EXPECT_EQ(asked->max_window, 20'000 * 1350);

  // Data flows under the new controller.
  auto s = Await((*c)->OpenStreamSync());
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(300'000, 0x42);
  auto w = Await((*s)->Write(data));
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE(Await((*s)->CloseWrite()));
  auto peer = Await((*accepted)->AcceptStream());
  ASSERT_TRUE(peer);
  auto all = Await(net::testutil::ReadAll(*peer));
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, data);
  (*c)->CloseWithError(0, "");
  ep->Close();
}

TEST(DialQuic, FailuresCloseTheSocket) {
  auto d = std::make_shared<PacketDialer>();
  // Nobody answers: the handshake runs out of time and the socket goes.
  auto quiet =
      net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(quiet);
  quic::ConnectionConfig qc;
  qc.handshake_timeout = 300 * quic::kMillisecond;
  const std::string addr = "127.0.0.1:" + std::to_string((*quiet)->LocalAddr().port());
  auto c = Await(DialQuic(async::Context::Background(), addr, {}, d, ClientTls(), qc, false, 0));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), quicio::ErrHandshakeTimeout())) << c.error().Text();
  EXPECT_EQ(d->opened->load(), 1);
  EXPECT_EQ(d->closed->load(), 1);
  // An address without a port opens no socket.
  auto bad = Await(DialQuic(async::Context::Background(), "127.0.0.1", {}, d, ClientTls(), {}, false, 0));
  EXPECT_FALSE(bad);
  EXPECT_EQ(d->opened->load(), 1);
  // A cancelled dial ends at once, its socket closed.
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  auto gone = Await(DialQuic(ctx, addr, {}, d, ClientTls(), {}, false, 0));
  EXPECT_FALSE(gone);
  EXPECT_EQ(d->opened->load(), d->closed->load());
  (*quiet)->Close();
}

}  // namespace
}  // namespace zarvo::tuic::common
