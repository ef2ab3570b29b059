/*
 * Tests the proxy wrapper from outside: delay tests against a real nginx and against small servers
 * written here, loop detection, group connection tracking, and building proxies from configuration
 * entries. The coroutines under test are driven to their end through Await, and the results are
 * then read from the proxy's getters or its JSON. Small adapters defined here play the chained
 * proxies and groups, so those tests need no network. The unified-delay switch and the added
 * certificate are process-wide, so a test that sets one has to put it back.
 */
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/tests/socks_type.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/tunnel/statistic/statistic.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"

namespace zarvo::adapter {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::Await;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

// ---- nginx as the test URL's server ----

class Nginx : public ::testing::Test {
 protected:
  // Runs once for the suite. A missing program or a failed certificate ends it early with nginx_
  // still null, and SetUp deals with that for each test.
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    const auto& d = dir_->path();
    if (pipeline::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=t "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                        d + "/key.pem -out " + d + "/cert.pem 2>/dev/null")
            .exit != 0)
      return;
    // Another process can take a free port before nginx binds it, so up to five attempts are made,
    // each with new ports.
    for (int attempt = 0; attempt < 5 && !nginx_; ++attempt) {
      http_ = zarvo::testing::FreeTcpPort();
      https_ = zarvo::testing::FreeTcpPort();
      // The two calls may return the same port, and the two servers need one each.
      if (http_ == https_) continue;
      // The temporary stream is destroyed at the end of the statement, so the file is written and
      // closed before nginx starts. Doubled braces are fmt's way to print a single one; {0}, {1}
      // and {2} are the HTTP port, the HTTPS port and the directory.
      std::ofstream(d + "/nginx.conf") << zarvo::testing::NginxConfig(
          d, fmt::format(R"(
  server {{
    listen 127.0.0.1:{0};
    location = /204 {{ return 204; }}
    location = /redirect {{ return 301 http://127.0.0.1:{0}/204; }}
    location = /error {{ return 500; }}
  }}
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2}/cert.pem;
    ssl_certificate_key {2}/key.pem;
    location = /204 {{ return 204; }}
  }})",
                         http_, https_, d));
      auto p = Peer::Start({"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                           dir_->File("nginx.out"));
      // Running() is asked last: another process could be answering on these ports while nginx
      // itself failed to bind them and exited.
      if (p && zarvo::testing::WaitForTcpPort(http_, 5s) && zarvo::testing::WaitForTcpPort(https_, 5s) &&
          p->Running())
        nginx_ = new Peer(std::move(*p));
    }
    // Kept as PEM text for the HTTPS test, which hands it to ca::AddCertificate.
    std::ifstream f(d + "/cert.pem");
    cert_ = std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its configuration and logs. Both pointers
    // may still be null after an early end of the setup, and delete accepts that.
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // The programs are checked first, so the assertion is left to report a certificate that could
  // not be made or an nginx that did not come up.
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(nginx_, nullptr) << "nginx did not start";
  }
  static std::string Url(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", http_, path); }

  // Static because gtest creates a new fixture object for each test, while one server serves the
  // whole suite.
  static inline TempDir* dir_ = nullptr;
  static inline Peer* nginx_ = nullptr;
  static inline uint16_t http_ = 0, https_ = 0;
  static inline std::string cert_;
};

// Runs one delay test to its end and returns its result. `expected` must be a valid range text
// such as "204" or "200-299", as the parsed result is used directly.
Result<uint16_t> RunTest(const std::shared_ptr<Proxy>& p, std::string url, std::string expected = "") {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(expected);
  // The lambda captures nothing and takes its values as parameters. Parameters are copied into the
  // coroutine's frame, while captures would live in the lambda object, which can be gone before
  // the coroutine resumes.
  return Await([](std::shared_ptr<Proxy> p, std::string url, IntRanges<uint16_t> r) -> Task<Result<uint16_t>> {
    auto bg = async::Context::Background();
    co_return co_await p->URLTest(bg, url, r);
  }(p, std::move(url), *ranges));
}

// For a URL that was never tested, the alive flag comes from the proxy as a whole, but the delay
// is 65535 and not some default of the proxy.
TEST(ProxyWrapper, NewProxyIsAliveWithoutHistory) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->AliveForTestUrl("http://x/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://x/"), 65535);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_FALSE(p->HasTracker());
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  auto v = value::ParseJSON(*j);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto& e : v->AsMapping()) keys.push_back(e.key.AsString());
  // Compares a vector, so the order is checked as well as the names. MarshalJSON doesn't set "id"
  // and "type" itself; these two come from the adapter's JSON and must be sorted in among the
  // others.
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp",
                                            "name", "provider-name", "routing-mark", "smux", "tfo", "type", "udp",
                                            "uot", "xudp"}));
  EXPECT_NE(j->find("\"history\":[]"), std::string::npos);
  EXPECT_NE(j->find("\"extra\":{}"), std::string::npos);
}

