// DNS over HTTPS against real peers: dnsdist (DoH over TLS, HTTP/2 by ALPN)
// in front of dnsmasq, and a small in-test HTTP/1.1 server (plain and over
// TLS) for what no real server does on demand: error statuses, bodies that
// do not decode, wrong ids, silence and oversized bodies.
#include "engine/dns/doh.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "engine/common/net/notifier.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/component/ca/ca.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Await;

// A view, not a copy: the characters must outlive its use. Handle therefore keeps its reply in a
// local while Write is awaited.
net::ConstBytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Plain TCP to "host:port" with an IP host; counts the dials.
struct CountingDialer {
  // Shared with the functions made by Fn, which can outlive the dialer itself, as with the
  // temporary in CountingDialer().Fn().
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  static Task<Result<net::ConnPtr>> Dial(std::shared_ptr<std::atomic<int>> n, std::string address) {
    // Counted before the address is parsed, so a dial that fails counts too.
    n->fetch_add(1);
    auto ap = netip::ParseAddrPort(address);
    if (!ap) co_return Fail(ap.error());
    auto c = co_await net::DialTcp(*ap);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  // Captures the counter alone. Dial takes its arguments by value, so the running coroutine refers
  // neither to this lambda nor to the dialer.
  StreamDialer Fn() const {
    auto n = dials;
    return [n](Context, std::string, std::string address) { return Dial(n, std::move(address)); };
  }
};

// The id is set last, so that the caller's value stands whatever SetQuestion put there.
Msg QueryA(std::string name, uint16_t id) {
  Msg m;
  dnsmsg::SetQuestion(m, std::move(name), dnsmsg::TypeA);
  m.id = id;
  return m;
}

// Takes the client by value, so the coroutine keeps it alive until the exchange ends.
Task<Result<Msg>> AskAsync(ClientPtr c, Msg q, Context ctx) { co_return co_await c->ExchangeContext(ctx, std::move(q)); }

Result<Msg> Exchange(const ClientPtr& c, Msg q, Context ctx = Context::Background()) {
  return Await(AskAsync(c, std::move(q), ctx));
}

// The same from a thread of another runtime.
Result<Msg> ExchangeOn(const async::Executor& ex, const ClientPtr& c, Msg q) {
  return testing::RunOn(ex, AskAsync(c, std::move(q), Context::Background()));
}

// Records of other types are passed over. With no A record the result is empty, which makes a
// comparison fail with readable output.
std::string FirstA(const Msg& m) {
  for (const auto& rr : m.answer)
    if (auto* a = rr.As<dnsmsg::A>()) return a->addr.ToString();
  return "";
}

// ---- the in-test HTTP/1.1 DoH server -------------------------------------------

class ScriptedDoh {
 public:
  // The mode is read anew for each request, so a test can switch it while a connection stays open.
  // kSilent still records the request, and the 70000 bytes of kHuge lie above the client's body
  // limit.
  enum Mode { kAnswer, kStatus503, kGarbage, kWrongId, kSilent, kHuge, kAnswerThenClose };

