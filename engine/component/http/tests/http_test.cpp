/*
 * Drives HttpRequest end to end over real sockets, with two loopback servers that answer by path
 * and record what they were sent. Servers and most client calls run as coroutines on executor 0 of
 * the fixture's runtime, while the test body waits on its own thread and then inspects the
 * recorded requests under a mutex. The User-Agent, the inner handler, the client's waits and the
 * certificate pool are shared beyond a single test, so they have to be put back between tests.
 * Server settings such as a redirect target, a canned answer or silence must be in place before
 * the request that depends on them.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/detached.hpp>

#include "engine/common/net/tests/test_util.h"
#include "engine/component/http/http.h"
#include "lib/tls/ssl/tests/testasync.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/fault_conn.h"

namespace zarvo::http {
namespace {

using namespace ssl::testasync;

// A small HTTP/1.1 server on loopback: records every request head and
// answers by path.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, so servers can coexist in one test. The real number
  // is read back through port() or base().
  TestServer(const async::Executor& ex, netip::Addr addr) {
    listener_ = std::move(*net::TcpListener::Listen(ex, {addr, 0}));
    asio::co_spawn(ex, Serve(), asio::detached);
  }
  // Serve has no stop flag: it returns when Accept fails, which closing the listener brings about.
  ~TestServer() { listener_->Close(); }
  uint16_t port() const { return listener_->Addr().port(); }
  std::string base() const { return "http://" + listener_->Addr().ToString(); }
  // Returns a copy, because Handle may append from the runtime's thread while the test body is
  // still reading.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string other_base;  // where /cross redirects to

 private:
  Task<void> Serve() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      // Each connection gets its own coroutine, so a client that is slow to send its head does not
      // hold up the next Accept.
      asio::co_spawn(co_await asio::this_coro::executor, Handle(*c), asio::detached);
    }
  }
  Task<void> Handle(net::ConnPtr c) {
    std::string in;
    std::vector<uint8_t> buf(4096);
    // Reads only as far as the blank line that ends the head. Body bytes are recorded if they
    // happen to arrive in the same read, so tests on this server check the head and not the body.
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) co_return;
      in.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    {
      // The lock is confined to this block so that it is not held across a co_await. The request
      // is stored before the answer is written, so once a client has its response, Requests()
      // already includes it.
      std::lock_guard lk(mu_);
      requests_.push_back(in);
    }
    // Cuts the target out of the request line: "GET /ok HTTP/1.1" gives "/ok HTTP/1.1..." after
    // the first space and "/ok" after the second.
    std::string path = in.substr(in.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string resp;
    auto redirect = [](int code, std::string to) {
      return fmt::format(
          "HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code, to);
    };
    if (path.starts_with("/hops/")) {
      // Counts down through redirects: /hops/2 leads to /hops/1, then /hops/0, which answers
      // "done". /hops/n therefore costs n redirects and n + 1 requests.
      int n = std::stoi(path.substr(6));
      resp = n == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone"
                    : redirect(302, "/hops/" + std::to_string(n - 1));
    } else if (path == "/cross") {
      resp = redirect(302, other_base + "/ok");
    } else if (path == "/see-other") {
      resp = redirect(303, "ok");  // relative to the directory
    } else if (path == "/dir/sub/up") {
      // From /dir/sub/up the base directory is /dir/sub/; ".." takes it to /dir/, "x/" is added
      // and "./" drops out, giving /dir/x/ok?q=1.
      resp = redirect(301, "../x/./ok?q=1");  // dot segments resolved against the request path
    } else if (path == "/bad-location") {
      // The IPv6 literal has no closing bracket, so the client cannot parse the target.
      resp = redirect(302, "http://[::1/");
    } else if (path == "/missing") {
      resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
    } else {
      // Two chunks of 5 and 6 bytes make up "hello world", so a client that left the framing in
      // would fail the body comparison.
      resp =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Test: yes\r\nConnection: close\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    }
    (void)co_await c->Write(B(resp));
    c->Close();
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Matches a whole header line, exact in case and value. The leading line break rules out the
// request line and partial names, and the blank line after the head lets the last header match
// too.
bool HasLine(const std::string& req, const std::string& line) {
  return req.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Compares keys exactly, so the key has to be given in the spelling the client stores. A missing
// header and an empty value both give "".
std::string FirstValueForTest(const Header& h, std::string_view key) {
  for (auto& [k, v] : h)
    if (k == key) return v;
  return "";
}

class HttpTest : public ::testing::Test {
 protected:
  // Both settings outlive a fixture object, so each test starts from no User-Agent and direct
  // dialling whatever ran before it.
  void SetUp() override {
    SetGlobalUA("");
    SetInnerHandler(nullptr);
  }
  // A handler may hold connections of this test's runtime.
  void TearDown() override { SetInnerHandler(nullptr); }
  // Runs a task on the fixture's executor and hands its result to the test thread. It must not be
  // called from a coroutine on that same executor, which would then wait for itself.
  template <class T>
  T Run(Task<T> t) {
    return RunOn(rt_.ExecutorAt(0), std::move(t));
  }
  Result<std::pair<int, std::string>> Fetch(std::string url, std::string method = "GET",
                                            std::map<std::string, std::vector<std::string>> hdr = {},
                                            std::string body = "", std::vector<Option> opts = {}) {
    // The lambda captures nothing and takes its arguments by value. They are copied into the
    // coroutine frame and stay alive across each co_await, which captures of a temporary lambda
    // would not.
    return Run([](std::string url, std::string method, std::map<std::string, std::vector<std::string>> hdr,
                  std::string body, std::vector<Option> opts) -> Task<Result<std::pair<int, std::string>>> {
      auto ctx = async::Context::Background();
      auto r = co_await HttpRequest(ctx, url, method, hdr, body, opts);
      // Only a failed request or a failed body read becomes an error. An HTTP status such as 404
      // comes back as a normal pair.
      if (!r) co_return Fail(r.error());
      auto all = co_await (*r)->ReadAll();
      if (!all) co_return Fail(all.error());
      co_return std::pair{(*r)->StatusCode, *all};
    }(url, method, hdr, body, opts));
  }
  // A fixture member outlives the servers, which are locals of the test bodies, so the executor
  // still exists when their destructors close the listeners.
  async::Runtime rt_{1};
};

TEST_F(HttpTest, RequestShape) {
  TestServer srv(rt_.ExecutorAt(0), netip::Addr::V4Loopback());
  // No configuration yet: no User-Agent line, direct dial.
  auto r = Fetch(srv.base() + "/ok", "get");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->first, 200);
  EXPECT_EQ(r->second, "hello world");
  // The method was given as "get"; the request line has to show it in upper case.
  auto req = srv.Requests().back();
  EXPECT_TRUE(req.starts_with("GET /ok HTTP/1.1\r\n")) << req;
  EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;

  SetGlobalUA("plenk.orvo/test");
  ASSERT_TRUE(Fetch(srv.base() + "/ok").has_value());
  EXPECT_TRUE(HasLine(srv.Requests().back(), "User-Agent: plenk.orvo/test"));
  // The caller's own User-Agent (any case) wins, once.
  ASSERT_TRUE(
      Fetch(srv.base() + "/ok", "GET", {{"user-agent", {"mine/1"}}, {"x-multi", {"a", "b"}}}).has_value());
  req = srv.Requests().back();
  EXPECT_TRUE(HasLine(req, "User-Agent: mine/1")) << req;
  EXPECT_EQ(req.find("plenk.orvo"), std::string::npos);
  EXPECT_TRUE(HasLine(req, "X-Multi: a") && HasLine(req, "X-Multi: b")) << req;

  // Basic authorisation from the URL, with and without a password.
  std::string hostport = srv.base().substr(7);
  // "%3A" is a colon inside the password, so the URL has to be split into user and password before
  // it is decoded. Base64 is then applied to the decoded text.
  ASSERT_TRUE(Fetch("http://user:pa%3Ass@" + hostport + "/ok").has_value());
  EXPECT_TRUE(HasLine(srv.Requests().back(), "Authorization: Basic dXNlcjpwYTpzcw=="));  // user:pa:ss
  ASSERT_TRUE(Fetch("http://user@" + hostport + "/ok").has_value());
  EXPECT_TRUE(HasLine(srv.Requests().back(), "Authorization: Basic dXNlcjo="));  // user:

  // A 404 is a response; POST carries its length.
  auto nf = Fetch(srv.base() + "/missing", "post", {}, "abc");
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(nf->first, 404);
  EXPECT_EQ(nf->second, "nope");
  EXPECT_TRUE(HasLine(srv.Requests().back(), "Content-Length: 3"));

  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  // A space is not allowed in a header name, so such a key is returned untouched instead of being
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");
}

TEST_F(HttpTest, Redirects) {
  TestServer a(rt_.ExecutorAt(0), netip::Addr::V4Loopback());
  TestServer b(rt_.ExecutorAt(0), *netip::ParseAddr("127.0.0.2"));
  // Needed before /cross is fetched, since the handler builds its Location from this string. The
  // two servers differ in address as well as port, so the redirect really changes host.
  a.other_base = b.base();

  auto ten = Fetch(a.base() + "/hops/10");
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->second, "done");
  auto eleven = Fetch(a.base() + "/hops/11");
  ASSERT_FALSE(eleven.has_value());
  // Requests go from /hops/11 down to /hops/1, which uses up ten redirects. The answer of /hops/1
  // asks for an eleventh, so the error names /hops/1, the last URL fetched. /hops/10 needs exactly
  // ten and passes.
  EXPECT_EQ(eleven.error().Text(), "Get \"" + a.base() + "/hops/1\": stopped after 10 redirects");

  // Credentials do not follow a redirect to another host.
  std::string hostport = a.base().substr(7);
  // Sends both kinds of credentials, the Authorization made from the URL and a Cookie set by the
  // caller; neither may reach the second server.
  ASSERT_TRUE(Fetch("http://u:p@" + hostport + "/cross", "GET", {{"Cookie", {"c=1"}}}).has_value());
  auto to_b = b.Requests().back();
  EXPECT_EQ(to_b.find("Authorization"), std::string::npos) << to_b;
  EXPECT_EQ(to_b.find("Cookie"), std::string::npos) << to_b;

  // 303 turns a POST into a GET without a body.
  ASSERT_TRUE(Fetch(a.base() + "/see-other", "POST", {{"Content-Type", {"text/plain"}}}, "xyz").has_value());
  auto last = a.Requests().back();
  EXPECT_TRUE(last.starts_with("GET /ok HTTP/1.1")) << last;
  EXPECT_EQ(last.find("Content-Length"), std::string::npos) << last;

  ASSERT_TRUE(Fetch(a.base() + "/dir/sub/up").has_value());
  last = a.Requests().back();
  EXPECT_TRUE(last.starts_with("GET /dir/x/ok?q=1 HTTP/1.1")) << last;
  auto bad = Fetch(a.base() + "/bad-location");
  ASSERT_FALSE(bad.has_value());
  // The bad target is quoted twice, once by the redirect step and once by the URL parser, and the
  // outer URL is the page that sent it.
  EXPECT_EQ(bad.error().Text(),
            "Get \"" + a.base() +
                "/bad-location\": failed to parse Location header \"http://[::1/\": parse "
                "\"http://[::1/\": missing ']' in host");
}

TEST_F(HttpTest, ThroughTheTunnelWithSpecialProxy) {
  TestServer srv(rt_.ExecutorAt(0), netip::Addr::V4Loopback());
  std::string got_addr, got_proxy;
  auto ex = rt_.ExecutorAt(0);
  uint16_t port = srv.port();
  // Stands in for the inner inbound: records the hand-over and connects.
  SetInnerHandler([&, ex, port](std::string addr, std::string proxy) -> Result<net::ConnPtr> {
    got_addr = addr;
    got_proxy = proxy;
    // Blocks the calling thread until the dial has finished on rt_. Called from rt_'s own thread
    // it would wait for work that only that thread can do.
    return RunOn(rt_.ExecutorAt(0), [](uint16_t port) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    }(port));
  });
  (void)ex;
  // The handler runs on the runtime's thread, so dial from a second runtime.
  async::Runtime other(1);
  auto r = RunOn(other.ExecutorAt(0), [](std::string url) -> Task<Result<int>> {
    std::vector<Option> opts;
    opts.push_back(WithSpecialProxy("Group A"));
    std::map<std::string, std::vector<std::string>> none;
    auto bg = async::Context::Background();
    std::string get = "GET", no_body;
    auto resp = co_await HttpRequest(bg, url, get, none, no_body, opts);
    if (!resp) co_return Fail(resp.error());
    // The ".invalid" name does not resolve, so a 200 shows that the host name went to the handler
    // as text and that the handler's connection was used.
    co_return (*resp)->StatusCode;
  }("http://example.invalid:" + std::to_string(port) + "/ok"));
  // The connection lives on the first runtime and its last completions are
  // handed to the second: let both drain them before the second one goes.
  RunOn(rt_.ExecutorAt(0), []() -> Task<void> { co_return; }());
  RunOn(other.ExecutorAt(0), []() -> Task<void> { co_return; }());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, 200);
  EXPECT_EQ(got_addr, "example.invalid:" + std::to_string(port));
  EXPECT_EQ(got_proxy, "Group A");
}

TEST_F(HttpTest, HttpsUsesSharedPool) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("srv", "IP:127.0.0.1");
  uint16_t port = testing::FreeTcpPort();
  // With -www, s_server answers a GET with a status page over HTTP, which is enough for a 200.
  auto peer = testing::Peer::Start({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                                    leaf.cert_path, "-key", leaf.key_path, "-www"});
  ASSERT_TRUE(peer);
  // The child process needs time to start listening. Without this wait the first fetch could fail
  // on connecting, not on the certificate.
  ASSERT_TRUE(testing::WaitForTcpPort(port));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  ca::detail::SetSwitchesForTesting(true, true);
  // Starts from a pool without the test CA, so the first fetch has to be refused. Adding the CA
  // then makes the same URL succeed, which shows that later requests pick up a changed pool.
  ca::ResetCertificate();
  auto refused = Fetch(url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("x509: certificate signed by unknown authority"), std::string::npos)
      << refused.error().Text();
  ASSERT_TRUE(ca::AddCertificate(ca.ca().cert_pem).has_value());
  auto ok = Fetch(url);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->first, 200);
  // Takes the test CA out of the shared pool again so that it does not affect later tests.
  ca::ResetCertificate();
}

// An HTTP/1.1 server that keeps connections open and serves several requests
// on each: counts accepted connections, records every request with its body
// and how long the body took to come after the head.
class KeepAliveServer {
 public:
  struct Seen {
    std::string head, body;
    std::chrono::steady_clock::duration body_wait{};
  };

  explicit KeepAliveServer(const async::Executor& ex) {
    listener_ = std::move(*net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0}));
    asio::co_spawn(ex, Serve(), asio::detached);
  }
  ~KeepAliveServer() { listener_->Close(); }
  std::string base() const { return "http://" + listener_->Addr().ToString(); }
  uint16_t port() const { return listener_->Addr().port(); }
  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // Waits (bounded) until n requests have been recorded in full.
  std::vector<Seen> WaitSeen(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }
  // A raw answer for a path, sent as it is.
  void Can(std::string path, std::string raw) {
    std::lock_guard lk(mu_);
    canned_[std::move(path)] = std::move(raw);
  }
  // Set it before the client connects, since Handle reads it without the lock.
  bool silent = false;  // accept and never answer

 private:
  Task<void> Serve() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      {
        std::lock_guard lk(mu_);
        ++accepted_;
      }
      asio::co_spawn(co_await asio::this_coro::executor, Handle(*c), asio::detached);
    }
  }

  void Record(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  Task<void> Handle(net::ConnPtr c) {
    // Lives as long as the connection, not one request: bytes read beyond the current request stay
    // here and begin the next one.
    std::string in;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      size_t end;
      // When silent is set the loop goes on even after a full head has arrived, so the server
      // keeps reading and leaves only when the client hangs up.
      while ((end = in.find("\r\n\r\n")) == std::string::npos || silent) {
        auto n = co_await c->Read(buf);
        if (!n) co_return;
        in.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      // The 4 keeps the blank line in the head, which HasLine needs to match the last header.
      Seen s{in.substr(0, end + 4)};
      in.erase(0, end + 4);
      std::string path = s.head.substr(s.head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      size_t len = 0;
      // "\r\nContent-Length: " is 18 characters long, so the number starts at at + 18 and stoul
      // stops at the line end. Without the header the length stays 0 and no body is awaited.
      if (auto at = s.head.find("\r\nContent-Length: "); at != std::string::npos)
        len = std::stoul(s.head.substr(at + 18));

      if (path == "/expect/continue") {
        (void)co_await c->Write(B("HTTP/1.1 100 Continue\r\n\r\n"));
      } else if (path == "/expect/reject") {
        (void)co_await c->Write(B("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope"));
        // Whatever else comes until the client hangs up would be the body.
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          in.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        // Recorded only once the client has closed the connection, because until then a body could
        // still come. It includes bytes that arrived together with the head.
        s.body = in;
        Record(std::move(s));
        co_return;
      }
      // The clock starts after the head has been parsed and any 100 Continue has been written, so
      // it measures just the time the client holds the body back. A body already buffered gives
      // nearly zero.
      auto t0 = std::chrono::steady_clock::now();
      while (in.size() < len) {
        auto n = co_await c->Read(buf);
        if (!n) co_return;
        in.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      s.body_wait = std::chrono::steady_clock::now() - t0;
      s.body = in.substr(0, len);
      in.erase(0, len);
      // Passes a copy, since s.body is still needed for the /expect/ answer. Recording before the
      // write means that a client holding its response can find its own request in the list.
      Record(s);

      std::string resp;
      bool close = false;
      // Builds one step of a redirect chain: n = 2 with kind "r" points to /r/1, and n = 0 ends it
      // with "done". The extra header lines and the body apply to redirects only.
      auto hop = [](std::string_view kind, int n, std::string_view extra, std::string_view body) {
        if (n == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        return fmt::format("HTTP/1.1 302 Found\r\nLocation: /{}/{}\r\n{}Content-Length: {}\r\n\r\n{}", kind,
                           n - 1, extra, body.size(), body);
      };
      // Skips the kind and its two slashes: for "/close/2" that is 5 + 2 = 7 characters, leaving
      // "2".
      auto hops = [&](std::string_view kind) { return std::stoi(path.substr(kind.size() + 2)); };
      if (path.starts_with("/expect/")) {
        resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", s.body.size(), s.body);
      } else if (path.starts_with("/r/")) {
        resp = hop("r", hops("r"), "", "moved");
      } else if (path.starts_with("/close/")) {
        resp = hop("close", hops("close"), "Connection: close\r\n", "");
        close = true;
      } else if (path.starts_with("/big/")) {
        // Continues under /r/, so only this first redirect carries the 3000-byte body.
        resp = hop("r", hops("big"), "", std::string(3000, 'x'));
      } else if (path.starts_with("/stale/")) {
        resp = hop("r", hops("stale"), "", "");
        close = true;  // without saying so
      } else {
        // The answer is copied out under the lock, and the lock is released before the write
        // suspends the coroutine.
        std::lock_guard lk(mu_);
        auto it = canned_.find(path);
        resp = it != canned_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        close = path.starts_with("/cut/");  // the answer, then the end of the connection
      }
      (void)co_await c->Write(B(resp));
      if (close) {
        c->Close();
        co_return;
      }
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> canned_;
};

// Compresses data into a single gzip member. EXPECT is used because ASSERT needs a function that
// returns void.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format. The tests rely on that layout: 10 bytes of header in front, then at the end 4 bytes of
  // CRC-32 and 4 of length.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete; the unused
  // rest is cut off by total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Keeps the body's result apart from the call's own, so a test can see a good status and headers
// together with a failed body read.
struct Got {
  int status = 0;
  Header headers;
  bool uncompressed = false;
  Result<std::string> body;
};

class TransportTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    // The waits are not part of the fixture object and would carry over from a test that shortened
    // them, so they are reset on both sides of each test.
    detail::ResetWaitsForTesting();
  }
  void TearDown() override {
    detail::ResetWaitsForTesting();
    HttpTest::TearDown();
  }

  // One call, bounded so that a fault shows as a failure rather than a hang.
  Result<Got> Do(std::string url, std::string method = "GET",
                 std::map<std::string, std::vector<std::string>> hdr = {}, std::string body = "") {
    return Run([](std::string url, std::string method, std::map<std::string, std::vector<std::string>> hdr,
                  std::string body) -> Task<Result<Got>> {
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(20));
      auto r = co_await HttpRequest(ctx, url, method, hdr, body);
      if (!r) {
        cancel();
        co_return Fail(r.error());
      }
      Got g;
      g.status = (*r)->StatusCode;
      g.headers = (*r)->Headers;
      g.uncompressed = (*r)->Uncompressed;
      // The body is read under the call's context, as a caller would.
      g.body = co_await (*r)->ReadAll();
      // Comes after ReadAll because the body is still being read under this context; cancelling
      // earlier could cut it off.
      cancel();
      co_return g;
    }(url, method, hdr, body));
  }
};

TEST_F(TransportTest, ExpectContinue) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  using std::chrono::milliseconds;
  struct Case {
    std::string path;
    milliseconds wait;  // how long the client waits for the go-ahead
    int status;
    std::string body_at_server;
  } cases[] = {
      // The go-ahead is followed at once (a long wait would end the call first).
      {"/expect/continue", milliseconds(60000), 200, "payload"},
      // A final answer instead: the body is never sent.
      {"/expect/reject", milliseconds(60000), 417, ""},
      // No answer: the body goes after the wait.
      {"/expect/silent", milliseconds(1000), 200, "payload"},
  };
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The second argument is the wait for the go-ahead, and it has to be set before the request
    // starts.
    detail::SetWaitsForTesting(milliseconds(10000), c.wait);
    auto r = Do(srv.base() + c.path, "POST", {{"expect", {"100-continue"}}}, "payload");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    // Each case adds exactly one record, so a request sent twice would break the size check. For
    // the rejected case the wait matters, as the record appears only after the client has closed.
    auto seen = srv.WaitSeen(++n);
    ASSERT_EQ(seen.size(), n);
    EXPECT_TRUE(HasLine(seen.back().head, "Expect: 100-continue")) << seen.back().head;
    EXPECT_TRUE(HasLine(seen.back().head, "Content-Length: 7")) << seen.back().head;
    EXPECT_EQ(seen.back().body, c.body_at_server);
    if (c.path == "/expect/silent") {
      // The server's clock may start a little after the client's timer, so a full 1000 ms can
      // measure slightly less here; the bound leaves 100 ms for that.
      EXPECT_GE(seen.back().body_wait, milliseconds(900));  // the timer never fires early
    }
  }
}

TEST_F(TransportTest, Answers) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  auto gz = Gzip("hello gzip");
  auto bad_crc = gz;
  // Flips one bit in the first byte of the 8-byte trailer. The compressed data stays intact, so
  // the failure can only come from the checksum.
  bad_crc[bad_crc.size() - 8] ^= 0x01;                            // the trailer's CRC-32
  // Keeps the valid 10-byte header and follows it with 0xff, whose low three bits read as "last
  // block" and block type 3.
  std::string bad_block = gz.substr(0, 10) + "\xff\xff\xff\xff";  // reserved block type
  auto with = [](std::string encoding, std::string body) {
    return fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", encoding, body.size(), body);
  };
  std::string gzip = "Content-Encoding: gzip\r\n";
  // The body column is compared only when read_error is empty; otherwise the test checks the error
  // text alone.
  struct Case {
    std::string name, raw, body, read_error;
  } cases[] = {
      {"gzip", with(gzip, gz), "hello gzip", ""},
      {"gzip-upper", with("Content-Encoding: GZIP\r\n", gz), "hello gzip", ""},
      {"members", with(gzip, Gzip("hello ") + Gzip("world")), "hello world", ""},
      {"empty", with(gzip, ""), "", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", gz.size(), gz),
       "hello gzip", ""},
      {"not-gzip", with(gzip, "plain text, not gzip"), "", "gzip: invalid header"},
      {"bad-crc", with(gzip, bad_crc), "hello gzip", "gzip: invalid checksum"},
      {"truncated", with(gzip, gz.substr(0, gz.size() - 4)), "hello gzip", "unexpected EOF"},
      {"bad-block", with(gzip, bad_block), "", "flate: corrupt input"},
      {"trailing-junk", with(gzip, gz + "junk"), "hello gzip", "gzip: invalid header"},
      // Interim answers before the final one are passed over.
      {"early-hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + with("", "ok"), "ok", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Can("/" + c.name, c.raw);
    auto r = Do(srv.base() + "/" + c.name);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    // WaitSeen(0) returns at once. That is enough because the server records a request before
    // answering it and Do has already returned.
    auto head = srv.WaitSeen(0).back().head;
    EXPECT_TRUE(HasLine(head, "Accept-Encoding: gzip")) << head;
    bool gzipped = c.raw.find("Content-Encoding") != std::string::npos;
    EXPECT_EQ(r->uncompressed, gzipped);
    for (auto& [k, v] : r->headers) {
      if (gzipped) {
        // Both headers describe the compressed bytes, so they have to be gone once the client has
        // unpacked the body.
        EXPECT_TRUE(k != "Content-Encoding" && k != "Content-Length") << k;
      }
    }
    if (c.read_error.empty()) {
      ASSERT_TRUE(r->body.has_value()) << r->body.error().Text();
      EXPECT_EQ(*r->body, c.body);
    } else {
      ASSERT_FALSE(r->body.has_value());
      EXPECT_EQ(r->body.error().Text(), c.read_error);
    }
  }
}

// A body the connection ends in the middle of is an error, never a whole
// body: a partial proxy list must not be applied.
TEST_F(TransportTest, BodiesCutShortAreErrors) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  // The heads are complete, so the call itself succeeds and the fault shows up only in the body.
  // In "mid-chunk" the size "a" is hexadecimal for 10 while 5 bytes follow, and "no-last-chunk"
  // lacks the closing zero-size chunk.
  struct Case {
    std::string name, raw, body, read_error;
  } cases[] = {
      {"no-last-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "",
       "unexpected EOF"},
      {"mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", "", "unexpected EOF"},
      {"short-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "", "unexpected EOF"},
      // Without a length or chunks the end of the connection ends the body.
      {"until-close", "HTTP/1.1 200 OK\r\n\r\nhello", "hello", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The /cut/ prefix is what makes the server close the connection right after the answer.
    srv.Can("/cut/" + c.name, c.raw);
    auto r = Do(srv.base() + "/cut/" + c.name);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (c.read_error.empty()) {
      ASSERT_TRUE(r->body.has_value()) << r->body.error().Text();
      EXPECT_EQ(*r->body, c.body);
    } else {
      ASSERT_FALSE(r->body.has_value()) << *r->body;
      EXPECT_EQ(r->body.error().Text(), c.read_error);
    }
  }
}

// Chunked bodies whose framing (sizes, extensions, trailers) reaches the
// client one byte per read download exactly.
TEST_F(TransportTest, ChunkedBodyInOneBytePieces) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n";
  struct Case {
    std::string name, chunks, body;
  } cases[] = {
      {"trailer", "5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n", "hello"},
      {"trailers", "3\r\nabc\r\n3\r\ndef\r\n0\r\nX-Sum: 6\r\nX-Other: a, b\r\n\r\n", "abcdef"},
      {"extensions", "4;name=value\r\nwxyz\r\n0;last\r\nX-Sum: 4\r\n\r\n", "wxyz"},
      {"no-trailer", "2\r\nok\r\n0\r\n\r\n", "ok"},
      {"empty-with-trailer", "0\r\nX-Sum: 0\r\n\r\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Can("/pieces/" + c.name, head + c.chunks);
    auto raw = Run(net::DialTcp({netip::Addr::V4Loopback(), srv.port()}));
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    auto pieces = std::make_shared<zarvo::testing::FaultConn>(*raw);
    pieces->LimitReads(1);
    // Hands over the connection dialled above whatever address is asked for. It does not block, so
    // unlike the tunnel test this one can run the client on the same runtime. One connection is
    // enough because each case makes one request without redirects.
    SetInnerHandler(
        [pieces](std::string, std::string) -> Result<net::ConnPtr> { return net::ConnPtr(pieces); });
    auto r = Do(srv.base() + "/pieces/" + c.name);
    // Cleared before the assertions, which may leave the test early, and before the next case
    // dials its own connection.
    SetInnerHandler(nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body.has_value()) << r->body.error().Text();
    EXPECT_EQ(*r->body, c.body);
  }
}

TEST_F(TransportTest, CallerChosenEncodingIsLeftAlone) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  auto gz = Gzip("hello gzip");
  srv.Can("/gz", fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                             gz.size(), gz));
  // The server sends gzip in every case, even where it was not asked for. The client may unpack
  // only when it added Accept-Encoding itself, so here the bytes and the Content-Encoding header
  // must come through unchanged.
  struct Case {
    std::string name, method;
    std::map<std::string, std::vector<std::string>> hdr;
    std::string accept_line;  // what goes out; "" = no Accept-Encoding at all
  } cases[] = {
      {"own gzip", "GET", {{"accept-encoding", {"gzip"}}}, "Accept-Encoding: gzip"},
      {"own identity", "GET", {{"Accept-Encoding", {"identity"}}}, "Accept-Encoding: identity"},
      {"range", "GET", {{"Range", {"bytes=0-"}}}, ""},
      {"head", "HEAD", {}, ""},
  };
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(srv.base() + "/gz", c.method, c.hdr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto head = srv.WaitSeen(++n).back().head;
    if (c.accept_line.empty())
      EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
    else
      EXPECT_TRUE(HasLine(head, c.accept_line)) << head;
    EXPECT_FALSE(r->uncompressed);
    EXPECT_EQ(FirstValueForTest(r->headers, "Content-Encoding"), "gzip");
    ASSERT_TRUE(r->body.has_value()) << r->body.error().Text();
    // The server writes the body even after HEAD, so an empty result shows that the client does
    // not read one for that method.
    EXPECT_EQ(*r->body, c.method == "HEAD" ? "" : gz);
  }
}

TEST_F(TransportTest, RedirectHopsShareKeptAliveConnection) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  // /r/2 makes three requests on one connection, and /close/2 makes three on three. /big/1 and
  // /stale/1 each make one redirect to /r/0, which needs a second connection.
  struct Case {
    std::string path;
    int connections;
  } cases[] = {
      {"/r/2", 1},      // two hops, one connection
      {"/close/2", 3},  // "Connection: close" on every hop
      {"/big/1", 2},    // a redirect body too long to read through
      {"/stale/1", 2},  // the server dropped the kept connection: sent again on a new one
  };
  size_t seen = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server's counter runs over the whole test, so each case compares the difference.
    int before = srv.Accepted();
    auto r = Do(srv.base() + c.path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body.has_value()) << r->body.error().Text();
    EXPECT_EQ(*r->body, "done");
    EXPECT_EQ(srv.Accepted() - before, c.connections);
    seen = srv.WaitSeen(seen + 1).size();
  }
  // Nothing is kept from one call to the next.
  int before = srv.Accepted();
  ASSERT_TRUE(Do(srv.base() + "/r/0").has_value());
  ASSERT_TRUE(Do(srv.base() + "/r/0").has_value());
  // The server would have kept the first connection open, so a count of 2 shows that the second
  // call dialled afresh.
  EXPECT_EQ(srv.Accepted() - before, 2);
}

TEST_F(TransportTest, TLSHandshakeTimeout) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  srv.silent = true;
  // 200 ms is far below the 20 seconds in Do, so the handshake limit ends the call and not the
  // context. The server accepts the TCP connection and reads the client's bytes but never replies.
  detail::SetWaitsForTesting(std::chrono::milliseconds(200), std::chrono::milliseconds(1000));
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto r = Do(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": net/http: TLS handshake timeout");
}

TEST_F(TransportTest, ContextEndClosesOnTheConnectionsExecutor) {
  KeepAliveServer srv(rt_.ExecutorAt(0));
  srv.silent = true;
  auto raw = Run(net::DialTcp({netip::Addr::V4Loopback(), srv.port()}));
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  // Wraps the real connection and is told which executor context it belongs to, so it can count
  // the closes that come from elsewhere.
  auto spy = std::make_shared<net::testutil::CloseSpy>(*raw, rt_.ContextAt(0));
  SetInnerHandler([spy](std::string, std::string) -> Result<net::ConnPtr> { return net::ConnPtr(spy); });
  // The deadline ends the context on the timer thread while the request
  // waits for an answer that never comes.
  auto r = Run([](std::string url) -> Task<Result<int>> {
    // Do is not used here because its 20-second limit is too long; the deadline itself has to end
    // this request.
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(100));
    std::map<std::string, std::vector<std::string>> none;
    std::string get = "GET", no_body;
    auto resp = co_await HttpRequest(ctx, url, get, none, no_body);
    cancel();
    if (!resp) co_return Fail(resp.error());
    co_return (*resp)->StatusCode;
  }("http://127.0.0.1:" + std::to_string(srv.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), errs::ContextDeadline())) << r.error().Text();
  // More than one close is accepted, but none of them may happen off the connection's executor.
  EXPECT_GE(spy->closes.load(), 1);
  EXPECT_EQ(spy->off_executor.load(), 0);
}

}  // namespace
}  // namespace zarvo::http