TEST(ProxyWrapper, UrlToMetadata) {
  auto m = urlToMetadata("https://example.com/x");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Host, "example.com");
  EXPECT_EQ((*m)->DstPort, 443);
  // The brackets belong to the URL's syntax; the metadata holds the bare address.
  auto ip = urlToMetadata("http://[::1]/");
  ASSERT_TRUE(ip);
  EXPECT_EQ((*ip)->DstIP.ToString(), "::1");
  EXPECT_EQ((*ip)->DstPort, 80);
  auto ftp = urlToMetadata("ftp://example.com/f");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), "ftp://example.com/f scheme not Support");
  // With a port in the URL the scheme is not looked at, so the same ftp address now passes.
  auto ftp21 = urlToMetadata("ftp://example.com:21/f");
  ASSERT_TRUE(ftp21);
  EXPECT_EQ((*ftp21)->DstPort, 21);
  EXPECT_FALSE(urlToMetadata("http://a b/%zz"));
}

// A dial that fails still leaves an entry in the history, with delay 0, which LastDelayForTestUrl
// reports as 65535.
TEST(ProxyWrapper, FailedDialRecordsDead) {
  auto p = NewProxy(outbound::NewDirect());
  auto port = zarvo::testing::FreeTcpPort();  // nothing listens there
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  auto r = RunTest(p, url);
  EXPECT_FALSE(r);
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(url));
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl(url), 65535);
}

TEST_F(Nginx, UrlTestRecordsHistories) {
  auto p = NewProxy(outbound::NewDirect());
  auto r = RunTest(p, Url("/204"), "204");
  ASSERT_TRUE(r) << r.error().Text();
  // A local server can answer in less than a millisecond; DelayFromMillis raises that 0 to 1,
  // since 0 means failure.
  EXPECT_GE(*r, 1);
  EXPECT_TRUE(p->AliveForTestUrl(Url("/204")));
  EXPECT_EQ(p->LastDelayForTestUrl(Url("/204")), *r);

  // An unexpected status: alive overall, dead for the URL.
  auto e = RunTest(p, Url("/error"), "200-299");
  // The status 500 lies outside 200-299, yet the call succeeds: the server answered, and the
  // status affects just the state of this URL.
  ASSERT_TRUE(e);
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(Url("/error")));
  // One test, two entries: the measured delay in the overall history and 0 in the history of the
  // URL.
  EXPECT_EQ(p->DelayHistory().back().Delay, *e);
  EXPECT_EQ(p->DelayHistoryForTestUrl(Url("/error")).back().Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl(Url("/error")), 65535);

  // A redirect is the answer itself.
  auto rd = RunTest(p, Url("/redirect"), "200");
  ASSERT_TRUE(rd);
  EXPECT_FALSE(p->AliveForTestUrl(Url("/redirect")));
  EXPECT_TRUE(RunTest(p, Url("/redirect"), "301"));
  EXPECT_TRUE(p->AliveForTestUrl(Url("/redirect")));

  // With these, /204 has been tested 12 times and the proxy 15 times, so both histories must have
  // dropped their oldest entries to stay at ten.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(RunTest(p, Url("/204")));
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->DelayHistoryForTestUrl(Url("/204")).size(), 10u);
  auto extra = p->ExtraDelayHistories();
  // /204, /error and /redirect; the two tests of /redirect share one entry.
  EXPECT_EQ(extra.size(), 3u);
  EXPECT_TRUE(extra[Url("/204")].Alive);

  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  // History entries keep "time" before "delay".
  auto at = j->find("\"history\":[{\"time\":");
  EXPECT_NE(at, std::string::npos) << *j;
}