  // The member mode is a reference into the shared state, so assigning srv.mode reaches the
  // running coroutines. It can be bound here because st_ is declared, and so initialized, before
  // it.
  ScriptedDoh(const async::Executor& ex, ssl::ConfigPtr tls = nullptr) : st_(std::make_shared<State>()), mode(st_->mode) {
    st_->tls = std::move(tls);
    // Port 0 lets the kernel choose; url() reads the chosen port back from the listener.
    st_->listener = std::move(*net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0}));
    asio::co_spawn(ex, Serve(st_), asio::detached);
  }
  // The server's coroutines hold its state; they end as their sockets close.
  ~ScriptedDoh() {
    // The listener goes first, which ends the Accept in Serve. The connections are closed under
    // the lock because Serve adds to the list on the runtime's thread.
    st_->listener->Close();
    std::lock_guard lk(st_->mu);
    for (auto& c : st_->conns) c->Close();
  }
  // The flag picks only the scheme. It must agree with the constructor: true when a TLS config was
  // given, false otherwise.
  std::string url(bool tls) const {
    return std::string(tls ? "https" : "http") + "://" + st_->listener->Addr().ToString() + "/dns-query";
  }

  // Returns a copy made under the lock, since Handle may append at any moment.
  std::vector<std::string> Heads() {
    std::lock_guard lk(st_->mu);
    return st_->heads;
  }
  int Accepted() {
    std::lock_guard lk(st_->mu);
    return st_->accepted;
  }
  // Waits (bounded) for the n-th request.
  bool WaitRequests(size_t n) {
    std::unique_lock lk(st_->mu);
    // Returns at once when enough requests are already recorded, and false when 20 seconds pass
    // without them.
    return st_->cv.wait_for(lk, 20s, [&] { return st_->heads.size() >= n; });
  }

 private:
  // Owned jointly by the ScriptedDoh, Serve and each Handle. mu guards heads, conns and accepted;
  // mode is atomic; tls and listener are set before Serve starts and not replaced afterwards.
  struct State {
    std::atomic<int> mode{kAnswer};
    ssl::ConfigPtr tls;
    std::shared_ptr<net::TcpListener> listener;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> heads;
    std::vector<net::ConnPtr> conns;
    int accepted = 0;
  };

  // Each connection gets a Handle coroutine of its own, so one that is kept silent does not hold
  // up the next Accept.
  static Task<void> Serve(std::shared_ptr<State> self) {
    for (;;) {
      auto c = co_await self->listener->Accept();
      if (!c) co_return;
      net::ConnPtr conn = *c;
      if (self->tls) {
        auto t = ssl::Server(conn, self->tls);
        if (!t) continue;
        conn = *t;
      }
      {
        // The braces release the lock before the next co_await. Holding a mutex across a
        // suspension could block the runtime's only thread.
        std::lock_guard lk(self->mu);
        ++self->accepted;
        self->conns.push_back(conn);
      }
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, Handle(conn, self), asio::detached);
    }
  }

  // The canned modes are decided first, without looking at the query; the others decode it and
  // build a real reply.
  static std::string Reply(std::shared_ptr<State> self, const std::string& head) {
    const int mode = self->mode.load();
    auto http = [](std::string status, std::string_view body) {
      return "HTTP/1.1 " + status + "\r\nContent-Type: application/dns-message\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    };
    if (mode == kStatus503) return http("503 Service Unavailable", "busy");
    if (mode == kGarbage) return http("200 OK", "hello");
    if (mode == kHuge) return http("200 OK", std::string(70000, 'x'));
    // The value runs from behind "dns=" to the next space. In "GET /dns-query?dns=AAAB HTTP/1.1"
    // at is 15 and end is 23, so four characters from position 19 are decoded.
    const size_t at = head.find("dns="), end = head.find(' ', at);
    auto raw = text::RawURLEncoding.DecodeString(head.substr(at + 4, end - at - 4));
    if (!raw) return http("400 Bad Request", "");
    auto q = dnsmsg::Unpack(B(*raw));
    if (!q) return http("400 Bad Request", "");
    Msg a;
    dnsmsg::SetReply(a, *q);
    // The answer is the same address for whatever name was asked, so tests can compare against
    // 192.0.2.1.
    a.answer.push_back(dnsmsg::RR::Make(q->question[0].name, 60, dnsmsg::A{*netip::ParseAddr("192.0.2.1")}));
    // The client sends its queries with id 0, so a 7 in the reply cannot match.
    if (mode == kWrongId) a.id = 7;
    auto packed = dnsmsg::Pack(a);
    return http("200 OK", std::string(packed->begin(), packed->end()));
  }

  // Serves one connection until a read or write fails. Bytes read beyond one request stay in the
  // buffer for the next, which is what lets a kept-alive connection carry several.
  static Task<void> Handle(net::ConnPtr c, std::shared_ptr<State> self) {
    std::string in;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      size_t end;
      // A head may arrive in several reads, so the search is repeated after each. The requests are
      // GETs without a body, so the blank line also ends the request.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = co_await c->Read(buf);
        if (!n) co_return;
        in.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      {
        std::lock_guard lk(self->mu);
        // Recorded before the reply is written: a client that has its answer can rely on Heads()
        // already holding the request.
        self->heads.push_back(head);
        self->cv.notify_all();
      }
      // Goes back to reading and leaves the connection open, so that the client runs into its own
      // timeout rather than a closed socket.
      if (self->mode.load() == kSilent) continue;
      std::string out = Reply(self, head);
      auto w = co_await c->Write(B(out));
      if (!w) co_return;
      if (self->mode.load() == kAnswerThenClose) {
        // Dropped without saying so: the client still holds it as idle.
        c->Close();
        co_return;
      }
    }
  }

  std::shared_ptr<State> st_;

 public:
  std::atomic<int>& mode;
};

class DoHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(ca_.ok());
    leaf_ = ca_.Issue("doh", "DNS:doh.test,IP:127.0.0.1");
    // These settings and the certificate store live outside the fixture. The store is reset before
    // the test CA is added, and again in TearDown, so that no test inherits another's trust.
    ca::detail::SetSwitchesForTesting(true, true);
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca_.ca().cert_pem));
  }
  void TearDown() override { ca::ResetCertificate(); }

  // ScriptedDoh speaks HTTP/1.1 only, hence the default ALPN list; the health check test passes h2
  // instead.
  ssl::ConfigPtr ServerTLS(std::vector<std::string> alpn = {"http/1.1"}) {
    auto cfg = std::make_shared<ssl::Config>();
    cfg->Certificates.push_back(*ssl::X509KeyPair(leaf_.cert_pem, leaf_.key_pem));
    cfg->NextProtos = std::move(alpn);
    return cfg;
  }

  ssl::testcerts::TestCA ca_;
  ssl::testcerts::KeyPair leaf_;
  // One thread runs the in-test servers. A ScriptedDoh is a local of its test and is thus gone
  // before this runtime is destroyed.
  async::Runtime rt_{1};
};

TEST_F(DoHTest, SendsIdZeroUnpaddedAndRestoresTheCallersId) {
  ScriptedDoh srv(rt_.ExecutorAt(0));
  CountingDialer d;
  auto c = NewDoHClientWithDialer(srv.url(false), false, {}, d.Fn());
  ASSERT_TRUE(c);
  Msg q = QueryA("plain.test.", 4660);
  auto r = Exchange(*c, q);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, 4660);
  // The exchange got a copy, so the id of 0 used on the wire must not show up in the caller's
  // message.
  EXPECT_EQ(q.id, 4660);
  EXPECT_EQ(FirstA(*r), "192.0.2.1");

  // Rebuilds the expected request from the same query with id 0, so the comparison covers every
  // byte of the encoded message.
  Msg sent = q;
  sent.id = 0;
  const std::string want = "GET /dns-query?dns=" + text::RawURLEncoding.EncodeToString(*dnsmsg::Pack(sent)) +
                           " HTTP/1.1\r\n";
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with(want)) << heads[0];
  EXPECT_EQ(heads[0].find('='), heads[0].find("dns=") + 3) << "no padding";
  EXPECT_NE(heads[0].find("\r\nAccept: application/dns-message\r\n"), std::string::npos);
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos);

  // Kept alive: the second query rides the same connection.
  ASSERT_TRUE(Exchange(*c, QueryA("again.test.", 1)));
  EXPECT_EQ(d.dials->load(), 1);
  EXPECT_EQ(srv.Accepted(), 1);
  EXPECT_EQ((*c)->Address(), srv.url(false));

  // A kept connection serves queries of other threads too.
  async::Runtime other(2);
  // Each executor of the second runtime sends one query, yet the dial count stays at 1: the
  // connection is not tied to the thread that opened it.
  for (size_t i = 0; i < other.Size(); ++i) ASSERT_TRUE(ExchangeOn(other.ExecutorAt(i), *c, QueryA("t.test.", 2)));
  EXPECT_EQ(d.dials->load(), 1);
}

// The URL holds an IP address, so no lookup is needed although the resolver is null. The
// certificate is accepted because SetUp added the test CA to the store.
TEST_F(DoHTest, TheEngineConstructorDialsThroughTheDnsDialer) {
  ScriptedDoh srv(rt_.ExecutorAt(0), ServerTLS());
  // No proxy, no name: a direct dial, resolving with the given resolver.
  auto c = NewDoHClient(srv.url(true), nullptr, false, {}, nullptr, "");
  ASSERT_TRUE(c);
  auto r = Exchange(*c, QueryA("direct.test.", 77));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, 77);
  EXPECT_EQ(FirstA(*r), "192.0.2.1");
}

