// The DNS dialer reaching a real nameserver (dnsmasq on loopback) the ways a
// nameserver's configuration chooses: through the outbound choice, through a
// proxy of the table, bound to an interface, or direct.
#include "engine/tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include "engine/component/dialer/dialer.h"
#include "engine/tunnel/tests/helpers.h"
#include "lib/dnsmsg/conn_io.h"
#include "tests/support/peers.h"

namespace zarvo::tunnel::testing {
namespace {

// Callers pass the name fully qualified, with its trailing dot ("a.test."), since that is the form
// a DNS question carries.
dnsmsg::Msg AQuery(std::string name) {
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, std::move(name), dnsmsg::TypeA);
  return q;
}

// Folds every outcome into one string, so a single EXPECT_EQ checks both success and address, and
// a mismatch prints the reason. Records of other types ahead of the first A record are skipped.
std::string FirstA(const Result<dnsmsg::Msg>& m) {
  if (!m) return "error: " + m.error().Text();
  for (const auto& rr : m->answer)
    if (auto* a = rr.As<dnsmsg::A>()) return a->addr.ToString();
  return "no A record";
}

// One query over a connection the dialer made; the connection is closed.
Task<Result<dnsmsg::Msg>> Ask(Result<net::ConnPtr> conn, bool stream) {
  // A dial error is passed on unchanged, which lets tests compare the dialer's own error text
  // through Dial.
  if (!conn) co_return Fail(conn.error());
  // DNS over TCP puts a two-byte length before each message, while over UDP the datagram itself
  // marks the end. The stream flag has to agree with the network that was dialed.
  auto ex = dnsmsg::ExchangeConn(*conn, AQuery("a.test."), stream);
  // The result is held until the connection is closed, so a failed exchange closes it too.
  auto r = co_await std::move(ex);
  (*conn)->Close();
  co_return r;
}

// Dials, then asks once. Parameters are taken by value so that the coroutine's frame owns them
// while it is suspended.
Task<Result<dnsmsg::Msg>> Dial(DNSDialerPtr d, std::string network, std::string address) {
  Context bg = Context::Background();
  // The address is moved but network is not, because it is read again below to choose the framing.
  auto dial = d->DialContext(bg, network, std::move(address));
  auto conn = co_await std::move(dial);
  auto ask = Ask(std::move(conn), network.find("tcp") != std::string::npos);
  co_return co_await std::move(ask);
}

// Member order matters: the tunnel is built from the manager's address, so manager_ is declared
// first and destroyed last.
class DnsDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    LogTap::Get();
    // dnsmasq answers a.test itself with an address reserved for documentation, so seeing that
    // address shows the reply came from this process. The call also fills port_, so Server() is of
    // use only after this point.
    auto p = zarvo::testing::StartDnsmasq({"--address=/a.test/192.0.2.7"}, &port_);
    ASSERT_TRUE(p) << "dnsmasq did not start";
    dnsmasq_ = std::make_unique<zarvo::testing::Peer>(std::move(*p));
    t_->SetStatus(TunnelStatus::Running);
    // The one rule rejects everything. An answer that still arrives therefore shows that the rules
    // did not decide the flow.
    t_->UpdateRulesBlocking({MatchAll("REJECT")}, {});
    t_->UpdateProxiesBlocking(Table({direct_, pipeline::NewReject(), noUdp_}));
  }

  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

  statistic::Manager manager_;
  async::Runtime rt_{2};
  TunnelPtr t_ = std::make_shared<Tunnel>(&manager_);
  ProxyPtr direct_ = pipeline::NewDirect();
  ProxyPtr noUdp_ = std::make_shared<NoUDP>("no-udp");
  std::unique_ptr<zarvo::testing::Peer> dnsmasq_;
  uint16_t port_ = 0;
};