// Runs the same delay test through a real SOCKS5 server, with a proxy built by ParseProxy instead
// of a direct outbound.
TEST_F(Nginx, TestTypeThroughDante) {
  ZARVO_REQUIRE_PROGRAM("danted");
  TempDir dir;
  uint16_t port = 0;
  auto dante = zarvo::testing::StartDante(dir.path(), &port);
  ASSERT_TRUE(dante) << "dante did not start";

  // Has to come before ParseProxy, which looks up "test-socks5" by its type name.
  testing::RegisterTestSocks();
  auto p = ParseProxy(value::Mapping{{"name", "s1"}, {"type", "test-socks5"}, {"server", "127.0.0.1"}, {"port", port}},
                      {WithProviderName("pd")});
  ASSERT_TRUE(p) << p.error().Text();
  auto r = RunTest(*p, Url("/204"), "204");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*p)->AliveForTestUrl(Url("/204")));
  EXPECT_EQ((*p)->LastDelayForTestUrl(Url("/204")), *r);
  auto j = (*p)->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_NE(j->find("\"provider-name\":\"pd\""), std::string::npos);
  EXPECT_NE(j->find("\"type\":\"Socks5\""), std::string::npos);
  // A server that refuses: dead for the URL.
  auto bad = ParseProxy(value::Mapping{{"name", "s2"}, {"type", "test-socks5"}, {"server", "127.0.0.1"},
                                       {"port", zarvo::testing::FreeTcpPort()}});
  // Parsing succeeds because it doesn't contact the server; the refused connection shows up in the
  // delay test.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(RunTest(*bad, Url("/204")));
  EXPECT_FALSE((*bad)->AliveForTestUrl(Url("/204")));
}

TEST_F(Nginx, UnifiedDelayAndHttps) {
  // The certificate is self-signed, so the handshake needs it added to the known ones.
  // ResetCertificate at the end keeps it from affecting other tests.
  ASSERT_TRUE(ca::AddCertificate(cert_));
  auto p = NewProxy(outbound::NewDirect());
  std::string url = fmt::format("https://127.0.0.1:{}/204", https_);
  auto r = RunTest(p, url, "204");
  ASSERT_TRUE(r) << r.error().Text();
  UnifiedDelay().store(true);
  // In unified mode this sends two HEAD requests over one connection, here inside TLS and in the
  // next line in plain HTTP.
  auto u = RunTest(p, url, "204");
  auto h = RunTest(p, Url("/204"), "204");
  // Switched off before the assertions, because a failing ASSERT returns from the test at once and
  // would leave it on for the tests that follow.
  UnifiedDelay().store(false);
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(p->AliveForTestUrl(url));
  ca::ResetCertificate();
}

// Each delay test derives its time limit from the caller's context. If it left its registration
// there, a long-lived context would gather one more with each health check.
TEST_F(Nginx, TestsLeaveNothingOnTheCallersContext) {
  auto p = NewProxy(outbound::NewDirect());
  auto [parent, cancel] = async::WithCancel(async::Context::Background());
  // One path with a good status and one with an error status, both of which run the whole
  // exchange.
  for (const char* path : {"/204", "/error"}) {
    auto r = Await([](std::shared_ptr<Proxy> p, async::Context ctx, std::string url) -> Task<Result<uint16_t>> {
      IntRanges<uint16_t> any;
      co_return co_await p->URLTest(ctx, url, any);
    }(p, parent, Url(path)));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(parent.Registrations(), 0u);
  cancel();
}

// Starts forty tests on one proxy and one URL, so that the histories and the URL's state are used
// by overlapping tests.
TEST_F(Nginx, ConcurrentTestsKeepTenEntries) {
  auto p = NewProxy(outbound::NewDirect());
  Await([](std::shared_ptr<Proxy> p, std::string url) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto latch = std::make_shared<once::Latch>();
    for (int i = 0; i < 40; ++i)
      async::Spawn(ex, [](std::shared_ptr<Proxy> p, std::string url, std::shared_ptr<std::atomic<int>> done,
                          std::shared_ptr<once::Latch> latch) -> Task<void> {
        auto bg = async::Context::Background();
        IntRanges<uint16_t> any;
        (void)co_await p->URLTest(bg, url, any);
        // fetch_add returns the value before the addition, so the last test sees 39 and releases
        // the latch. The sizes are thus checked after the fortieth result is recorded.
        if (done->fetch_add(1) + 1 == 40) latch->Release();
      }(p, url, done, latch));
    co_await latch->AsyncWait();
  }(p, Url("/204")));
  EXPECT_LE(p->DelayHistory().size(), 10u);
  EXPECT_LE(p->DelayHistoryForTestUrl(Url("/204")).size(), 10u);
}

