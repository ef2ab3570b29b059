// What SOCKS4, SOCKS4a and SOCKS5 clients see, byte for byte, the flows the
// tunnel gets, and the UDP relay that serves only live associations.
#include <future>
#include <gtest/gtest.h>

#include "engine/listener/shell/tests/fixture.h"
#include "engine/listener/socks/socks.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::socks {
namespace {

using namespace zarvo::listenertest;

class SocksServer : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0")});
    inbound::SetSkipAuthPrefixes({});
    lconfig::DefaultAuthStore()->SetAuthenticator(nullptr);
  }
  void TearDown() override {
    if (l_) (void)l_->Close();
    lconfig::DefaultAuthStore()->SetAuthenticator(nullptr);
  }
  void Start(lconfig::AuthStorePtr store = nullptr, inbound::Additions additions = {}) {
    auto cfg = shell::DefaultServer("127.0.0.1:0");
    if (store) cfg.AuthStore = store;
    auto l = NewWithConfig(nullptr, rec_, std::move(additions), cfg);
    ASSERT_TRUE(l) << l.error().Text();
    l_ = *l;
  }
  uint16_t Port() const { return l_->Addr().port(); }
  std::optional<constant::Metadata> OneFlow() {
    if (!WaitUntil([&] { return rec_->TcpCount() >= 1; })) return std::nullopt;
    return rec_->Tcp()[0];
  }

  std::shared_ptr<RecordingTunnel> rec_ = std::make_shared<RecordingTunnel>(nullptr);
  shell::ListenerPtr l_;
};

TEST_F(SocksServer, Socks4Exchanges) {
  auto users = lconfig::NewAuthStore(auth::NewAuthenticator({{"alice", ""}, {"bob", "pw"}}));
  struct Case {
    std::string name;
    lconfig::AuthStorePtr store;
    Bytes request;
    Bytes reply;  // empty: closed without one
    std::string dst;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"connect", lconfig::NilAuthStore(), {4, 1, 0x1f, 0x90, 10, 0, 0, 1, 0},
       {0, 90, 0x1f, 0x90, 10, 0, 0, 1}, "10.0.0.1:8080", ""},
      {"4a name", lconfig::NilAuthStore(), {4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'a', '.', 'b', 0},
       {0, 90, 0, 80, 0, 0, 0, 1}, "a.b:80", "u"},
      {"0.0.0.0 reads no name", lconfig::NilAuthStore(), {4, 1, 0, 80, 0, 0, 0, 0, 0},
       {0, 90, 0, 80, 0, 0, 0, 0}, "0.0.0.0:80", ""},
      {"user with empty password", users, {4, 1, 0, 80, 10, 0, 0, 1, 'a', 'l', 'i', 'c', 'e', 0},
       {0, 90, 0, 80, 10, 0, 0, 1}, "10.0.0.1:80", "alice"},
      {"user with a password", users, {4, 1, 0, 80, 10, 0, 0, 1, 'b', 'o', 'b', 0}, {0, 93, 0, 80, 10, 0, 0, 1}, "", ""},
      {"bind", lconfig::NilAuthStore(), {4, 2, 0, 80, 10, 0, 0, 1, 0}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->Clear();
    Start(c.store);
    RawClient cl(Port());
    cl.Send(c.request);
    EXPECT_EQ(cl.ReadAll(), c.reply);
    if (c.dst.empty()) {
      EXPECT_EQ(rec_->TcpCount(), 0u);
    } else {
      auto m = OneFlow();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Type, constant::Type::SOCKS4);
      EXPECT_EQ(m->RemoteAddress(), c.dst);
      EXPECT_EQ(m->InUser, c.user);
      EXPECT_EQ(m->InName, "DEFAULT-SOCKS");
      EXPECT_EQ(m->SrcIP.ToString(), "127.0.0.2");
    }
    (void)l_->Close();
    l_.reset();
  }
}

