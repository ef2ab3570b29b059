// The TCP road with in-process peers on loopback: gate, validation,
// pre-handling and sniffing, hosts entries, early data, REJECT, dial
// failures, mode changes during the dial and the exact log lines.
#include <gtest/gtest.h>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/relay.h"
#include "engine/common/text/format.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/pipeline/dial.h"

namespace zarvo::tunnel::testing {
namespace {

using constant::Type;

net::ConstBytes BytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string TextOf(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Echoes every connection until its client half-closes.
Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(net::ConstBytes(buf.data(), *n))) break;
  }
  co_await net::CloseWrite(c);
  c->Close();
}

Task<void> EchoServer(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), Echo(*c));
  }
}

// Writes data, half-closes, and reads to the end.
Task<std::string> Exchange(net::ConnPtr c, std::string data) {
  if (!data.empty()) (void)co_await c->Write(BytesOf(data));
  co_await net::CloseWrite(c);
  auto all = co_await net::testutil::ReadAll(c);
  c->Close();
  co_return all ? TextOf(*all) : "error: " + all.error().Text();
}

// An outbound stream over a real connection whose handshake is made by its
// first write, which it records; that write may be held until a latch.
class EarlyDataConn final : public constant::Conn {
 public:
  EarlyDataConn(net::ConnPtr c, std::shared_ptr<once::Latch> hold, std::shared_ptr<once::Latch> entered)
      : entered_(std::move(entered)), c_(std::move(c)), hold_(std::move(hold)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return WriteOn(this, b); }
  net::Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override {
    closed = true;
    c_->Close();
  }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  std::string RemoteDestination() const override { return c_->RemoteAddr().ToString(); }
  bool NeedHandshake() const override { return !first_; }

  std::optional<std::string> first_;
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<once::Latch> entered_;
  static net::Task<Result<size_t>> WriteOn(EarlyDataConn* self, net::ConstBytes b) {
    if (!self->first_) {
      self->first_ = std::string(b.begin(), b.end());
      self->entered_->Release();
      if (self->hold_) co_await self->hold_->AsyncWait();
    }
    if (b.empty()) co_return size_t{0};
    co_return co_await self->c_->Write(b);
  }
  net::ConnPtr c_;
  std::shared_ptr<once::Latch> hold_;
};

// Dials the echo server and hands out an EarlyDataConn; entered is raised
// when the handshake write starts.
class EarlyProxy final : public zarvo::testing::StubProxy {
 public:
  EarlyProxy(std::string name, uint16_t port, std::shared_ptr<once::Latch> hold)
      : StubProxy(std::move(name)), port_(port), hold_(std::move(hold)) {}
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context, constant::MetadataPtr) override {
    return Dial(this);
  }
  std::shared_ptr<EarlyDataConn> last;
  std::shared_ptr<once::Latch> entered = std::make_shared<once::Latch>();

 private:
  static constant::Task<Result<constant::ConnPtr>> Dial(EarlyProxy* self) {
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), self->port_});
    if (!c) co_return Fail(c.error());
    self->last = std::make_shared<EarlyDataConn>(*c, self->hold_, self->entered);
    self->last->AppendToChains(*self);
    co_return self->last;
  }
  uint16_t port_;
  std::shared_ptr<once::Latch> hold_;
};

// A dial that fails with a given error, counting its attempts.
class FailingProxy final : public zarvo::testing::StubProxy {
 public:
  FailingProxy(std::string name, Error err) : StubProxy(std::move(name)), err_(std::move(err)) {}
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context, constant::MetadataPtr) override {
    ++attempts;
    return Failed(err_);
  }
  std::atomic<int> attempts{0};

 private:
  static constant::Task<Result<constant::ConnPtr>> Failed(Error e) { co_return Fail(e); }
  Error err_;
};

// A dial that waits until its context ends.
class StuckProxy final : public zarvo::testing::StubProxy {
 public:
  StuckProxy() : StubProxy("stuck") {}
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context ctx, constant::MetadataPtr) override {
    return Wait(this, std::move(ctx));
  }
  std::shared_ptr<once::Latch> entered = std::make_shared<once::Latch>();

 private:
  static constant::Task<Result<constant::ConnPtr>> Wait(StuckProxy* self, constant::Context ctx) {
    self->entered->Release();
    co_await ctx.Wait();
    co_return Fail(*ctx.Err());
  }
};