// ---- loops through dialer-proxy ----

// An outbound that reaches its server through another proxy (the way
// dialer-proxy works), or a group that hands every dial to one member.
class Hop final : public outbound::Base {
 public:
  // The options are built by a lambda called on the spot, since Base needs them before the
  // constructor body runs. `next` is a function and not a proxy, so it can name a proxy that is
  // created later.
  Hop(std::string name, constant::AdapterType type, std::function<constant::ProxyPtr()> next)
      : Base([&] {
          outbound::BaseOption o;
          o.Name = std::move(name);
          o.Type = type;
          return o;
        }()),
        next_(std::move(next)) {}
  // Passes the context on as it came. It already carries the path that the surrounding Proxy
  // extended, and that is how the next proxy learns of this hop.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr m) override {
    auto next = next_();
    auto c = co_await next->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    if (tp_ == constant::AdapterType::Selector) (*c)->AppendToChains(*this);
    co_return *c;
  }

 private:
  std::function<constant::ProxyPtr()> next_;
};

// Socks5 is no group type, so the second appearance of this name on a path is a loop.
std::shared_ptr<Hop> Chained(std::string name, std::function<constant::ProxyPtr()> next) {
  return std::make_shared<Hop>(std::move(name), constant::AdapterType::Socks5, std::move(next));
}
// Selector is a group type, so this name may appear again on a path.
std::shared_ptr<Hop> OneMember(std::string name, std::function<constant::ProxyPtr()> member) {
  return std::make_shared<Hop>(std::move(name), constant::AdapterType::Selector, std::move(member));
}

TEST(DialPath, LoopThroughAGroupFailsAtOnce) {
  // The lambdas below capture these by reference, so each can reach a proxy that is set later, and
  // the two proxies don't own each other.
  std::shared_ptr<Proxy> p, g;
  p = NewProxy(Chained("P", [&] { return g; }));
  g = NewProxy(OneMember("G", [&] { return p; }));
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto r = Await([](std::shared_ptr<Proxy> g, MetadataPtr m) -> Task<Result<constant::ConnPtr>> {
    auto bg = async::Context::Background();
    co_return co_await g->DialContext(bg, m);
  }(g, m));
  ASSERT_FALSE(r);
  // The second G passes, as groups may repeat. The second P meets its own plain entry and fails,
  // and it is already part of the printed path.
  EXPECT_EQ(r.error().Text(), "proxy loop detected: G -> P -> G -> P");
  // A health check through it records it dead.
  EXPECT_FALSE(RunTest(p, "http://example.com/"));
  EXPECT_FALSE(p->Alive());
  p.reset();
  g.reset();
}

// Twenty groups pass the dial on in a ring, the last one back to the first. No plain name occurs,
// so the depth limit alone can end this dial.
TEST(DialPath, GroupsAloneAreBoundedByDepth) {
  std::vector<std::shared_ptr<Proxy>> groups(20);
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i] = NewProxy(OneMember("G" + std::to_string(i), [&groups, i] {
      return i + 1 < groups.size() ? constant::ProxyPtr(groups[i + 1]) : constant::ProxyPtr(groups[0]);
    }));
  }
  auto r = Await([](std::shared_ptr<Proxy> g) -> Task<Result<constant::ConnPtr>> {
    auto bg = async::Context::Background();
    auto m = std::make_shared<Metadata>();
    co_return co_await g->DialContext(bg, m);
  }(groups[0]));
  ASSERT_FALSE(r);
  // Compares just the beginning of the path, so the test doesn't depend on the exact depth limit.
  EXPECT_EQ(r.error().Text().rfind("proxy loop detected: G0 -> G1 -> ", 0), 0u);
  groups.clear();
}