TEST_F(SocksServer, Socks5Exchanges) {
  auto users = lconfig::NewAuthStore(auth::NewAuthenticator({{"alice", "secret"}}));
  struct Case {
    std::string name;
    lconfig::AuthStorePtr store;
    Bytes send;
    Bytes reply;
    std::string user;  // of the flow; "-" for no flow
  };
  const Bytes connect = {5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"no auth", lconfig::NilAuthStore(), cat({{5, 1, 0}, connect}), {5, 0, 5, 0, 0, 1, 127, 0, 0, 1}, ""},
      // The method the client did not offer is still asked for.
      {"users force the password method", users,
       cat({{5, 1, 0, 1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}, connect}),
       {5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1}, "alice"},
      {"right password", users, cat({{5, 1, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}, connect}),
       {5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1}, "alice"},
      {"wrong password", users, {5, 1, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 1, 'x'}, {5, 2, 1, 1}, "-"},
      {"empty password", users, {5, 1, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 0}, {5, 2, 1, 1}, "-"},
      // A lone password offer without users: anyone passes, the name is kept.
      {"lone 0x02 without users", lconfig::NilAuthStore(),
       cat({{5, 1, 2, 1, 3, 'e', 'v', 'e', 1, 'x'}, connect}), {5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1}, "eve"},
      {"bind", lconfig::NilAuthStore(), {5, 1, 0, 5, 2, 0, 1, 10, 0, 0, 1, 0, 80}, {5, 0}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->Clear();
    Start(c.store);
    RawClient cl(Port());
    cl.Send(c.send);
    auto got = cl.Read(c.reply.size());
    if (c.reply.size() > 4 && c.reply[c.reply.size() - 7] == 1) {
      // The reply's bound port is the server's: patch it in.
      auto want = c.reply;
      want.push_back(static_cast<uint8_t>(Port() >> 8));
      want.push_back(static_cast<uint8_t>(Port() & 0xff));
      got = Bytes(got.begin(), got.end());
      auto rest = cl.Read(2);
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got, c.reply);
    }
    if (c.user == "-") {
      EXPECT_TRUE(cl.ClosedByPeer());
      EXPECT_EQ(rec_->TcpCount(), 0u);
    } else {
      auto m = OneFlow();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Type, constant::Type::SOCKS5);
      EXPECT_EQ(m->RemoteAddress(), "10.0.0.1:80");
      EXPECT_EQ(m->InUser, c.user);
    }
    (void)l_->Close();
    l_.reset();
  }
}

// Bytes sent behind the handshake reach the tunnel; the peek byte is not
// lost.
TEST_F(SocksServer, EarlyBytesReachTheTunnel) {
  auto got = std::make_shared<std::promise<std::string>>();
  class Reader final : public constant::Tunnel {
   public:
    explicit Reader(std::shared_ptr<std::promise<std::string>> out) : out_(std::move(out)) {}
    async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
      std::array<uint8_t, 5> b{};
      auto r = co_await net::ReadFull(c, b);
      out_->set_value(r ? std::string(b.begin(), b.end()) : std::string());
      c->Close();
    }
    void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
    constant::NatTablePtr NatTable() const override { return nullptr; }

   private:
    std::shared_ptr<std::promise<std::string>> out_;
  };
  auto l = NewWithConfig(nullptr, std::make_shared<Reader>(got), {}, shell::DefaultServer("127.0.0.1:0"));
  ASSERT_TRUE(l);
  RawClient cl((*l)->Addr().port());
  cl.Send(Bytes{5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80, 'h', 'e', 'l', 'l', 'o'});
  cl.ReadAll();
  auto text = got->get_future();
  ASSERT_EQ(text.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text.get(), "hello");
  (void)(*l)->Close();
}