TEST_F(DnsDialer, RulesInDirectModeIsATrackedUncountedFlow) {
  // Under the fixture's rule this query would be rejected; the mode is what makes it succeed.
  t_->SetMode(TunnelMode::Direct);
  auto d = NewDNSDialer(nullptr, nullptr, "RULES", t_);
  // Taken before the dial, so the search below starts ahead of this flow's line.
  size_t from = LogTap::Get().Mark();
  // The tracker is seen while the connection is open.
  auto got = Await(rt_.ExecutorAt(0), [](DNSDialerPtr d, std::string server,
                                         statistic::Manager* manager) -> Task<Result<dnsmsg::Msg>> {
    Context bg = Context::Background();
    auto dial = d->DialContext(bg, "tcp", server);
    auto conn = co_await std::move(dial);
    if (!conn) co_return Fail(conn.error());
    // Checks in here are EXPECT, since a fatal ASSERT expands to a plain return, which a coroutine
    // may not contain. That is also why info is tested again before it is read.
    EXPECT_EQ(manager->Size(), 1);
    statistic::TrackerInfoPtr info;
    manager->Range([&](const statistic::TrackerPtr& tr) {
      info = tr->Info();
      return false;
    });
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->Metadata->Type, constant::Type::INNER);
      EXPECT_EQ(info->Chain, constant::Chain{"DIRECT"});
    }
    // Ask closes the connection before returning, which is what lets the manager be checked for
    // emptiness afterwards.
    auto ask = Ask(std::move(conn), true);
    co_return co_await std::move(ask);
  }(d, Server(), &manager_));
  EXPECT_EQ(FirstA(got), "192.0.2.7");
  // Only the start and end of the line are compared; the source between them differs from run to
  // run.
  auto line = LogTap::Get().WaitFor(from, [&](const log::Event& e) {
    return e.Payload.starts_with("[TCP] ") && e.Payload.ends_with(" --> " + Server() + " using DIRECT");
  });
  EXPECT_TRUE(line);
  // Closed: left the manager, and its bytes never counted there.
  EXPECT_EQ(manager_.Size(), 0);
  manager_.Tick();
  // The exchange did carry a query and an answer, so zeros here mean the bytes were left out, not
  // that none flowed.
  EXPECT_EQ(manager_.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(manager_.Now(), (std::pair<int64_t, int64_t>{0, 0}));
}

// The dialer is built exactly as in the direct mode test; only the mode differs.
TEST_F(DnsDialer, RulesInRuleModeFollowsTheRules) {
  t_->SetMode(TunnelMode::Rule);
  auto d = NewDNSDialer(nullptr, nullptr, "RULES", t_);
  // The only rule sends everything to REJECT, whose connection carries nothing.
  auto got = Await(rt_.ExecutorAt(0), Dial(d, "tcp", Server()));
  // Dial reports a failed dial and a failed exchange the same way, so the test does not depend on
  // where REJECT ends the flow.
  EXPECT_FALSE(got);
}

TEST_F(DnsDialer, TableNameIsASpecialProxy) {
  auto d = NewDNSDialer(nullptr, nullptr, "DIRECT", t_);
  size_t from = LogTap::Get().Mark();
  EXPECT_EQ(FirstA(Await(rt_.ExecutorAt(0), Dial(d, "tcp", Server()))), "192.0.2.7");
  auto line = LogTap::Get().WaitFor(from, [&](const log::Event& e) {
    return e.Payload.starts_with("[TCP] ") && e.Payload.ends_with(" --> " + Server() + " using DIRECT");
  });
  EXPECT_TRUE(line);
}

TEST_F(DnsDialer, OtherNameIsAnInterfaceNotTrackedNorLogged) {
  // The loopback interface's name: bound to it, the dial reaches the server.
  auto lo = NewDNSDialer(nullptr, nullptr, "lo", t_);
  // One mark covers both dials below, so neither may leave a line naming the server.
  size_t from = LogTap::Get().Mark();
  EXPECT_EQ(FirstA(Await(rt_.ExecutorAt(0), Dial(lo, "udp", Server()))), "192.0.2.7");
  EXPECT_EQ(FirstA(Await(rt_.ExecutorAt(0), Dial(lo, "tcp", Server()))), "192.0.2.7");
  EXPECT_TRUE(LogTap::Get().Lines(from, Server()).empty());
  EXPECT_EQ(manager_.Size(), 0);
  // A name that is neither a proxy nor an interface fails as a binding.
  auto none = NewDNSDialer(nullptr, nullptr, "zarvo-nic0", t_);
  for (const char* network : {"udp", "tcp"}) {
    auto got = Await(rt_.ExecutorAt(0), Dial(none, network, Server()));
    // Fatal, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(got) << network;
    EXPECT_EQ(got.error().Text(), "interface not found") << network;
  }
}