// A server written in the test: reads one request head, writes a canned
// answer (nothing: closes at once) and closes.
Task<void> Answer(std::shared_ptr<net::TcpListener> ln, std::string answer) {
  // Serves a single connection and then ends. If the accept fails, for instance because the
  // listener was closed, there is nothing to do.
  auto c = co_await ln->Accept();
  if (!c) co_return;
  if (!answer.empty()) {
    std::vector<uint8_t> buf(4096);
    std::string got;
    // The request is read up to its blank line before the answer goes out. Closing a TCP
    // connection with unread input can reset it and lose the answer on the way.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    std::vector<uint8_t> out(answer.begin(), answer.end());
    (void)co_await (*c)->Write(out);
  }
  (*c)->Close();
}

TEST(ProxyWrapper, ResponseHeads) {
  struct Case {
    std::string answer;
    bool ok;
  };
  // "HTTP/1.1 20" has 11 characters, one less than the shortest valid head.
  // "HTTP/1.1-without-a-blank" is long enough but has no blank before a status, and "x20" and
  // "abc" are no numbers. In the second case both heads arrive in one write: the 100 is skipped
  // and the 204 is found in the bytes already read.
  std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1-without-a-blank\r\n\r\n", false},
      {"HTTP/1.1 20\r\n\r\n", false},
      {"HTTP/1.1 x20 Nope\r\n\r\n", false},
      {"HTTP/1.1 abcd\r\n\r\n", false},
      {"garbage that is long\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n", false},  // the head never ends
      {"", false},                               // accept, then close
  };
  for (auto& c : cases) {
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    // Port 0 lets the system choose a free port, which is read back below to form the URL.
    auto ln = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    ASSERT_TRUE(ln);
    // Shared by the test and the Answer coroutine, so closing it here is fine even while the
    // coroutine still holds it.
    std::shared_ptr<net::TcpListener> shared(std::move(*ln));
    async::Spawn(ex, Answer(shared, c.answer));
    // A new proxy for each case, so that Alive() reflects this answer and not an earlier one.
    auto p = NewProxy(outbound::NewDirect());
    auto r = RunTest(p, fmt::format("http://127.0.0.1:{}/", shared->Addr().port()));
    EXPECT_EQ(r.has_value(), c.ok) << c.answer;
    EXPECT_EQ(p->Alive(), c.ok) << c.answer;
    shared->Close();
  }
}