// Sets the host it was told to and says it sniffed, or nothing.
class FakeSniffer final : public SnifferDispatcher {
 public:
  explicit FakeSniffer(std::string host) : host_(std::move(host)) {}
  bool Enable() const override { return true; }
  Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn>, MetadataPtr m) override { return Sniff(host_, m); }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr, constant::PacketSenderPtr s) override { return s; }

 private:
  static Task<bool> Sniff(std::string host, MetadataPtr m) {
    if (host.empty()) co_return false;
    m->Host = host;
    m->DstIP = netip::Addr();
    co_return true;
  }
  std::string host_;
};

// Writes data and reads exactly its length back.
Task<std::string> EchoOnce(net::ConnPtr c, std::string data) {
  (void)co_await c->Write(BytesOf(data));
  std::vector<uint8_t> back(data.size());
  auto r = co_await net::ReadFull(c, back);
  co_return r ? TextOf(back) : "error: " + r.error().Text();
}

// A connection from the test clients' address and its accepted end.
Task<net::testutil::TcpPair> ClientPair() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::TcpListener> l = std::move(*net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0}));
  auto accept = asio::co_spawn(ex, l->Accept(), asio::use_awaitable);
  auto a = co_await pipeline::DialFromClientIP(l->Addr());
  auto b = co_await std::move(accept);
  co_return net::testutil::TcpPair{*a, *b};
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    LogTap::Get();
    auto l = net::TcpListener::Listen(rt_.ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    echo_ = std::move(*l);
    echoPort_ = echo_->Addr().port();
    async::Spawn(rt_.ExecutorAt(1), EchoServer(echo_));
    t_->SetStatus(TunnelStatus::Running);
    Install({MatchAll("DIRECT")}, {});
  }
  void TearDown() override { echo_->Close(); }

  void Install(RuleList rules, std::vector<ProxyPtr> extra) {
    extra.push_back(direct_);
    extra.push_back(reject_);
    extra.push_back(global_);
    t_->UpdateRulesBlocking(std::move(rules), {});
    t_->UpdateProxiesBlocking(Table(std::move(extra)));
  }

  MetadataPtr Flow(std::string host, uint16_t port, Type type = Type::SOCKS5) {
    auto m = std::make_shared<Metadata>();
    m->Type = type;
    if (auto r = m->SetRemoteAddress(host + ":" + std::to_string(port)); !r) ADD_FAILURE() << r.error().Text();
    return m;
  }

  struct Started {
    net::ConnPtr client;
    std::future<void> done;
    std::string src;  // the client's address as the flow's source
  };

  // A loopback connection whose accepted end goes to the tunnel with m.
  Started Start(MetadataPtr m, std::string early = "") {
    auto pair = Await(rt_.ExecutorAt(0), ClientPair());
    m->SrcIP = pair.a->LocalAddr().addr();
    m->SrcPort = pair.a->LocalAddr().port();
    if (!early.empty()) Await(rt_.ExecutorAt(0), WriteAll(pair.a, early));
    auto done = asio::co_spawn(rt_.ExecutorAt(0), t_->HandleTCPConn(pair.b, m), asio::use_future);
    return {pair.a, std::move(done), pair.a->LocalAddr().ToString()};
  }

  static Task<bool> WriteAll(net::ConnPtr c, std::string s) {
    auto n = co_await c->Write(BytesOf(s));
    co_return static_cast<bool>(n);
  }

  std::string Talk(const Started& s, std::string data) { return Await(rt_.ExecutorAt(0), Exchange(s.client, data)); }

  // What the client reads until the flow ends it, sending nothing (a write
  // racing the flow's close could be answered with a reset).
  std::string Ended(const Started& s) {
    auto all = Await(rt_.ExecutorAt(0), net::testutil::ReadAll(s.client));
    return all ? TextOf(*all) : "error: " + all.error().Text();
  }

  static void Finish(Started& s) { ASSERT_EQ(s.done.wait_for(kLimit), std::future_status::ready); }

  std::string EchoAddr() const { return "127.0.0.1:" + std::to_string(echoPort_); }

  // The manager outlives the runtime: flows still ending use it.
  statistic::Manager manager_;
  async::Runtime rt_{2};
  TunnelPtr t_ = std::make_shared<Tunnel>(&manager_);
  std::shared_ptr<net::TcpListener> echo_;
  uint16_t echoPort_ = 0;
  ProxyPtr direct_ = pipeline::NewDirect();
  ProxyPtr reject_ = pipeline::NewReject();
  ProxyPtr global_ = std::make_shared<Group>("GLOBAL", direct_);
};

