// The debugging proxy's upstream side and time limits, with our own HTTP
// server over TLS as the debugged host (HTTP/2 offered or not) and a raw
// client that opens the tunnel and speaks HTTP/1.1 inside it. The answer
// limit runs on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core-adapter/system/mitm/ca.h"
#include "core-adapter/system/mitm/mitm_proxy.h"
#include "core-adapter/system/mitm/tests/mitm_support.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/component/http/server.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::mitm {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;

net::ConstBytes Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<Result<bool>> AsResult(Task<bool> t) { co_return co_await std::move(t); }

// The proxy's waits end once the test has moved this clock past them.
class ManualWaits {
 public:
  mitmWaitFunc Func() {
    return [this](async::Context ctx, mitmDuration d) { return Wait(std::move(ctx), d); };
  }
  void Advance(mitmDuration d) {
    {
      std::lock_guard l(mu_);
      now_ += d;
    }
    moved_.Notify();
  }
  std::vector<mitmDuration> Begun() const {
    std::lock_guard l(mu_);
    return begun_;
  }
  int Pending() const {
    std::lock_guard l(mu_);
    return pending_;
  }
  int Done() const {
    std::lock_guard l(mu_);
    return done_;
  }

 private:
  Task<Result<void>> Wait(async::Context ctx, mitmDuration d) {
    mitmDuration until;
    {
      std::lock_guard l(mu_);
      until = now_ + d;
      begun_.push_back(d);
      ++pending_;
    }
    Result<void> r;
    for (;;) {
      uint64_t gen = moved_.Generation();
      {
        std::lock_guard l(mu_);
        if (now_ >= until) break;
      }
      auto moved = async::Bind(ctx, AsResult(moved_.Wait(gen)));
      auto ok = co_await std::move(moved);
      if (!ok) {
        r = Fail(ok.error());
        break;
      }
    }
    std::lock_guard l(mu_);
    --pending_;
    if (r) ++done_;
    co_return r;
  }

  mutable std::mutex mu_;
  mitmDuration now_{};
  std::vector<mitmDuration> begun_;
  int pending_ = 0, done_ = 0;
  async::Notifier moved_;
};

// The debugged host: /hold takes the body and never answers, /proto tells
// the protocol and query it got, /endless answers without end, /gate
// answers once the test lets one request through. It counts the
// connections it has open.
struct Upstream {
  std::atomic<size_t> body = 0;
  std::atomic<bool> holdEnded = false;
  std::atomic<int> gated = 0, passes = 0;
  async::Notifier gate;
  void Pass(int n) {
    passes += n;
    gate.Notify();
  }
};

// The host's connections; shared, as a connection may close after the test.
struct HostCounts {
  std::atomic<int> accepted = 0, open = 0;
};

// One host connection, counted until closed or gone.
class CountedConn final : public net::ConnWrapper {
 public:
  CountedConn(net::ConnPtr c, std::shared_ptr<HostCounts> up)
      : ConnWrapper(std::move(c)), up_(std::move(up)) {
    ++up_->accepted;
    ++up_->open;
  }
  ~CountedConn() override { Gone(); }
  void Close() override {
    ConnWrapper::Close();
    Gone();
  }

 private:
  void Gone() {
    if (!gone_.exchange(true)) --up_->open;
  }
  std::shared_ptr<HostCounts> up_;
  std::atomic<bool> gone_ = false;
};