TEST(ProxyWrapper, UnifiedDelaySecondRequestFailing) {
  // Created before the test runs, as it has to see the messages logged during it.
  zarvo::testing::LogCapture logs;
  UnifiedDelay().store(true);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto ln = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  ASSERT_TRUE(ln);
  std::shared_ptr<net::TcpListener> shared(std::move(*ln));
  // One answer, then the connection closes: the second request fails.
  async::Spawn(ex, Answer(shared, "HTTP/1.1 204 No Content\r\n\r\n"));
  auto p = NewProxy(outbound::NewDirect());
  auto r = RunTest(p, fmt::format("http://127.0.0.1:{}/", shared->Addr().port()), "204");
  // Put back before the first assertion on the result, which could leave the test early.
  UnifiedDelay().store(false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(logs.Has("failed to get the second response from http://127.0.0.1:")) << logs.All();
  EXPECT_TRUE(logs.Has("It is recommended to use HTTPS for provider.health-check.url and group.url"));
  shared->Close();
}

// The lower bound keeps a very fast answer apart from 0, the mark of a failed test. The upper
// bound matters for long tests: a plain cast to 16 bits would turn 65536 into 0.
TEST(ProxyWrapper, DelaySaturates) {
  EXPECT_EQ(detail::DelayFromMillis(0), 1);
  EXPECT_EQ(detail::DelayFromMillis(1234), 1234);
  EXPECT_EQ(detail::DelayFromMillis(65535), 65535);
  EXPECT_EQ(detail::DelayFromMillis(65536), 65535);
  EXPECT_EQ(detail::DelayFromMillis(95000), 65535);
}

// Name and type are taken from the current adapter, so whoever holds the Proxy sees the new one
// without getting a new pointer.
TEST(ProxyWrapper, AdapterReplacedInPlace) {
  auto p = NewProxy(outbound::NewReject());
  p->SetAdapter(outbound::NewPass());
  EXPECT_EQ(p->Name(), "PASS");
  EXPECT_EQ(p->Type(), constant::AdapterType::Pass);
}

// ---- group connection tracking ----

class Switching final : public outbound::Base {
 public:
  Switching(std::string name, constant::AdapterType type) : Base([&] {
      outbound::BaseOption o;
      o.Name = std::move(name);
      o.Type = type;
      o.UDP = true;
      return o;
    }()) {}
  // The member that the next dial goes through; tests change it between dials to act as a switch
  // of the group.
  std::string member = "A";
  std::shared_ptr<once::Latch> gate;  // holds a dial after it chose its member

  Task<Result<constant::ConnPtr>> DialContext(Context, MetadataPtr) override {
    // Copied before the wait at the gate, so changing `member` meanwhile doesn't alter the choice
    // of this dial.
    std::string chosen = member;
    if (gate) co_await gate->AsyncWait();
    auto ex = co_await boost::asio::this_coro::executor;
    outbound::BaseOption o;
    o.Name = chosen;
    outbound::Base mem(o);
    // The connection is made in the member's name and then gets the group's name appended. The
    // tracker needs both names to tell which member a flow went through.
    auto c = outbound::NewConn(outbound::detail::NewDropConn(ex, 60s), mem);
    c->AppendToChains(*this);
    co_return c;
  }
  // Builds the same chain of member and group for packets, but doesn't wait at the gate.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context, MetadataPtr) override {
    auto ex = co_await boost::asio::this_coro::executor;
    outbound::BaseOption o;
    o.Name = member;
    auto mem = std::make_shared<outbound::Base>(o);
    auto c = outbound::NewPacketConn(outbound::detail::NewDnsPacketConn(ex), *mem);
    c->AppendToChains(*this);
    co_return c;
  }
};

// Place for the result of a spawned dial, shared between that coroutine and the test that waits
// for it.
struct Dialed {
  Result<constant::ConnPtr> c;
};

// LoadBalance counts as a group for the dial path and still gets no tracker.
TEST(GroupTracking, OnlySelectFallbackUrlTestHaveTrackers) {
  EXPECT_TRUE(NewProxy(std::make_shared<Switching>("S", constant::AdapterType::Selector))->HasTracker());
  EXPECT_TRUE(NewProxy(std::make_shared<Switching>("F", constant::AdapterType::Fallback))->HasTracker());
  EXPECT_TRUE(NewProxy(std::make_shared<Switching>("U", constant::AdapterType::URLTest))->HasTracker());
  EXPECT_FALSE(NewProxy(std::make_shared<Switching>("L", constant::AdapterType::LoadBalance))->HasTracker());
}

TEST(GroupTracking, RetireClosesOtherMembersAndRefusesRacedDials) {
  auto sw = std::make_shared<Switching>("G", constant::AdapterType::Selector);
  auto g = NewProxy(sw);
  Await([](std::shared_ptr<Proxy> g, std::shared_ptr<Switching> sw) -> Task<void> {
    auto bg = async::Context::Background();
    auto m = std::make_shared<Metadata>();
    auto a = co_await g->DialContext(bg, m);
    CO_ASSERT_OK(a);
    sw->member = "B";
    auto b = co_await g->DialContext(bg, m);
    CO_ASSERT_OK(b);
    // One flow through A and one through B.
    EXPECT_EQ(g->Tracker()->LiveForTesting(), 2u);

    // A dial that chose A before the retire and returns after it.
    sw->member = "A";
    sw->gate = std::make_shared<once::Latch>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto raced = std::make_shared<Dialed>();
    auto finished = std::make_shared<once::Latch>();
    async::Spawn(ex, [](std::shared_ptr<Proxy> g, std::shared_ptr<Dialed> out, std::shared_ptr<once::Latch> fin) -> Task<void> {
      auto bg = async::Context::Background();
      auto m = std::make_shared<Metadata>();
      out->c = co_await g->DialContext(bg, m);
      fin->Release();
    }(g, raced, finished));
    std::string b_name = "B";
    // The argument names the member that stays: flows through B are kept, those through other
    // members are closed.
    co_await g->ZarvoRetireGroupConnections(b_name);
    // The raced dial can finish now, after the retire. Its connection goes through A, so handing
    // it out would bring back a flow that the switch was meant to end; the dial fails with Closed
    // instead.
    sw->gate->Release();
    co_await finished->AsyncWait();
    CO_ASSERT_FALSE(raced->c);
    EXPECT_TRUE(Is(raced->c.error(), errs::Closed()));

    // The flow through A was closed, the one through B lives on.
    uint8_t x[1];
    auto ra = co_await (*a)->Read(x);
    EXPECT_FALSE(ra);
    // The flow through B is left; the refused dial added nothing to the count.
    EXPECT_EQ(g->Tracker()->LiveForTesting(), 1u);
    sw->gate = nullptr;
    sw->member = "B";
    // After the retire, a new dial through the member that stayed is accepted and counted as
    // usual.
    auto b2 = co_await g->DialContext(bg, m);
    CO_ASSERT_OK(b2);
    EXPECT_EQ(g->Tracker()->LiveForTesting(), 2u);
    (*b2)->Close();
    (*b)->Close();
    // Closing a connection takes it out of the count at once, with no retire needed.
    EXPECT_EQ(g->Tracker()->LiveForTesting(), 0u);
  }(g, sw));
}