TEST_F(Road, RelaysThroughDirectWithItsInfoLine) {
  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("127.0.0.1", echoPort_));
  EXPECT_EQ(Talk(s, "hello through the tunnel"), "hello through the tunnel");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] " + s.src + " --> " + EchoAddr() + " match Match using DIRECT"});
  EXPECT_EQ(manager_.Size(), 0);
}

TEST_F(Road, IPv4MappedAndLiteralDestinationsAreHandledAsIPv4) {
  for (const char* host : {"::ffff:127.0.0.1", "127.0.0.1"}) {
    size_t from = LogTap::Get().Mark();
    auto m = std::make_shared<Metadata>();
    m->Type = Type::SOCKS5;
    m->Host = host;  // a client that named the address as text
    m->DstPort = echoPort_;
    auto s = Start(m);
    EXPECT_EQ(Talk(s, "x"), "x");
    Finish(s);
    EXPECT_EQ(m->Host, "");
    EXPECT_EQ(m->DstIP, IP("127.0.0.1"));
    EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
              std::vector<std::string>{"[TCP] " + s.src + " --> " + EchoAddr() + " match Match using DIRECT"});
  }
}

TEST_F(Road, StatusGate) {
  struct Case {
    TunnelStatus status;
    Type type;
    bool served;
  };
  const Case cases[] = {{TunnelStatus::Suspend, Type::SOCKS5, false}, {TunnelStatus::Suspend, Type::INNER, false},
                        {TunnelStatus::Inner, Type::SOCKS5, false},   {TunnelStatus::Inner, Type::INNER, true},
                        {TunnelStatus::Running, Type::SOCKS5, true}};
  for (const auto& c : cases) {
    t_->SetStatus(c.status);
    size_t from = LogTap::Get().Mark();
    auto s = Start(Flow("127.0.0.1", echoPort_, c.type));
    EXPECT_EQ(c.served ? Talk(s, "ping") : Ended(s), c.served ? "ping" : "")
        << String(c.status) << " " << constant::String(c.type);
    Finish(s);
    EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]").size(), c.served ? 1u : 0u);
  }
}

TEST_F(Road, FlowWithoutDestinationIsRefused) {
  size_t from = LogTap::Get().Mark();
  auto m = std::make_shared<Metadata>();
  m->Type = Type::SOCKS5;
  auto s = Start(m);
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  auto lines = LogTap::Get().Lines(from, "[Metadata]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Metadata] not valid: &constant.Metadata{NetWork:\"tcp\", Type:\"Socks5\", "))
      << lines[0];
  EXPECT_NE(lines[0].find("SrcPort:" + std::to_string(m->SrcPort) + ","), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Host:\"\""), std::string::npos) << lines[0];
}

// A fake address whose record is gone: without a sniffed name the flow ends
// after two debug lines; a sniffed name forgives it.
TEST_F(Road, LostFakeAddressNeedsASniffedName) {
  auto enhancer = std::make_shared<FakeEnhancer>();
  EnhancerScope scope(enhancer);
  HostsScope hosts({{"sniffed.test", {IP("127.0.0.1")}}});

  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("198.18.0.5", echoPort_));
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  const std::string dst = "198.18.0.5:" + std::to_string(echoPort_);
  EXPECT_EQ(LogTap::Get().Lines(from, "[Metadata PreHandle]"),
            (std::vector<std::string>{"[Metadata PreHandle] error: fake DNS record 198.18.0.5 missing",
                                      "[Metadata PreHandle] failed to sniff a domain for connection " + s.src +
                                          " --> " + dst + ", give up"}));

  t_->UpdateSnifferBlocking(std::make_shared<FakeSniffer>("sniffed.test"));
  from = LogTap::Get().Mark();
  s = Start(Flow("198.18.0.5", echoPort_));
  EXPECT_EQ(Talk(s, "found"), "found");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] " + s.src + " --> sniffed.test:" + std::to_string(echoPort_) +
                                     " match Match using DIRECT"});

  // A recorded fake address is the name again; the address is dropped.
  t_->UpdateSnifferBlocking(nullptr);
  enhancer->records["198.18.0.9"] = "sniffed.test";
  auto m = Flow("198.18.0.9", echoPort_);
  s = Start(m);
  EXPECT_EQ(Talk(s, "mapped"), "mapped");
  Finish(s);
  EXPECT_EQ(m->Host, "sniffed.test");
  EXPECT_EQ(m->DstIP, IP("127.0.0.1"));  // from the hosts entry at dial time
}