// Takes one pass, or false when ctx ends first.
Task<bool> TakePass(Upstream* up, async::Context ctx) {
  for (;;) {
    uint64_t gen = up->gate.Generation();
    int n = up->passes.load();
    while (n > 0)
      if (up->passes.compare_exchange_weak(n, n - 1)) co_return true;
    auto wait = async::Bind(ctx, AsResult(up->gate.Wait(gen)));
    if (!co_await std::move(wait)) co_return false;
  }
}

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> UpstreamHandler(Upstream* up, http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.Path == "/hold") {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await req.ReadBody(buf);
      if (!n) break;
      up->body += *n;
    }
    co_await req.Context().Wait();
    up->holdEnded = true;
    co_return;
  }
  if (req.Path == "/proto") {
    (void)co_await w.Write(Bytes(req.Proto + " " + req.RawQuery));
    co_return;
  }
  if (req.Path == "/gate") {
    ++up->gated;
    if (co_await TakePass(up, req.Context())) (void)co_await w.Write(Bytes("passed"));
    co_return;
  }
  if (req.Path == "/endless") {
    std::vector<uint8_t> chunk(16384, 'e');
    for (;;) {
      if (!co_await w.Write(chunk)) break;
      if (!co_await w.Flush()) break;
    }
    co_return;
  }
  w.WriteHeader(404);
}

class MitmProxyTest : public ::testing::Test {
 protected:
  // Starts the host (h2: it offers HTTP/2 too) and a proxy for it; with
  // more hosts, the same server on as many other ports, each its own host
  // of the proxy (hosts_).
  void Start(bool h2, mitmLimits limits = {}, int moreHosts = 0) {
    ASSERT_TRUE(hostCA_.ok());
    ex_ = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    port_ = listener_->Addr().port();
    host_ = std::make_unique<http::Server>(
        [this](http::ServerRequest& r, http::ResponseWriter& w) { return UpstreamHandler(&up_, r, w); });
    auto leaf = hostCA_.Issue("localhost", "DNS:localhost");
    auto cfg = std::make_shared<ssl::Config>();
    cfg->Certificates.push_back(*ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem));
    cfg->NextProtos = h2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
    auto accept = [](std::shared_ptr<net::Listener> l, http::Server* srv, ssl::ConfigPtr cfg,
                     std::shared_ptr<HostCounts> up) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto t = ssl::Server(std::make_shared<CountedConn>(*c, up), cfg);
        if (!t) continue;
        async::Spawn((*c)->GetExecutor(), srv->ServeConn(*t));
      }
    };
    async::Spawn(ex_, accept(listener_, host_.get(), cfg, conns_));
    hosts_ = {authority()};
    for (int i = 0; i < moreHosts; ++i) {
      auto more = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
      ASSERT_TRUE(more);
      more_.push_back(std::shared_ptr<net::Listener>(std::move(*more)));
      hosts_.push_back("localhost:" + std::to_string(more_.back()->Addr().port()));
      async::Spawn(ex_, accept(more_.back(), host_.get(), cfg, conns_));
    }

    mitmSettings s;
    ASSERT_TRUE(createCertificate(s, Clock::now()));
    auto ca = openCA(s, Clock::now());
    ASSERT_TRUE(ca) << ca.error().Text();
    mitmOptions o;
    o.limits = limits;
    o.wait = waits_.Func();
    o.roots = hostRoots();
    o.idle = idle_;
    auto p = newMitmProxyWith(hosts_, *ca, records_, o);
    ASSERT_TRUE(p) << p.error().Text();
    proxy_ = *p;
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    if (listener_) listener_->Close();
    for (auto& l : more_) l->Close();
    if (host_) host_->Close();
    // The proxy's waits end with their exchanges.
    EXPECT_TRUE(WaitUntil([this] { return waits_.Pending() == 0; }));
  }
  std::string authority() const { return "localhost:" + std::to_string(port_); }
  ssl::CertPoolPtr hostRoots() {
    auto roots = std::make_shared<ssl::CertPool>();
    EXPECT_TRUE(roots->AppendCertsFromPEM(hostCA_.ca().cert_pem));
    return roots;
  }

  // CONNECT with the credentials, then TLS inside the tunnel.
  Task<Result<net::ConnPtr>> OpenTunnel(std::string to = {}) {
    if (to.empty()) to = authority();
    uint16_t proxyPort = static_cast<uint16_t>(std::stoi(proxy_->address().substr(10)));
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), proxyPort});
    if (!c) co_return Fail(c.error());
    std::string cred = text::StdEncoding.EncodeToString("zarvo:" + proxy_->password());
    std::string req =
        "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\nProxy-Authorization: Basic " + cred + "\r\n\r\n";
    if (auto w = co_await (*c)->Write(Bytes(req)); !w) co_return Fail(w.error());
    std::string head;
    std::vector<uint8_t> b(1);
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*c)->Read(b);
      if (!n) co_return Fail(n.error());
      head.push_back(static_cast<char>(b[0]));
    }
    if (!head.starts_with("HTTP/1.1 200")) co_return Fail(Error("CONNECT refused: " + head));
    auto cfg = std::make_shared<ssl::Config>();
    cfg->ServerName = "localhost";
    cfg->InsecureSkipVerify = true;
    cfg->NextProtos = {"http/1.1"};
    auto tls = ssl::Client(*c, cfg);
    if (!tls) co_return Fail(tls.error());
    auto hs = co_await (*tls)->Handshake();
    if (!hs) co_return Fail(hs.error());
    co_return net::ConnPtr(*tls);
  }
  static Task<std::string> ReadToEnd(net::ConnPtr c) {
    std::string have;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      have.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    co_return have;
  }
  // One request with "Connection: close" on a fresh tunnel; the answer.
  std::string Exchange(const std::string& method, const std::string& target, std::string to = {}) {
    if (to.empty()) to = authority();
    return Await([&]() -> Task<std::string> {
      auto t = co_await OpenTunnel(to);
      if (!t) co_return "tunnel: " + t.error().Text();
      std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + to + "\r\nConnection: close\r\n\r\n";
      (void)co_await (*t)->Write(Bytes(req));
      co_return co_await ReadToEnd(*t);
    }());
  }

  ssl::testcerts::TestCA hostCA_{"Debugged Host CA"};
  testutil::DataDir data_;
  ManualWaits waits_;
  Upstream up_;
  std::shared_ptr<HostCounts> conns_ = std::make_shared<HostCounts>();
  async::Executor ex_;
  std::shared_ptr<net::Listener> listener_;
  std::vector<std::shared_ptr<net::Listener>> more_;
  std::vector<std::string> hosts_;
  std::shared_ptr<mitmIdleBudget> idle_ = std::make_shared<mitmIdleBudget>(16);
  std::unique_ptr<http::Server> host_;
  uint16_t port_ = 0;
  std::shared_ptr<mitmRecorder> records_ = std::make_shared<mitmRecorder>();
  std::shared_ptr<mitmProxy> proxy_;
};