TEST_F(DnsDialer, UdpServerNameResolvedWithTheDialersResolver) {
  auto r = std::make_shared<CountingResolver>();
  // The resolver's table is keyed by the bare host: no port and no trailing dot.
  r->answers["ns.test"] = {IP("127.0.0.1")};
  auto d = NewDNSDialer(r, nullptr, "", t_);
  EXPECT_EQ(FirstA(Await(rt_.ExecutorAt(0), Dial(d, "udp", "ns.test:" + std::to_string(port_)))), "192.0.2.7");
  EXPECT_EQ(r->lookups, 1);
  // The host is not in the table, so the lookup fails first and nothing is sent to the port.
  auto failed = Await(rt_.ExecutorAt(0), Dial(d, "udp", "missing.test:53"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "lookup missing.test: no such host");
  // TCP hands the name to the dialer, which asks the same resolver.
  EXPECT_EQ(FirstA(Await(rt_.ExecutorAt(0), Dial(d, "tcp", "ns.test:" + std::to_string(port_)))), "192.0.2.7");
  // The counter rises before the table is searched, so failures count too: ns.test over UDP is 1,
  // missing.test 2, ns.test over TCP 3. IPv4 and IPv6 lookups share the counter, so each dial made
  // exactly one.
  EXPECT_EQ(r->lookups, 3);
}

TEST_F(DnsDialer, ProxyWithoutUdp) {
  // The proxy is given once as an adapter and once by its table name; both must refuse UDP with
  // the same text.
  for (auto d : {NewDNSDialer(nullptr, noUdp_, "", t_), NewDNSDialer(nullptr, nullptr, "no-udp", t_)}) {
    auto got = Await(rt_.ExecutorAt(0), Dial(d, "udp", Server()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "proxy adapter [no-udp] UDP is not supported");
    // ListenPacket is checked apart from DialContext, as its own entry point. The dialer and
    // address are parameters rather than captures: parameters are copied into the coroutine's
    // frame, whereas captures stay in the lambda object.
    auto pc = Await(rt_.ExecutorAt(0), [](DNSDialerPtr d, std::string s) -> Task<Result<net::PacketConnPtr>> {
      Context bg = Context::Background();
      auto listen = d->ListenPacket(bg, "udp", s);
      co_return co_await std::move(listen);
    }(d, Server()));
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().Text(), "proxy adapter [no-udp] UDP is not supported");
  }
}

// A proxy whose packet sessions are plain UDP sockets of this machine.
class UdpSessionConn final : public constant::PacketConn {
 public:
  explicit UdpSessionConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return pc_->ReadFrom(b); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    // Counted per class, since tests never hold the session the proxy makes. Nothing here resets
    // it, so a test that reads it must zero it first.
    ++writes;
    return pc_->WriteTo(b, std::move(to));
  }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  // Reads go through ReadFrom; a caller of this one gets an error at once rather than a wait.
  net::Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { co_return Fail(Error("not used")); }
  constant::Task<Result<void>> ResolveUDP(constant::Context, MetadataPtr) override { co_return Result<void>{}; }
  std::string RemoteDestination() const override { return ""; }
  static inline std::atomic<int> writes{0};

 private:
  net::PacketConnPtr pc_;
};

class UdpProxy final : public zarvo::testing::StubProxy {
 public:
  using StubProxy::StubProxy;
  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::Context ctx, MetadataPtr m) override {
    EXPECT_EQ(m->Type, constant::Type::INNER);
    EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
    // Port 0 lets the system pick a free one, so sessions do not collide.
    auto listen = dialer::ListenPacket(std::move(ctx), "udp4", "127.0.0.1:0", m->AddrPort());
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    auto c = std::make_shared<UdpSessionConn>(*pc);
    // Uses the proxy after a suspension, so the proxy must outlive the call. The tests hold it in
    // a shared pointer while Await blocks.
    c->AppendToChains(*this);
    co_return constant::PacketConnPtr(std::move(c));
  }
};