// The hosts entry gives the address dialled; the flow keeps its name in
// the log line and the tracker.
TEST_F(Road, HostsEntryKeepsTheName) {
  HostsScope hosts({{"site.test", {IP("127.0.0.1")}}});
  size_t from = LogTap::Get().Mark();
  auto m = Flow("site.test", echoPort_);
  auto s = Start(m);
  // While the flow runs, its tracker shows the name.
  Await(rt_.ExecutorAt(0), WriteAll(s.client, "a"));
  auto line = LogTap::Get().WaitFor(from, [](const log::Event& e) { return e.Payload.starts_with("[TCP] "); });
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Payload, "[TCP] " + s.src + " --> site.test:" + std::to_string(echoPort_) +
                               " match Match using DIRECT");
  statistic::TrackerInfoPtr info;
  manager_.Range([&](const statistic::TrackerPtr& tr) {
    info = tr->Info();
    return false;
  });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Metadata->Host, "site.test");
  EXPECT_EQ(info->Metadata->DstIP, IP("127.0.0.1"));
  EXPECT_EQ(info->Metadata->DNSMode, constant::DNSMode::Hosts);
  EXPECT_EQ(info->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(info->Rule, "Match");
  EXPECT_EQ(Talk(s, "b"), "ab");
  Finish(s);
}

TEST_F(Road, UnknownSpecialProxyEndsWithParseFailure) {
  size_t from = LogTap::Get().Mark();
  auto m = Flow("127.0.0.1", echoPort_);
  m->SpecialProxy = "nope";
  auto s = Start(m);
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[Metadata]"),
            std::vector<std::string>{"[Metadata] parse failed: proxy nope not found"});
}

TEST_F(Road, SpecialProxyAndModeLines) {
  auto m = Flow("127.0.0.1", echoPort_);
  m->SpecialProxy = "DIRECT";
  size_t from = LogTap::Get().Mark();
  auto s = Start(m);
  EXPECT_EQ(Talk(s, "special"), "special");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] " + s.src + " --> " + EchoAddr() + " using DIRECT"});

  struct Case {
    TunnelMode mode;
    RuleList rules;
    std::string tail;
  };
  const Case cases[] = {{TunnelMode::Global, {MatchAll("REJECT")}, " using GLOBAL"},
                        {TunnelMode::Direct, {MatchAll("REJECT")}, " using DIRECT"},
                        {TunnelMode::Rule, {}, " doesn't match any rule using DIRECT"}};
  for (const auto& c : cases) {
    Install(c.rules, {});
    t_->SetMode(c.mode);
    from = LogTap::Get().Mark();
    s = Start(Flow("127.0.0.1", echoPort_));
    EXPECT_EQ(Talk(s, "m"), "m");
    Finish(s);
    EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
              std::vector<std::string>{"[TCP] " + s.src + " --> " + EchoAddr() + c.tail});
  }
}

// The bytes a client sends before the dial go out with an early-data
// outbound's handshake and count as upload.
TEST_F(Road, EarlyBytesRideTheHandshake) {
  auto early = std::make_shared<EarlyProxy>("early", echoPort_, nullptr);
  Install({MatchAll("early")}, {early});
  auto s = Start(Flow("127.0.0.1", echoPort_), "first bytes");
  std::string rest = Talk(s, " and the rest");
  Finish(s);
  EXPECT_EQ(rest, "first bytes and the rest");
  ASSERT_TRUE(early->last);
  ASSERT_TRUE(early->last->first_);
  const std::string sent = *early->last->first_;
  EXPECT_FALSE(sent.empty());
  EXPECT_TRUE(std::string("first bytes").starts_with(sent)) << sent;
  EXPECT_GE(manager_.Total().first, static_cast<int64_t>(sent.size()));
}