TEST(MitmQuery, UnparsablePairsAreDropped) {
  struct Case {
    const char* raw;
    const char* sent;
  };
  const Case cases[] = {
      {"b=2&a=1", "b=2&a=1"},                  // parses: kept exactly, order included
      {"x=%41&y&=z&&", "x=%41&y&=z&&"},        // escapes and odd pairs that parse
      {"a=1;b=2&d=4&c=3&d=1", "c=3&d=4&d=1"},  // a ';' pair goes, the rest is sorted
      {"c=%zz&b=%2&a=x+y", "a=x+y"},           // broken escapes go
      {"q=%e4%b8%ad;", ""},                    // nothing left
  };
  for (const Case& c : cases) EXPECT_EQ(cleanMitmQuery(c.raw), c.sent) << c.raw;
}

TEST(MitmLimits, DefaultsOfTheProduct) {
  mitmLimits l;
  const std::pair<mitmDuration, mitmDuration> cases[] = {
      {l.outerReadHeader, 5s},   {l.outerWrite, 5s},
      {l.outerIdle, 5s},         {l.innerReadHeader, 7s},
      {l.innerRead, 30s},        {l.innerWrite, 30s},
      {l.innerIdle, 15s},        {l.upstreamDial, 7s},
      {l.upstreamHandshake, 7s}, {l.upstreamResponseHeader, 15s},
      {l.upstreamIdle, 20s},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << i;
}

// HTTP/2 when the host offers it, HTTP/1.1 otherwise; the query as the
// host gets it. An answer in time ends each wait of the answer limit.
TEST_F(MitmProxyTest, UpstreamProtocolAndQuery) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "host offers h2" : "host speaks HTTP/1.1 only");
    if (proxy_) TearDown();
    proxy_ = nullptr;
    Start(h2);
    const std::string proto = h2 ? "HTTP/2.0 " : "HTTP/1.1 ";
    std::string a = Exchange("GET", "/proto?b=2&a=1");
    // The body in one chunk or as it is.
    EXPECT_NE(a.find("\r\n" + proto + "b=2&a=1"), std::string::npos) << a;
    std::string b = Exchange("GET", "/proto?a=1;b=2&d=4&c=%zz&d=3");
    EXPECT_NE(b.find("\r\n" + proto + "d=4&d=3"), std::string::npos) << b;
    ASSERT_TRUE(WaitUntil([this] { return waits_.Pending() == 0; }));
    waits_.Advance(1h);
    EXPECT_EQ(waits_.Done(), 0);
    auto list = records_->list();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0].status, 200);
  }
}

