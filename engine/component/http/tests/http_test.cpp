#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/detached.hpp>

#include "engine/common/ssl/tests/testasync.h"
#include "engine/common/ssl/tests/testcerts.h"
#include "engine/component/http/http.h"

namespace zarvo::http {
namespace {

using namespace ssl::testasync;

// A small HTTP/1.1 server on loopback: records every request head and
// answers by path.
class TestServer {
 public:
  TestServer(const async::Executor& ex, netip::Addr addr) {
    listener_ = std::move(*net::TcpListener::Listen(ex, {addr, 0}));
    asio::co_spawn(ex, Serve(), asio::detached);
  }
  ~TestServer() { listener_->Close(); }
  uint16_t port() const { return listener_->Addr().port(); }
  std::string base() const { return "http://" + listener_->Addr().ToString(); }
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
      asio::co_spawn(co_await asio::this_coro::executor, Handle(*c), asio::detached);
    }
  }
  Task<void> Handle(net::ConnPtr c) {
    std::string in;
    std::vector<uint8_t> buf(4096);
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) co_return;
      in.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(in);
    }
    std::string path = in.substr(in.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string resp;
    auto redirect = [](int code, std::string to) {
      return fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code, to);
    };
    if (path.starts_with("/hops/")) {
      int n = std::stoi(path.substr(6));
      resp = n == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone"
                    : redirect(302, "/hops/" + std::to_string(n - 1));
    } else if (path == "/cross") {
      resp = redirect(302, other_base + "/ok");
    } else if (path == "/see-other") {
      resp = redirect(303, "ok");  // relative to the directory
    } else if (path == "/dir/sub/up") {
      resp = redirect(301, "../x/./ok?q=1");  // dot segments resolved against the request path
    } else if (path == "/bad-location") {
      resp = redirect(302, "http://[::1/");
    } else if (path == "/missing") {
      resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
    } else {
      resp = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Test: yes\r\nConnection: close\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    }
    (void)co_await c->Write(B(resp));
    c->Close();
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

bool HasLine(const std::string& req, const std::string& line) { return req.find("\r\n" + line + "\r\n") != std::string::npos; }

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetGlobalUA("");
    SetInnerHandler(nullptr);
  }
  template <class T>
  T Run(Task<T> t) {
    return RunOn(rt_.ExecutorAt(0), std::move(t));
  }
  Result<std::pair<int, std::string>> Fetch(std::string url, std::string method = "GET",
                                             std::map<std::string, std::vector<std::string>> hdr = {},
                                             std::string body = "", std::vector<Option> opts = {}) {
    return Run([](std::string url, std::string method, std::map<std::string, std::vector<std::string>> hdr,
                  std::string body, std::vector<Option> opts) -> Task<Result<std::pair<int, std::string>>> {
      auto ctx = async::Context::Background();
      auto r = co_await HttpRequest(ctx, url, method, hdr, body, opts);
      if (!r) co_return Fail(r.error());
      auto all = co_await (*r)->ReadAll();
      if (!all) co_return Fail(all.error());
      co_return std::pair{(*r)->StatusCode, *all};
    }(url, method, hdr, body, opts));
  }
  async::Runtime rt_{1};
};

TEST_F(HttpTest, RequestShape) {
  TestServer srv(rt_.ExecutorAt(0), netip::Addr::V4Loopback());
  // No configuration yet: no User-Agent line, direct dial.
  auto r = Fetch(srv.base() + "/ok", "get");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->first, 200);
  EXPECT_EQ(r->second, "hello world");
  auto req = srv.Requests().back();
  EXPECT_TRUE(req.starts_with("GET /ok HTTP/1.1\r\n")) << req;
  EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;

  SetGlobalUA("plenk.orvo/test");
  ASSERT_TRUE(Fetch(srv.base() + "/ok").has_value());
  EXPECT_TRUE(HasLine(srv.Requests().back(), "User-Agent: plenk.orvo/test"));
  // The caller's own User-Agent (any case) wins, once.
  ASSERT_TRUE(Fetch(srv.base() + "/ok", "GET", {{"user-agent", {"mine/1"}}, {"x-multi", {"a", "b"}}}).has_value());
  req = srv.Requests().back();
  EXPECT_TRUE(HasLine(req, "User-Agent: mine/1")) << req;
  EXPECT_EQ(req.find("plenk.orvo"), std::string::npos);
  EXPECT_TRUE(HasLine(req, "X-Multi: a") && HasLine(req, "X-Multi: b")) << req;

  // Basic authorisation from the URL, with and without a password.
  std::string hostport = srv.base().substr(7);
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
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");
}

TEST_F(HttpTest, Redirects) {
  TestServer a(rt_.ExecutorAt(0), netip::Addr::V4Loopback());
  TestServer b(rt_.ExecutorAt(0), *netip::ParseAddr("127.0.0.2"));
  a.other_base = b.base();

  auto ten = Fetch(a.base() + "/hops/10");
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->second, "done");
  auto eleven = Fetch(a.base() + "/hops/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().Text(), "Get \"" + a.base() + "/hops/1\": stopped after 10 redirects");

  // Credentials do not follow a redirect to another host.
  std::string hostport = a.base().substr(7);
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
  EXPECT_EQ(bad.error().Text(), "Get \"" + a.base() +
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
    auto resp = co_await HttpRequest(async::Context::Background(), url, "GET", none, "", opts);
    if (!resp) co_return Fail(resp.error());
    co_return (*resp)->StatusCode;
  }("http://example.invalid:" + std::to_string(port) + "/ok"));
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
  auto peer = testing::Peer::Start({"openssl", "s_server", "-accept", std::to_string(port), "-cert", leaf.cert_path,
                                    "-key", leaf.key_path, "-www"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::WaitForTcpPort(port));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  ca::detail::SetSwitchesForTesting(true, true);
  ca::ResetCertificate();
  auto refused = Fetch(url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("x509: certificate signed by unknown authority"), std::string::npos)
      << refused.error().Text();
  ASSERT_TRUE(ca::AddCertificate(ca.ca().cert_pem).has_value());
  auto ok = Fetch(url);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->first, 200);
  ca::ResetCertificate();
}

}  // namespace
}  // namespace zarvo::http