// A client that says nothing: the handshake goes out without data, and
// the bytes it sends later go through the relay.
TEST_F(Road, SilentClientDialsWithoutEarlyData) {
  auto early = std::make_shared<EarlyProxy>("early", echoPort_, nullptr);
  Install({MatchAll("early")}, {early});
  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("127.0.0.1", echoPort_));
  ASSERT_TRUE(LogTap::Get().WaitFor(from, [&](const log::Event& e) {
    return e.Payload == "[TCP] " + s.src + " --> " + EchoAddr() + " match Match using early";
  }));
  ASSERT_TRUE(early->last);
  EXPECT_EQ(early->last->first_, std::optional<std::string>(""));
  EXPECT_EQ(Talk(s, "later"), "later");
  Finish(s);
}

// REJECT whose connection wants a handshake: the failed handshake write is
// no dial error; the flow is tracked and logged and ends at once.
TEST_F(Road, RejectWithHandshakeIsTrackedAndLogged) {
  auto rejectHs = std::make_shared<pipeline::Reject>("REJECT", constant::AdapterType::Reject, true);
  Install({MatchAll("REJECT")}, {});
  t_->UpdateProxiesBlocking(Table({direct_, rejectHs}));
  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("127.0.0.1", echoPort_), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] " + s.src + " --> " + EchoAddr() + " match Match using REJECT"});
  EXPECT_EQ(manager_.Size(), 0);
}

// Stop errors end the retry at once; each failed attempt has its line.
TEST_F(Road, DialFailuresAreLoggedPerAttempt) {
  auto failing = std::make_shared<FailingProxy>("failing", text::Errorf("%w: a.test", resolver::ErrIPNotFound()));
  Install({std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "test", "failing",
                                      [](Metadata&, const auto&) { return true; })},
          {failing});
  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("a.test", 443));
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  EXPECT_EQ(failing->attempts.load(), 1);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] dial failing (match DomainSuffix/test) " + s.src +
                                     " --> a.test:443 error: couldn't find ip: a.test"});

  // Without a rule the line has no match part.
  t_->SetMode(TunnelMode::Global);
  auto failingGlobal = std::make_shared<FailingProxy>("GLOBAL", text::Errorf("%w: a.test", resolver::ErrIPNotFound()));
  t_->UpdateProxiesBlocking(Table({direct_, reject_, failingGlobal}));
  from = LogTap::Get().Mark();
  s = Start(Flow("a.test", 443));
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] dial GLOBAL " + s.src + " --> a.test:443 error: couldn't find ip: a.test"});
}

// A flow whose client is in this process (one end of a pipe, as the
// engine's own requests are) ends with the first dial error, which its
// client reads; nobody waits for retries.
TEST_F(Road, InProcessClientReadsTheFirstDialError) {
  const Error refused("dial tcp 127.0.0.1:1: connect: connection refused");
  auto failing = std::make_shared<FailingProxy>("failing", refused);
  Install({MatchAll("failing")}, {failing});
  auto pipe = net::deadline::Pipe(rt_.ExecutorAt(0));
  const size_t from = LogTap::Get().Mark();
  auto done = asio::co_spawn(rt_.ExecutorAt(0), t_->HandleTCPConn(pipe.b, Flow("a.test", 443, Type::INNER)),
                             asio::use_future);
  auto read = Await(rt_.ExecutorAt(0), net::testutil::ReadAll(pipe.a));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().SameAs(refused)) << read.error().Text();
  ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(failing->attempts.load(), 1);
  EXPECT_EQ(LogTap::Get().Lines(from, "error: dial tcp").size(), 1u);
}

// A mode change cancels the dials of the old mode: the attempt fails with
// the context's error and the flow ends without an info line.
TEST_F(Road, ModeChangeCancelsARunningDial) {
  auto stuck = std::make_shared<StuckProxy>();
  Install({MatchAll("stuck")}, {stuck});
  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("127.0.0.1", echoPort_));
  stuck->entered->Wait();
  t_->SetMode(TunnelMode::Global);
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] dial stuck (match Match/) " + s.src + " --> " + EchoAddr() +
                                     " error: context canceled"});
  EXPECT_EQ(manager_.Size(), 0);
}