TEST_F(DnsDialer, UdpThroughAProxyIsAStreamToTheServerAndLogged) {
  auto proxy = std::make_shared<UdpProxy>("udp-proxy");
  t_->UpdateProxiesBlocking(Table({direct_, proxy}));
  UdpSessionConn::writes = 0;
  // Rule mode with a rule that matches everything, yet both dialers must reach their proxy without
  // asking it.
  t_->SetMode(TunnelMode::Rule);
  // A given adapter is no special proxy: its line reads as a flow no rule
  // matched; a table name is one.
  const std::pair<DNSDialerPtr, std::string> cases[] = {
      {NewDNSDialer(nullptr, proxy, "", t_), " doesn't match any rule using udp-proxy"},
      {NewDNSDialer(nullptr, nullptr, "udp-proxy", t_), " using udp-proxy"},
  };
  for (const auto& [d, tail] : cases) {
    size_t from = LogTap::Get().Mark();
    EXPECT_EQ(FirstA(Await(rt_.ExecutorAt(0), Dial(d, "udp", Server()))), "192.0.2.7");
    // tail is a structured binding, copied under its own name because not every compiler lets a
    // lambda capture one directly.
    auto line = LogTap::Get().WaitFor(from, [&, tail = tail](const log::Event& e) {
      return e.Payload.starts_with("[UDP] ") && e.Payload.ends_with(" --> " + Server() + tail);
    });
    EXPECT_TRUE(line);
  }
  // One query datagram for each of the two cases, which shows that both went out through the
  // proxy's session.
  EXPECT_EQ(UdpSessionConn::writes, 2);
}

TEST_F(DnsDialer, ListenPacketThroughAProxyIsATrackedUncountedFlow) {
  auto proxy = std::make_shared<UdpProxy>("udp-proxy");
  t_->UpdateProxiesBlocking(Table({direct_, proxy}));
  auto d = NewDNSDialer(nullptr, nullptr, "udp-proxy", t_);
  auto got = Await(rt_.ExecutorAt(0), [](DNSDialerPtr d, uint16_t port,
                                         statistic::Manager* manager) -> Task<Result<dnsmsg::Msg>> {
    Context bg = Context::Background();
    netip::AddrPort server(netip::Addr::V4Loopback(), port);
    auto listen = d->ListenPacket(bg, "udp", server.ToString());
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    EXPECT_EQ(manager->Size(), 1);
    // A packet connection has no fixed peer, so the server is named again for the exchange
    // although ListenPacket was given it.
    auto ex = dnsmsg::ExchangePacket(*pc, AQuery("a.test."), server);
    auto r = co_await std::move(ex);
    (*pc)->Close();
    co_return r;
  }(d, port_, &manager_));
  EXPECT_EQ(FirstA(got), "192.0.2.7");
  // The same tracker counted as 1 inside the coroutine; closing the packet connection removed it.
  EXPECT_EQ(manager_.Size(), 0);
  manager_.Tick();
  EXPECT_EQ(manager_.Total(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(DnsDialer, ListenPacketDirect) {
  auto d = NewDNSDialer(nullptr, nullptr, "", t_);
  auto got = Await(rt_.ExecutorAt(0), [](DNSDialerPtr d, uint16_t port) -> Task<Result<dnsmsg::Msg>> {
    Context bg = Context::Background();
    netip::AddrPort server(netip::Addr::V4Loopback(), port);
    auto listen = d->ListenPacket(bg, "udp", server.ToString());
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    // The same exchange as through the proxy, here over the packet connection the dialer opens
    // without one.
    auto ex = dnsmsg::ExchangePacket(*pc, AQuery("a.test."), server);
    auto r = co_await std::move(ex);
    (*pc)->Close();
    co_return r;
  }(d, port_));
  EXPECT_EQ(FirstA(got), "192.0.2.7");
}

}  // namespace
}  // namespace zarvo::tunnel::testing