// The answer limit starts once the request went out whole: a body that is
// still coming holds it off for any time; once the body ended, the host
// has 15 s for its head, and then the client gets 502 and a record.
TEST_F(MitmProxyTest, AnswerLimitCountsFromTheEndOfTheBody) {
  Start(/*h2=*/false);
  net::ConnPtr t = Await([this]() -> Task<net::ConnPtr> {
    auto t = co_await OpenTunnel();
    if (!t) co_return nullptr;
    std::string req = "POST /hold HTTP/1.1\r\nHost: " + authority() +
                      "\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabc";
    (void)co_await (*t)->Write(Bytes(req));
    co_return *t;
  }());
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitUntil([this] { return up_.body == 3; }));
  EXPECT_TRUE(waits_.Begun().empty()) << "the limit started during the body";
  waits_.Advance(1h);
  Await([&]() -> Task<void> { (void)co_await t->Write(Bytes("def")); }());
  ASSERT_TRUE(WaitUntil([this] { return waits_.Pending() == 1; }));
  waits_.Advance(15s - 1ms);
  EXPECT_EQ(waits_.Done(), 0);
  waits_.Advance(1ms);
  std::string answer = Await(ReadToEnd(t));
  EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("上游 HTTPS 连接失败\n")) << answer;
  EXPECT_EQ(waits_.Begun(), std::vector<mitmDuration>{15s});
  EXPECT_EQ(up_.body, 6u);
  EXPECT_TRUE(WaitUntil([this] { return up_.holdEnded.load(); }));
  auto list = records_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].method, "POST");
  EXPECT_EQ(list[0].status, 502);
}

// Inside a tunnel a request body that stops coming ends the request once
// the whole-request limit passed, and an answer is cut off once the answer
// limit passed, however fast the client reads it.
TEST_F(MitmProxyTest, TunnelLimitsEndAStalledBodyAndAnEndlessAnswer) {
  mitmLimits l;
  l.innerRead = 1s;
  l.innerWrite = 500ms;
  Start(/*h2=*/false, l);
  std::string stalled = Await([this]() -> Task<std::string> {
    auto t = co_await OpenTunnel();
    if (!t) co_return "tunnel: " + t.error().Text();
    std::string req = "POST /hold HTTP/1.1\r\nHost: " + authority() + "\r\nContent-Length: 10\r\n\r\nabc";
    (void)co_await (*t)->Write(Bytes(req));
    co_return co_await ReadToEnd(*t);
  }());
  EXPECT_EQ(stalled.find("HTTP/1.1 200"), std::string::npos) << stalled;
  EXPECT_TRUE(WaitUntil([this] { return up_.holdEnded.load(); }));

  std::string endless = Exchange("GET", "/endless");
  EXPECT_EQ(endless.rfind("HTTP/1.1 200", 0), 0u) << endless.substr(0, 64);
  EXPECT_GT(endless.size(), 16384u);
}