TEST_F(DoHTest, AnIdleConnectionTheServerDroppedIsReplacedQuietly) {
  ScriptedDoh srv(rt_.ExecutorAt(0), ServerTLS());
  srv.mode = ScriptedDoh::kAnswerThenClose;
  CountingDialer d;
  auto c = NewDoHClientWithDialer(srv.url(true), false, {}, d.Fn());
  ASSERT_TRUE(c);
  // From the second round on, the client starts with a connection the server has closed. It has to
  // notice this and dial again without showing an error to the caller.
  for (uint16_t id = 1; id <= 3; ++id) {
    auto r = Exchange(*c, QueryA("again.test.", id));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->id, id);
  }
  // Three queries, three recorded requests: none of them reached the server twice.
  EXPECT_EQ(srv.Heads().size(), 3u);
  EXPECT_EQ(d.dials->load(), 3);  // each on a new connection, none failed
}

TEST_F(DoHTest, FailuresAreWrappedAndTheClientIsRenewed) {
  ScriptedDoh srv(rt_.ExecutorAt(0), ServerTLS());
  const std::string url = srv.url(true);
  struct Case {
    ScriptedDoh::Mode mode;
    std::string want;  // the whole text, or its start when it ends in "..."
  };
  // The garbage case gives only the start of its text, because the decoder's own message follows
  // there; the others are compared whole.
  const Case cases[] = {
      {ScriptedDoh::kStatus503, "expected status 200, got 503 from " + url + " (resErr:<nil>)"},
      {ScriptedDoh::kGarbage, "unpacking response from " + url + ": body is hello: ..."},
      {ScriptedDoh::kWrongId, "dns: id mismatch (resErr:<nil>)"},
      {ScriptedDoh::kHuge, "reading " + url + ": response body larger than the limit (resErr:<nil>)"},
  };
  CountingDialer d;
  auto c = NewDoHClientWithDialer(url, false, {}, d.Fn());
  ASSERT_TRUE(c);
  int dials = 0;
  // The client is the same throughout, and the server leaves its connection open after these
  // replies. The dial count rising to 1, 2, 3 and 4 therefore shows a renewed HTTP client, not a
  // lost connection.
  for (const auto& tc : cases) {
    srv.mode = tc.mode;
    auto r = Exchange(*c, QueryA("fail.test.", 9));
    ASSERT_FALSE(r) << tc.want;
    const std::string got = r.error().Text();
    if (tc.want.ends_with("...")) {
      // Drops the three dots, which are a mark for this loop and not part of the error text.
      EXPECT_TRUE(got.starts_with(tc.want.substr(0, tc.want.size() - 3))) << got;
      EXPECT_TRUE(got.ends_with("(resErr:<nil>)")) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
    // Each failure replaced the HTTP client: the next query connects anew.
    EXPECT_EQ(d.dials->load(), ++dials) << tc.want;
  }
  srv.mode = ScriptedDoh::kAnswer;
  // The renewal after the last failure leaves a client that works, not one stuck in an error.
  auto ok = Exchange(*c, QueryA("ok.test.", 3));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->id, 3);
}

TEST_F(DoHTest, TimeoutsOfAnExistingClientAreRetriedTwice) {
  ScriptedDoh srv(rt_.ExecutorAt(0));
  CountingDialer d;
  DoHOptions o;
  o.requestTimeout = 300ms;
  auto c = NewDoHClientWithDialer(srv.url(false), false, {}, d.Fn(), o);
  ASSERT_TRUE(c);
  // Without this first success the timeout below would be the first of a new client, which is not
  // retried.
  ASSERT_TRUE(Exchange(*c, QueryA("warm.test.", 1)));  // the client now exists

  srv.mode = ScriptedDoh::kSilent;
  auto r = Exchange(*c, QueryA("slow.test.", 2));
  ASSERT_FALSE(r);
  // The client's own request timeout gives DeadlineExceeded; a deadline set by the caller gives
  // ContextDeadline, as the cancellation test checks.
  EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("Client.Timeout exceeded"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(" (resErr:<nil>)")) << r.error().Text();
  EXPECT_EQ(srv.Heads().size(), 1u + 3u);  // the first try and two retries
  // One dial for the warm-up, whose connection also carries the first try, and one for each retry.
  EXPECT_EQ(d.dials->load(), 1 + 2);
}