TEST(GroupTracking, RetireWaitsForUdpReleaseAtMostBriefly) {
  auto sw = std::make_shared<Switching>("G", constant::AdapterType::Selector);
  auto g = NewProxy(sw);
  Await([](std::shared_ptr<Proxy> g) -> Task<void> {
    // Never released, so the retire can't end by the release of the flow and has to run into its
    // own time limit.
    auto never = std::make_shared<once::Latch>();
    // The latch travels in the context of the dial, which is where the tracker gets it from.
    auto ctx = async::WithValue(async::Context::Background(), statistic::zarvoUDPReleaseKey, never);
    auto m = std::make_shared<Metadata>();
    // `member` still has its first value "A", so retiring for B concerns this flow.
    auto pc = co_await g->ListenPacketContext(ctx, m);
    CO_ASSERT_OK(pc);
    auto start = std::chrono::steady_clock::now();
    std::string b_name = "B", c_name = "C";
    co_await g->ZarvoRetireGroupConnections(b_name);
    auto took = std::chrono::steady_clock::now() - start;
    // At least 200 ms shows that the retire did wait for the release; the wide upper bound leaves
    // room for slow machines.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    auto start2 = std::chrono::steady_clock::now();
    // The flow went through A and so isn't C's either, but the first retire already dealt with it.
    // Nothing is left to wait for, and this call returns quickly.
    co_await g->ZarvoRetireGroupConnections(c_name);
    EXPECT_LT(std::chrono::steady_clock::now() - start2, 200ms);
  }(g));
}

TEST(GroupTracking, UntrackedChains) {
  auto g = NewProxy(std::make_shared<Switching>("G", constant::AdapterType::Selector));
  Await([](std::shared_ptr<Proxy> g) -> Task<void> {
    // A connection straight from an outbound (one name) is not tracked.
    auto direct = NewProxy(outbound::NewReject());
    auto bg = async::Context::Background();
    auto m = std::make_shared<Metadata>();
    auto adapter = direct->Adapter();
    // Calls the tracker directly with the adapter of another proxy. A dial through g would append
    // the group's name and give the connection a chain of two names.
    auto c = co_await g->Tracker()->dialTCP(bg, m, adapter);
    CO_ASSERT_OK(c);
    EXPECT_EQ(g->Tracker()->LiveForTesting(), 0u);
    std::string x_name = "X";
    // With nothing tracked, a retire for an unknown member has to return without waiting.
    co_await g->ZarvoRetireGroupConnections(x_name);
  }(g));
}

// ---- the type table ----

value::Mapping Entry(std::initializer_list<value::MappingEntry> e) { return value::Mapping(e); }

