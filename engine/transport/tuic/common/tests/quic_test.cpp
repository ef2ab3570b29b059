// DialQuic against our QUIC server on loopback: the socket comes from the
// caller's packet dialer, is owned by the connection and is closed with it
// (and after a failed handshake).
#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"
#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/cubic.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "lib/quic/io/io.h"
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

std::shared_ptr<quicio::Endpoint> Server(quic::ConnectionConfig conn = {}) {
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  EXPECT_TRUE(pc);
  quic::EndpointConfig ec;
  ec.connection = conn;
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

// What a connection's controller is, read on its executor.
struct Installed {
  std::string sender;  // "bbr <profile>", "bbr_v1", "cubic", "reno", "other"
  quic::ByteCount window = 0;
};

std::string SenderOf(quic::CongestionControl& cc) {
  if (auto* b = dynamic_cast<congestion::BBRSender*>(&cc)) return "bbr " + b->Profile();
  if (dynamic_cast<congestion::BBRv1Sender*>(&cc)) return "bbr_v1";
  if (auto* c = dynamic_cast<congestion::CubicSender*>(&cc)) return c->Reno() ? "reno" : "cubic";
  return "other";
}

// Installs by name on the connection's executor and reads what it has
// then, or nothing when the controller stayed the same.
std::optional<Installed> Install(const QuicConnPtr& c, std::string name, int cwnd, std::string profile,
                                 CongestionSenders senders = BuiltinCongestionSenders()) {
  auto run = [](QuicConnPtr c, std::string name, int cwnd, std::string profile,
                CongestionSenders senders) -> Task<std::optional<Installed>> {
    auto* before = &c->Core().Recovery().Controller();
    SetCongestionController(*c, name, cwnd, profile, senders);
    auto& now = c->Core().Recovery().Controller();
    if (&now == before) co_return std::nullopt;
    co_return Installed{SenderOf(now), now.GetCongestionWindow()};
  };
  return zarvo::testing::RunOn(c->GetExecutor(), run(c, std::move(name), cwnd, std::move(profile), senders));
}

// The option's name installs the engine's sender on a dialed and on an
// accepted connection, and data flows both ways under it; names that
// select nothing keep the transport's own controller.
TEST(DialQuic, CongestionControllerByName) {
  // A path MTU found before the install would rescale the windows.
  quic::ConnectionConfig qc;
  qc.disable_path_mtu_discovery = true;
  auto ep = Server(qc);
  auto d = std::make_shared<PacketDialer>();
  const std::string addr = "127.0.0.1:" + std::to_string(ep->Addr().port());
  qc.initial_packet_size = 1350;
  struct Case {
    const char* name;
    std::string sender;
    quic::ByteCount client_window, server_window;  // the server's packet size is the default 1280
  };
  const Case cases[] = {
      {"bbr", "bbr aggressive", 7 * 1350, 7 * 1280}, {"bbr_orvo_v2", "bbr aggressive", 7 * 1350, 7 * 1280},
      {"bbr_orvo_v1", "bbr_v1", 7 * 1280, 7 * 1280}, {"cubic", "cubic", 32 * 1350, 32 * 1280},
      {"new_reno", "reno", 32 * 1350, 32 * 1280},
  };
  std::vector<uint8_t> up(300'000, 0x42), down(200'000, 0x24);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = Await(DialQuic(async::Context::Background(), addr, {}, d, ClientTls(), qc, false, 0));
    ASSERT_TRUE(c) << c.error().Text();
    auto accepted = Await(ep->Accept());
    ASSERT_TRUE(accepted);
    auto mine = Install(*c, cs.name, 7, "aggressive");
    auto theirs = Install(*accepted, cs.name, 7, "aggressive");
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->sender, cs.sender);
    EXPECT_EQ(theirs->sender, cs.sender);
    EXPECT_EQ(mine->window, cs.client_window);
    EXPECT_EQ(theirs->window, cs.server_window);

    auto s = Await((*c)->OpenStreamSync());
    ASSERT_TRUE(s);
    auto w = Await((*s)->Write(up));
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE(Await((*s)->CloseWrite()));
    auto peer = Await((*accepted)->AcceptStream());
    ASSERT_TRUE(peer);
    auto got_up = Await(net::testutil::ReadAll(*peer));
    ASSERT_TRUE(got_up) << got_up.error().Text();
    EXPECT_EQ(*got_up, up);
    ASSERT_TRUE(Await((*peer)->Write(down)));
    ASSERT_TRUE(Await((*peer)->CloseWrite()));
    auto got_down = Await(net::testutil::ReadAll(*s));
    ASSERT_TRUE(got_down) << got_down.error().Text();
    EXPECT_EQ(*got_down, down);
    (*c)->CloseWithError(0, "");
  }

  auto c = Await(DialQuic(async::Context::Background(), addr, {}, d, ClientTls(), qc, false, 0));
  ASSERT_TRUE(c) << c.error().Text();
  for (const char* name : {"BBR", "bbr_orvo", "", " bbr", "reno"})
    EXPECT_EQ(Install(*c, name, 0, "").has_value(), false) << name;
  // A factory that cannot make the sender keeps the default too.
  CongestionSenders none = [](const CongestionChoice&) { return std::unique_ptr<quic::CongestionControl>(); };
  EXPECT_EQ(Install(*c, "bbr", 0, "", none).has_value(), false);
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