// The counterpart of the test above: with no earlier success, a single request reaches the server
// and its timeout is returned at once.
TEST_F(DoHTest, FirstTimeoutOfANewClientIsNotRetried) {
  ScriptedDoh srv(rt_.ExecutorAt(0));
  srv.mode = ScriptedDoh::kSilent;
  DoHOptions o;
  o.requestTimeout = 200ms;
  auto c = NewDoHClientWithDialer(srv.url(false), false, {}, CountingDialer().Fn(), o);
  ASSERT_TRUE(c);
  auto r = Exchange(*c, QueryA("slow.test.", 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(srv.Heads().size(), 1u);
}

TEST_F(DoHTest, CallerCancellationIsReturnedWithoutRetryOrReset) {
  ScriptedDoh srv(rt_.ExecutorAt(0));
  CountingDialer d;
  auto c = NewDoHClientWithDialer(srv.url(false), false, {}, d.Fn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(Exchange(*c, QueryA("warm.test.", 1)));
  srv.mode = ScriptedDoh::kSilent;

  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    // The heads pile up over both rounds, so each round counts from where it began.
    const size_t before = srv.Heads().size();
    // A round ends either by the 300ms deadline or by the thread below, which cancels once the
    // server has the request.
    auto [ctx, cancel] = deadline ? async::WithTimeout(Context::Background(), 300ms)
                                  : async::WithCancel(Context::Background());
    std::thread canceller;
    if (!deadline)
      canceller = std::thread([&, cancel = cancel] {
        srv.WaitRequests(before + 1);  // the request is at the server
        cancel();
      });
    auto r = Exchange(*c, QueryA("gone.test.", 5), ctx);
    // Joined before the assertions, because ASSERT_FALSE returns from the function and destroying
    // a thread that is still joinable ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), deadline ? errs::ContextDeadline() : errs::Canceled())) << r.error().Text();
    // Failures of the upstream carry the resErr suffix; the caller's own cancellation comes back
    // without it.
    EXPECT_EQ(r.error().Text().find("resErr"), std::string::npos) << r.error().Text();
    EXPECT_EQ(srv.Heads().size(), before + 1);  // no retry
  }
  // The client stayed: the next query dials only because its HTTP/1.1
  // connection was dropped with the cancelled request.
  srv.mode = ScriptedDoh::kAnswer;
  ASSERT_TRUE(Exchange(*c, QueryA("back.test.", 6)));
  // The warm-up dials first and the cancelled query reuses that connection. The deadline round
  // needs a second one and the last query a third.
  EXPECT_EQ(d.dials->load(), 3);
}

TEST_F(DoHTest, Http3WithoutAPacketDialerFallsBackToHttp2) {
  CountingDialer d;
  // With h3 demanded and no way to send packets nothing is left to try. The error comes before any
  // dial, so it does not matter what listens on port 1.
  auto only = NewDoHClientWithDialer("https://127.0.0.1:1/dns-query", false, {{"h3", "true"}}, d.Fn());
  ASSERT_TRUE(only);
  auto r = Exchange(*only, QueryA("h3.test.", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to init http client: [https://127.0.0.1:1/dns-query] initializing http transport: HTTP1/1 and "
            "HTTP2 are not supported by this upstream");
  EXPECT_EQ(d.dials->load(), 0);
  EXPECT_FALSE(IsQUICRetryError(r.error()));

  ScriptedDoh srv(rt_.ExecutorAt(0), ServerTLS());
  // Created before the client, so that the message is caught whether it is logged on construction
  // or on the first query.
  testing::LogCapture logs;
  auto pref = NewDoHClientWithDialer(srv.url(true), true, {}, d.Fn());
  ASSERT_TRUE(pref);
  auto ok = Exchange(*pref, QueryA("h2.test.", 1));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(logs.Has("[" + srv.url(true) + "] using HTTP/2 for this upstream: no packet dialer")) << logs.All();
}

TEST_F(DoHTest, CertificateChecks) {
  ScriptedDoh srv(rt_.ExecutorAt(0), ServerTLS());
  const std::string byName = "https://doh.test:" + std::to_string(netip::ParseAddrPort(srv.url(true).substr(8, srv.url(true).find('/', 8) - 8))->port()) + "/dns-query";
  // doh.test is reached at 127.0.0.1 by the test's dialer.
  auto toLoopback = [](StreamDialer inner) -> StreamDialer {
    return [inner](Context ctx, std::string net, std::string address) {
      return inner(std::move(ctx), std::move(net), "127.0.0.1" + address.substr(address.rfind(':')));
    };
  };
  CountingDialer d;
  auto good = NewDoHClientWithDialer(byName, false, {}, toLoopback(d.Fn()));
  ASSERT_TRUE(Exchange(*good, QueryA("a.test.", 1)));

  ca::ResetCertificate();  // the test CA is no longer trusted
  // A new client is needed here, since the first one may still hold a connection that was verified
  // earlier.
  auto refused = NewDoHClientWithDialer(byName, false, {}, toLoopback(d.Fn()));
  auto r = Exchange(*refused, QueryA("a.test.", 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate signed by unknown authority"), std::string::npos) << r.error().Text();

  // The CA is still missing from the store, so success here can come only from the
  // skip-cert-verify parameter.
  auto skip = NewDoHClientWithDialer(byName, false, {{"skip-cert-verify", "true"}}, toLoopback(d.Fn()));
  auto s = Exchange(*skip, QueryA("a.test.", 1));
  EXPECT_TRUE(s) << s.error().Text();
}

TEST_F(DoHTest, NameCertVerifyChecksAnotherName) {
  ScriptedDoh srv(rt_.ExecutorAt(0), ServerTLS());
  // The URL names 127.0.0.1; the certificate is checked for doh.test.
  auto ok = NewDoHClientWithDialer(srv.url(true), false, {{"name-cert-verify", "doh.test"}}, CountingDialer().Fn());
  auto r = Exchange(*ok, QueryA("a.test.", 1));
  EXPECT_TRUE(r) << r.error().Text();
  auto wrong = NewDoHClientWithDialer(srv.url(true), false, {{"name-cert-verify", "other.test"}},
                                      CountingDialer().Fn());
  EXPECT_FALSE(Exchange(*wrong, QueryA("a.test.", 1)));
}

// An HTTP/2 server that never sends a frame: the health check's PING goes
// unanswered and the connection is dropped, failing its request.
TEST_F(DoHTest, Http2HealthCheckDropsASilentConnection) {
  std::shared_ptr<net::TcpListener> l = std::move(*net::TcpListener::Listen(rt_.ExecutorAt(0), {netip::Addr::V4Loopback(), 0}));
  // Offering only h2 makes the client speak HTTP/2, which the PING check belongs to.
  auto tls = ServerTLS({"h2"});
  // The lambda object is gone after this statement while the coroutine runs on. The listener and
  // config are therefore parameters, which live in the coroutine's frame, and not captures.
  asio::co_spawn(
      rt_.ExecutorAt(0),
      [](std::shared_ptr<net::TcpListener> l, ssl::ConfigPtr tls) -> Task<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto t = ssl::Server(*c, tls);
        std::vector<uint8_t> buf(4096);
        // Takes in whatever the client sends, PINGs included, and throws it away; the loop ends
        // when the connection does.
        while (co_await (*t)->Read(buf)) {
        }
      }(l, tls),
      asio::detached);
  DoHOptions o;
  // After 100ms of quiet a PING goes out and has another 100ms to be answered, so the query fails
  // after roughly 200ms, well before an ordinary timeout.
  o.pingInterval = 100ms;
  o.pingTimeout = 100ms;
  auto c = NewDoHClientWithDialer("https://" + l->Addr().ToString() + "/dns-query", false, {}, CountingDialer().Fn(), o);
  auto r = Exchange(*c, QueryA("a.test.", 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("http2: client connection lost"), std::string::npos) << r.error().Text();
  l->Close();
}

// ---- dnsdist: DoH over TLS, HTTP/2 ------------------------------------------------

// Waits (bounded) until something accepts TCP connections at ip:port, as
// long as peer runs.
bool WaitListening(testing::Peer& peer, const std::string& ip, uint16_t port) {
  const auto to = *netip::ParseAddrPort(ip + ":" + std::to_string(port));
  // Up to 1000 attempts with 20ms between them, so some 20 seconds at least. A peer that has
  // exited ends the wait early, as when its port was taken.
  for (int i = 0; i < 1000 && peer.Running(); ++i) {
    auto c = Await([](netip::AddrPort to) -> Task<bool> {
      auto c = co_await net::DialTcp(to);
      if (!c) co_return false;
      (*c)->Close();
      co_return true;
    }(to));
    if (c) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class DnsdistTest : public DoHTest {
 protected:
  void SetUp() override {
    DoHTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // set-up would go on without a CA.
    if (HasFatalFailure()) return;
    ZARVO_REQUIRE_PROGRAM("dnsdist");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    uint16_t dnsPort = 0;
    // Two names with different addresses, so that the batch test can tell whose answer it got. The
    // port comes back in dnsPort and goes into the dnsdist configuration.
    auto dm = testing::StartDnsmasq({"--address=/doh.test/192.0.2.7", "--address=/multi.test/198.51.100.1"}, &dnsPort);
    ASSERT_TRUE(dm);
    dnsmasq_.emplace(std::move(*dm));
    // dnsdist cannot be told to take a port of the kernel's choice (0 means
    // its default). As root it gets a loopback address of this process's
    // own with the standard ports, which nothing else can hold; otherwise
    // ports that were free a moment ago, retried when taken meanwhile.
    static int started = 0;
    const bool root = ::geteuid() == 0;
    for (int attempt = 0; attempt < 5 && !dnsdist_; ++attempt) {
      uint16_t plain;
      if (root) {
        ip_ = fmt::format("127.{}.{}.{}", 60 + (started++ % 100), (::getpid() >> 8) & 0xff, ::getpid() & 0xff);
        port_ = 443;
        plain = 53;
      } else {
        ip_ = "127.0.0.1";
        port_ = testing::FreeTcpPort();
        // Drawn again while it equals the DoH port, so the two listeners get different numbers.
        do plain = testing::FreeUdpPort();
        while (plain == port_);
      }
      // Issued anew in each attempt because the address may have changed and the URL names it; a
      // certificate for another address would be refused.
      leaf_ = ca_.Issue("dnsdist", "DNS:doh.test,IP:" + ip_);
      const std::string conf = dir_.File("dnsdist.conf");
      // The stream is a temporary: it is flushed and closed at the end of this statement, so the
      // file is complete before dnsdist reads it.
      std::ofstream(conf) << "setSecurityPollSuffix('')\n"
                          << "setLocal('" << ip_ << ":" << plain << "', {doTCP=false})\n"
                          << "newServer({address='127.0.0.1:" << dnsPort << "', healthCheckMode='up'})\n"
                          << "addDOHLocal('" << ip_ << ":" << port_ << "', '" << leaf_.cert_path << "', '"
                          << leaf_.key_path << "', '/dns-query')\n";
      auto p = testing::Peer::Start({"dnsdist", "--supervised", "--disable-syslog", "-C", conf},
                                    dir_.File("log" + std::to_string(attempt)));
      if (!p) continue;
      // Set only once a process has started, so a failure report shows the log of the last attempt
      // that ran.
      log_ = dir_.File("log" + std::to_string(attempt));
      // Keeps the peer only when it accepts connections, which also ends the loop; otherwise the
      // next attempt uses a new address or port.
      if (WaitListening(*p, ip_, port_)) dnsdist_.emplace(std::move(*p));
    }
    ASSERT_TRUE(dnsdist_) << testing_ReadLog();
  }
  std::string testing_ReadLog() { return ssl::testcerts::ReadFile(log_); }
  std::string url() const { return "https://" + ip_ + ":" + std::to_string(port_) + "/dns-query"; }

  // Declared first and so destroyed last: the directory with the configuration and logs outlives
  // both peers.
  testing::TempDir dir_;
  std::optional<testing::Peer> dnsmasq_, dnsdist_;
  std::string ip_, log_;
  uint16_t port_ = 0;
};

TEST_F(DnsdistTest, AnswersOverHttp2AndReusesOneConnection) {
  CountingDialer d;
  auto c = NewDoHClientWithDialer(url(), false, {}, d.Fn());
  ASSERT_TRUE(c);
  auto r = Exchange(*c, QueryA("doh.test.", 4660));
  ASSERT_TRUE(r) << r.error().Text() << testing_ReadLog();
  EXPECT_EQ(r->id, 4660);
  EXPECT_EQ(FirstA(*r), "192.0.2.7");

  // Many queries at once are multiplexed over the one connection.
  struct Batch {
    // Guards slots and finished, which the spawned queries fill in whatever order they end.
    std::mutex mu;
    // One slot per query, empty until its result arrives; the index keeps results in the order the
    // queries were made.
    std::vector<std::optional<Result<Msg>>> slots = std::vector<std::optional<Result<Msg>>>(20);
    size_t finished = 0;
    net::Notifier done;
  };
  auto results = Await([](ClientPtr c) -> Task<std::vector<Result<Msg>>> {
    // Shared with each spawned query, so the batch lasts until the last of them has let go of it.
    auto b = std::make_shared<Batch>();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      async::Spawn(ex, [](ClientPtr c, Msg q, std::shared_ptr<Batch> b, int i) -> Task<void> {
        auto bg = Context::Background();
        auto r = co_await c->ExchangeContext(bg, std::move(q));
        std::lock_guard lk(b->mu);
        b->slots[i].emplace(std::move(r));
        ++b->finished;
        b->done.Notify();
      }(c, QueryA(i % 2 ? "doh.test." : "multi.test.", static_cast<uint16_t>(100 + i)), b, i));
    }
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(b->mu);
        if (b->finished == b->slots.size()) break;
        // Read under the same lock as finished. A Notify that comes between the unlock and the
        // Wait then belongs to a later generation, and the wakeup is not lost.
        gen = b->done.Generation();
      }
      co_await b->done.Wait(gen);
    }
    std::vector<Result<Msg>> out;
    for (auto& s : b->slots) out.push_back(std::move(*s));
    co_return out;
  }(*c));
  ASSERT_EQ(results.size(), 20u);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    EXPECT_EQ(results[i]->id, 100 + i);
    // Query 3 must come back with id 103 and the address of doh.test, query 4 with 104 and that of
    // multi.test. An answer handed to the wrong stream would fail one of the two checks.
    EXPECT_EQ(FirstA(*results[i]), i % 2 ? "192.0.2.7" : "198.51.100.1");
  }
  EXPECT_EQ(d.dials->load(), 1);

  // The session is shared by queries of other threads.
  async::Runtime other(2);
  for (size_t i = 0; i < other.Size(); ++i) ASSERT_TRUE(ExchangeOn(other.ExecutorAt(i), *c, QueryA("doh.test.", 7)));
  EXPECT_EQ(d.dials->load(), 1);

  (*c)->ResetConnection();
  ASSERT_TRUE(Exchange(*c, QueryA("doh.test.", 1)));
  // The reset gives up the shared session, so the next query needs a second dial and still
  // succeeds.
  EXPECT_EQ(d.dials->load(), 2);
}

// The pause of 600ms covers about twelve intervals of 50ms. An unanswered PING would cost the
// connection after 200ms, and the second query would then raise the dial count to 2.
TEST_F(DnsdistTest, HealthCheckKeepsAnAnsweringConnection) {
  CountingDialer d;
  DoHOptions o;
  o.pingInterval = 50ms;
  o.pingTimeout = 200ms;
  auto c = NewDoHClientWithDialer(url(), false, {}, d.Fn(), o);
  ASSERT_TRUE(Exchange(*c, QueryA("doh.test.", 1)));
  // Idle for several health-check rounds: every PING is answered.
  std::this_thread::sleep_for(600ms);
  auto r = Exchange(*c, QueryA("doh.test.", 2));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(d.dials->load(), 1);
}

// Uses the transport directly, without the DoH client. It therefore brings its own certificate
// pool and server name, and sets the id to 0 and the Accept header itself.
TEST_F(DnsdistTest, TransportSpeaksHttp2ByAlpn) {
  HttpTransportOptions o;
  o.dial = CountingDialer().Fn();
  o.tls = std::make_shared<ssl::Config>();
  o.tls->RootCAs = std::make_shared<ssl::CertPool>();
  o.tls->RootCAs->AppendCertsFromPEM(ca_.ca().cert_pem);
  o.tls->ServerName = ip_;
  // Both protocols are offered, so the HTTP/2.0 checked below is the outcome of ALPN and not of a
  // fixed choice.
  o.tls->NextProtos = {"http/1.1", "h2"};
  auto t = NewHttpTransport(o);
  Msg q = QueryA("doh.test.", 0);
  const std::string target = "/dns-query?dns=" + text::RawURLEncoding.EncodeToString(*dnsmsg::Pack(q));
  auto r = Await([](HttpTransportPtr t, std::string addr, std::string target) -> Task<Result<HttpResponse>> {
    HttpHeader h;
    h.emplace_back("Accept", "application/dns-message");
    auto bg = Context::Background();
    co_return co_await t->Get(bg, addr, target, h);
  }(t, ip_ + ":" + std::to_string(port_), target));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->proto, "HTTP/2.0");
  EXPECT_EQ(r->status, 200);
  // A status of 200 alone does not show that the body arrived whole; a cut-off body is reported
  // here.
  EXPECT_FALSE(r->bodyError);
  auto m = dnsmsg::Unpack(r->body);
  ASSERT_TRUE(m);
  EXPECT_EQ(FirstA(*m), "192.0.2.7");
  // No fixture keeps track of this transport, so the test closes its connections itself.
  t->CloseAll();
}

}  // namespace
}  // namespace zarvo::dns