// What the concurrent requests of a test ended with.
struct Outcomes {
  std::atomic<int> passed = 0, failed = 0;
  std::mutex mu;
  std::string lastError;
};

Task<void> GatedGet(http::RoundTripperPtr rt, std::string host, async::Context ctx,
                    std::shared_ptr<Outcomes> out) {
  http::RTRequest r;
  r.ctx = std::move(ctx);
  r.host = host;
  r.target = "/gate";
  auto trip = rt->RoundTrip(std::move(r));
  auto resp = co_await std::move(trip);
  if (!resp) {
    std::lock_guard l(out->mu);
    out->lastError = resp.error().Text();
    ++out->failed;
    co_return;
  }
  auto drain = http::DrainAndClose(resp->Body);
  co_await std::move(drain);
  ++out->passed;
}

// The 25th concurrent request to one host waits until one of the 24 ends;
// a waiting one ends with its context; the slots of connections that go
// idle serve the waiters.
TEST_F(MitmProxyTest, UpstreamKeepsAtMost24ConnectionsPerHost) {
  Start(false);
  auto target = parseMitmTarget(authority());
  ASSERT_TRUE(target);
  auto up = newMitmUpstream(*target, hostRoots(), "", {}, idle_);
  auto out = std::make_shared<Outcomes>();
  for (int i = 0; i < 25; ++i)
    async::Spawn(ex_, GatedGet(up.transport, authority(), async::Context::Background(), out));
  ASSERT_TRUE(WaitUntil([&] { return up_.gated == 24 && up.slots->waiting() == 1; }));
  EXPECT_EQ(up.slots->open(), 24);
  EXPECT_EQ(conns_->open, 24);

  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  async::Spawn(ex_, GatedGet(up.transport, authority(), ctx, out));
  ASSERT_TRUE(WaitUntil([&] { return up.slots->waiting() == 2; }));
  cancel();
  ASSERT_TRUE(WaitUntil([&] { return out->failed == 1 && up.slots->waiting() == 1; }));
  EXPECT_EQ(up_.gated, 24);

  up_.Pass(1);
  ASSERT_TRUE(WaitUntil([&] { return up_.gated == 25; }));
  EXPECT_EQ(up.slots->waiting(), 0);
  EXPECT_LE(conns_->open, 24);
  up_.Pass(24);
  ASSERT_TRUE(WaitUntil([&] { return out->passed == 25; }));
  EXPECT_EQ(out->failed, 1);
  (void)up.transport->Close();
  EXPECT_TRUE(WaitUntil([&] { return up.slots->open() == 0 && conns_->open == 0; }));
}

// Idle connections across 18 hosts stay within the proxy's 16; the kept
// ones still serve their host's next request.
TEST_F(MitmProxyTest, IdleUpstreamConnectionsAcrossHostsStayWithin16) {
  Start(false, {}, 17);
  ASSERT_EQ(hosts_.size(), 18u);
  for (const auto& h : hosts_) {
    EXPECT_NE(Exchange("GET", "/proto", h).find("HTTP/1.1 "), std::string::npos) << h;
    EXPECT_LE(idle_->held(), 16u);
  }
  EXPECT_EQ(conns_->accepted, 18);
  ASSERT_TRUE(WaitUntil([&] { return idle_->held() == 16 && conns_->open == 16; }))
      << idle_->held() << " held, " << conns_->open << " open";
  EXPECT_NE(Exchange("GET", "/proto", hosts_.front()).find("HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(conns_->accepted, 18);
  EXPECT_LE(idle_->held(), 16u);
  proxy_->stop();
  EXPECT_TRUE(WaitUntil([&] { return idle_->held() == 0 && conns_->open == 0; }));
}

}  // namespace
}  // namespace zarvo::coreadapter::mitm