// A dial that completes after the mode changed is closed, leaving no line
// and no tracker.
TEST_F(Road, DialFinishedAfterModeChangeLeavesNoTrace) {
  auto hold = std::make_shared<once::Latch>();
  auto early = std::make_shared<EarlyProxy>("early", echoPort_, hold);
  Install({MatchAll("early")}, {early});
  size_t from = LogTap::Get().Mark();
  auto s = Start(Flow("127.0.0.1", echoPort_));
  early->entered->Wait();
  t_->SetMode(TunnelMode::Global);
  hold->Release();
  EXPECT_EQ(Ended(s), "");
  Finish(s);
  EXPECT_TRUE(early->last->closed);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"), std::vector<std::string>{});
  EXPECT_EQ(manager_.Size(), 0);
}

// The "no rule" lines name the mode as it is when the line is written.
TEST_F(Road, NoRuleLineReadsTheModeWhenWritten) {
  auto hold = std::make_shared<once::Latch>();
  auto early = std::make_shared<EarlyProxy>("DIRECT", echoPort_, hold);
  Install({}, {});
  t_->UpdateProxiesBlocking(Table({early, global_}));
  size_t from = LogTap::Get().Mark();
  // An INNER flow is not bound to the mode it started under.
  auto s = Start(Flow("127.0.0.1", echoPort_, Type::INNER));
  early->entered->Wait();
  t_->SetMode(TunnelMode::Global);
  hold->Release();
  EXPECT_EQ(Talk(s, "inner"), "inner");
  Finish(s);
  EXPECT_EQ(LogTap::Get().Lines(from, "[TCP]"),
            std::vector<std::string>{"[TCP] harlun --> " + EchoAddr() + " using GLOBAL"});
}

// Switching the mode retires the tracked flows of the old mode; INNER
// flows and flows bound to a special proxy stay.
TEST_F(Road, SwitchModeRetiresTheOldModesFlows) {
  std::vector<Started> plain, kept;
  size_t from = LogTap::Get().Mark();
  for (int i = 0; i < 5; ++i) plain.push_back(Start(Flow("127.0.0.1", echoPort_)));
  kept.push_back(Start(Flow("127.0.0.1", echoPort_, Type::INNER)));
  auto special = Flow("127.0.0.1", echoPort_);
  special->SpecialProxy = "DIRECT";
  kept.push_back(Start(special));
  // Every flow tracked and relaying.
  for (auto* list : {&plain, &kept})
    for (auto& s : *list) EXPECT_EQ(Await(rt_.ExecutorAt(0), EchoOnce(s.client, "up")), "up");
  ASSERT_EQ(LogTap::Get().Lines(from, "[TCP]").size(), 7u);
  ASSERT_EQ(manager_.Size(), 7);

  std::vector<std::string> retired;
  auto onRetire = [&retired](const statistic::TrackerInfoPtr& info) {
    retired.push_back(info->Metadata->SourceAddress());
  };
  Await(rt_.ExecutorAt(0), t_->ZarvoSwitchMode(TunnelMode::Rule, onRetire));
  EXPECT_TRUE(retired.empty());  // the mode it already had: nothing happens
  Await(rt_.ExecutorAt(0), t_->ZarvoSwitchMode(TunnelMode::Global, onRetire));
  std::vector<std::string> want;
  for (auto& s : plain) want.push_back(s.src);
  std::sort(want.begin(), want.end());
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, want);
  for (auto& s : plain) {
    // Closed by the switch: the end comes without the client ending first.
    auto rest = Await(rt_.ExecutorAt(0), net::testutil::ReadAll(s.client));
    EXPECT_TRUE(rest && rest->empty());
    Finish(s);
  }
  EXPECT_EQ(manager_.Size(), 2);
  for (auto& s : kept) {
    EXPECT_EQ(Talk(s, " still"), " still");
    Finish(s);
  }
}

}  // namespace
}  // namespace zarvo::tunnel::testing