// UDP ASSOCIATE: the reply names the TCP port, datagrams of the associated
// client are relayed while its control connection lives, nothing else is.
TEST_F(SocksServer, UdpRelayServesLiveAssociationsOnly) {
  Start(lconfig::NilAuthStore());
  auto u = NewUDP("127.0.0.1:" + std::to_string(Port()), rec_, {});
  ASSERT_TRUE(u) << u.error().Text();
  const uint16_t port = Port();
  ASSERT_EQ((*u)->Addr().port(), port);
  RawUdp client;
  RawUdp stranger("127.0.0.3");  // never associates: never relayed
  const Bytes dgram = {0, 0, 0, 1, 10, 0, 0, 9, 0, 53, 'q'};
  stranger.SendTo(port, dgram);
  {
    RawClient ctl(port);
    ctl.Send(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ctl.Read(12), (Bytes{5, 0, 5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                                   static_cast<uint8_t>(port & 0xff)}));
    ASSERT_TRUE(WaitUntil([&] { return HasAssociation(port, *netip::ParseAddr("127.0.0.2")); }));
    ctl.Send("anything is absorbed");
    stranger.SendTo(port, dgram);
    client.SendTo(port, Bytes{0, 0, 1, 1, 10, 0, 0, 9, 0, 53, 'f'});  // fragment 1: dropped
    client.SendTo(port, Bytes{0, 0, 0});                              // too short: dropped
    client.SendTo(port, dgram);
    ASSERT_TRUE(WaitUntil([&] { return rec_->UdpCount() == 1; }));
    auto d = rec_->Udp()[0];
    EXPECT_EQ(d.m.Type, constant::Type::SOCKS5);
    EXPECT_EQ(d.m.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(d.m.RemoteAddress(), "10.0.0.9:53");
    EXPECT_EQ(d.m.InName, "DEFAULT-SOCKS");
    EXPECT_EQ(d.m.SrcPort, client.Port());
    EXPECT_EQ(d.m.InPort, port);
    EXPECT_EQ(std::string(d.packet->Data().begin(), d.packet->Data().end()), "q");
    // The answer carries its source in the header.
    auto n = zarvo::testing::Await(d.packet->WriteBack(B("ans"), {*netip::ParseAddr("10.0.0.9"), 53}));
    EXPECT_TRUE(n);
    EXPECT_EQ(client.Recv(), (Bytes{0, 0, 0, 1, 10, 0, 0, 9, 0, 53, 'a', 'n', 's'}));
  }
  // The control connection is gone: so is the association.
  ASSERT_TRUE(WaitUntil([&] { return !HasAssociation(port, *netip::ParseAddr("127.0.0.2")); }));
  // A new association serves the client again.
  RawClient ctl(port);
  ctl.Send(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  ctl.Read(12);
  ASSERT_TRUE(WaitUntil([&] { return HasAssociation(port, *netip::ParseAddr("127.0.0.2")); }));
  client.SendTo(port, Bytes{0, 0, 0, 1, 10, 0, 0, 9, 0, 53, 'z'});
  ASSERT_TRUE(WaitUntil([&] { return rec_->UdpCount() == 2; }));
  auto last = rec_->Udp()[1];
  EXPECT_EQ(std::string(last.packet->Data().begin(), last.packet->Data().end()), "z");
  for (const auto& d : rec_->Udp()) EXPECT_EQ(d.m.SrcIP.ToString(), "127.0.0.2");
  (void)(*u)->Close();
}

// A connection that never completes its handshake is closed once the
// handshake limit passes.
TEST_F(SocksServer, SilentPeersAreClosed) {
  shell::SetHandshakeLimitForTesting(std::chrono::milliseconds(200));
  Start(lconfig::NilAuthStore());
  RawClient quiet(Port());
  RawClient half(Port());
  half.Send(Bytes{5, 1});
  EXPECT_TRUE(quiet.ClosedByPeer());
  EXPECT_TRUE(half.ClosedByPeer());
  shell::SetHandshakeLimitForTesting(shell::kHandshakeLimit);
}

// Default listeners apply the LAN filter and skip-auth at each accept.
TEST_F(SocksServer, LanFilterAndSkipAuth) {
  lconfig::DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "secret"}}));
  Start();
  inbound::SetAllowedIPs({*netip::ParsePrefix("127.0.0.1/32")});
  {
    RawClient refused(Port());  // from 127.0.0.2
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0")});
  {
    RawClient asked(Port());
    asked.Send(Bytes{5, 1, 0});
    EXPECT_EQ(asked.Read(2), (Bytes{5, 2}));
  }
  inbound::SetSkipAuthPrefixes({*netip::ParsePrefix("127.0.0.2/32")});
  {
    RawClient skipped(Port());
    skipped.Send(Bytes{5, 1, 0});
    EXPECT_EQ(skipped.Read(2), (Bytes{5, 0}));
  }
  inbound::SetSkipAuthPrefixes({});
  // A listener with its own users applies neither.
  (void)l_->Close();
  inbound::SetAllowedIPs({});
  Start(lconfig::NewAuthStore(auth::NewAuthenticator({{"bob", "pw"}})), {inbound::WithInName("own")});
  RawClient own(Port());
  own.Send(Bytes{5, 1, 0});
  EXPECT_EQ(own.Read(2), (Bytes{5, 2}));
}

}  // namespace
}  // namespace zarvo::socks