TEST(ParseProxy, Errors) {
  struct Case {
    value::Mapping entry;
    std::string want;
  };
  // A type that is no string, like 5, counts as missing. Case matters for the protocol: "SMUX" is
  // refused here, while "smux" is accepted in the next test.
  std::vector<Case> cases = {
      {Entry({{"name", "x"}}), "missing type"},
      {Entry({{"name", "x"}, {"type", 5}}), "missing type"},
      {Entry({{"name", "x"}, {"type", "SS"}}), "unsupport proxy type: SS"},
      {Entry({{"name", "x"}, {"type", "rematch"}}),
       "rematch x requires at least one of target-rematch-name or target-sub-rule"},
      {Entry({{"name", "x"}, {"type", "direct"}, {"smux", Entry({{"enabled", true}, {"protocol", "SMUX"}})}}),
       "unknown protocol: SMUX"},
  };
  for (auto& c : cases) {
    auto p = ParseProxy(c.entry);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // A routing mark that is no number fails the parse; the wording of that error is left open.
  EXPECT_FALSE(ParseProxy(Entry({{"name", "x"}, {"type", "direct"}, {"routing-mark", "many"}})));
}

TEST(ParseProxy, BuildsBuiltinKinds) {
  // Keys are matched loosely: interface_name sets Interface and ROUTING-MARK sets RoutingMark,
  // with the text "7" turned into a number. For the provider name the last option wins, over both
  // "first" and the entry's own "doc".
  auto d = ParseProxy(Entry({{"name", "d"},
                             {"type", "direct"},
                             {"interface_name", "lo"},
                             {"ROUTING-MARK", "7"},
                             {"smux", true},
                             {"DialerForAPI", "x"},
                             {"provider-name", "doc"}}),
                      {WithProviderName("first"), WithProviderName("pd")});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Name(), "d");
  EXPECT_EQ((*d)->Type(), constant::AdapterType::Direct);
  auto info = (*d)->ProxyInfo();
  EXPECT_EQ(info.Interface, "lo");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_EQ(info.ProviderName, "pd");

  EXPECT_FALSE(info.SMUX);  // `smux` that is no map: not wrapped
  // A smux section that is present but not enabled leaves the outbound unwrapped, too.
  auto off = ParseProxy(Entry({{"name", "d"}, {"type", "direct"}, {"smux", Entry({{"enabled", false}})}}));
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->ProxyInfo().SMUX);
  // Enabled: the multiplexing wrapper stands in for the outbound.
  for (const char* protocol : {"", "smux", "yamux", "h2mux"}) {
    auto on = ParseProxy(Entry({{"name", "m"},
                                {"type", "direct"},
                                {"smux", Entry({{"enabled", true}, {"protocol", protocol}, {"only-tcp", true}})}}));
    ASSERT_TRUE(on) << protocol << ": " << on.error().Text();
    // The flag shows that the wrapper is in place, while name and type are still those of the
    // direct outbound inside.
    EXPECT_TRUE((*on)->ProxyInfo().SMUX);
    EXPECT_EQ((*on)->Name(), "m");
    EXPECT_EQ((*on)->Type(), constant::AdapterType::Direct);
    EXPECT_TRUE((*on)->SupportUDP());  // only-tcp: the direct outbound's answer
  }

  auto r = ParseProxy(Entry({{"name", "r"}, {"type", "reject"}}), {WithProviderName("pd")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Type(), constant::AdapterType::Reject);
  auto j = (*r)->MarshalJSON();
  ASSERT_TRUE(j);
  // The reject outbound doesn't carry the provider name, so the JSON shows it empty although the
  // option was given.
  EXPECT_NE(j->find("\"provider-name\":\"\""), std::string::npos);

  auto dns = ParseProxy(Entry({{"name", "dns"}, {"type", "dns"}}));
  ASSERT_TRUE(dns);
  EXPECT_EQ((*dns)->Type(), constant::AdapterType::Dns);
  // One of the two targets is enough for a rematch entry; the Errors test covers an entry with
  // neither.
  auto rm = ParseProxy(Entry({{"name", "rm"}, {"type", "rematch"}, {"target-sub-rule", "s"}}));
  ASSERT_TRUE(rm);
  EXPECT_EQ((*rm)->Type(), constant::AdapterType::Rematch);
  for (const char* t : {"direct", "dns", "reject", "rematch"}) EXPECT_TRUE(HasProxyType(t));
}

}  // namespace
}  // namespace zarvo::adapter
