#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/gun/tests/fakes.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::gun {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::ScriptReader;
using zarvo::testing::Await;

class FakeRequest final : public http::ServerRequest {
 public:
  explicit FakeRequest(std::vector<Bytes> body, std::optional<Error> end = std::nullopt)
      : body_(std::move(body), std::move(end)) {}
  async::Context Context() const override { return async::Context::Background(); }
  Task<Result<size_t>> ReadBody(net::Bytes b) override { return body_.Read(b); }

 private:
  ScriptReader body_;
};

class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header headers;
  int status = 0;
  Bytes body;
  int flushes = 0;
  http::Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (!status) status = 200;
    body.insert(body.end(), b.begin(), b.end());
    co_return b.size();
  }
  Task<Result<void>> Flush() override {
    ++flushes;
    co_return Result<void>{};
  }
  bool CanHijack() const override { return false; }
  Task<Result<http::Hijacked>> Hijack() override { co_return Fail(Error("not here")); }
};

Task<void> Done() { co_return; }

// Reads one chunk into *read, then writes "ok".
Task<void> ReadThenWrite(net::ConnPtr c, Bytes* read) {
  Bytes b(64);
  auto n = co_await c->Read(b);
  CO_ASSERT_OK(n);
  read->assign(b.begin(), b.begin() + *n);
  const Bytes ok = {'o', 'k'};
  auto wr = co_await c->Write(ok);
  CO_ASSERT_OK(wr);
}

Task<void> ReadError(net::ConnPtr c, std::string* got) {
  Bytes b(64);
  auto n = co_await c->Read(b);
  CO_ASSERT_FALSE(n);
  *got = n.error().Text();
}

http::Handler NoFallback() {
  return [](http::ServerRequest&, http::ResponseWriter&) { return Done(); };
}

TEST(GunServer, OnlyGrpcCallsToThePathAreStreams) {
  const struct {
    const char* name;
    std::string method, path, contentType;
    bool stream;
  } cases[] = {
      {"grpc call", "POST", "/svc/Tun", "application/grpc", true},
      {"grpc with a suffix", "POST", "/svc/Tun", "application/grpc+proto", true},
      {"text/plain", "POST", "/svc/Tun", "text/plain", false},
      {"no content type", "POST", "/svc/Tun", "", false},
      {"GET", "GET", "/svc/Tun", "application/grpc", false},
      {"other path", "POST", "/svc/Tun2", "application/grpc", false},
      {"prefix of the path", "POST", "/svc/Tu", "application/grpc", false},
  };
  for (const auto& c : cases) {
    int streams = 0, fallbacks = 0;
    auto h = NewServerHandler(
        "svc",
        [&](net::ConnPtr) {
          ++streams;
          return Done();
        },
        [&](http::ServerRequest&, http::ResponseWriter& w) {
          ++fallbacks;
          w.WriteHeader(404);
          return Done();
        });
    FakeRequest req(std::vector<Bytes>{});
    req.Method = c.method;
    req.Path = c.path;
    if (!c.contentType.empty()) req.Headers.push_back({"Content-Type", c.contentType});
    FakeWriter w;
    Await(h(req, w));
    EXPECT_EQ(streams, c.stream ? 1 : 0) << c.name;
    EXPECT_EQ(fallbacks, c.stream ? 0 : 1) << c.name;
    EXPECT_EQ(w.status, c.stream ? 200 : 404) << c.name;
    if (c.stream)
      EXPECT_EQ(w.headers, (http::Header{{"Content-Type", "application/grpc"}, {"TE", "trailers"}}))
          << c.name;
  }
}

// The handler's stream reads the request's messages and writes framed,
// flushed messages; once the handler has returned a kept stream fails with
// the closed-connection error instead of touching the finished response.
TEST(GunServer, StreamAndAfterReturn) {
  net::ConnPtr kept;
  Bytes read;
  auto h = NewServerHandler(
      "",
      [&](net::ConnPtr c) {
        kept = c;
        return ReadThenWrite(c, &read);
      },
      NoFallback());
  FakeRequest req(std::vector<Bytes>{Frame({'h', 'i'})});
  req.Method = "POST";
  req.Path = "/GunService/Tun";
  req.Headers.push_back({"content-type", "application/grpc"});
  req.RemoteAddr = "[::ffff:127.0.0.1]:4000";
  FakeWriter w;
  Await(h(req, w));
  EXPECT_EQ(read, (Bytes{'h', 'i'}));
  EXPECT_EQ(w.body, Frame({'o', 'k'}));
  EXPECT_GE(w.flushes, 2);  // the head, then the message
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->RemoteAddr().ToString(), "127.0.0.1:4000");
  Await([](net::ConnPtr c) -> Task<void> {
    const Bytes x = {'x'};
    auto wr = co_await c->Write(x);
    CO_ASSERT_FALSE(wr);
    CO_ASSERT_TRUE(Is(wr.error(), errs::Closed()));
  }(kept));
  EXPECT_EQ(w.body, Frame({'o', 'k'}));
}

TEST(GunServer, BodyErrorsAreWrapped) {
  std::string got;
  auto h = NewServerHandler(
      "", [&](net::ConnPtr c) { return ReadError(c, &got); }, NoFallback());
  FakeRequest req(std::vector<Bytes>{}, Error("stream reset"));
  req.Method = "POST";
  req.Path = "/GunService/Tun";
  req.Headers.push_back({"Content-Type", "application/grpc"});
  FakeWriter w;
  Await(h(req, w));
  EXPECT_EQ(got, "h2: stream reset");
}

// Echoes every chunk it reads until the stream ends.
Task<void> Echo(net::ConnPtr c) {
  Bytes b(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) co_return;
    auto w = co_await c->Write(net::ConstBytes(b.data(), *n));
    if (!w) co_return;
  }
}

// The handler in the engine's HTTP server, reached by curl over HTTP/1.1:
// a call's messages come back, anything else gets the fallback.
class GunHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_ = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    auto fallback = [](http::ServerRequest&, http::ResponseWriter& w) {
      w.WriteHeader(404);
      return Done();
    };
    server_ = std::make_unique<http::Server>(NewServerHandler("svc", Echo, fallback));
    async::Spawn(ex_, server_->Serve(listener_));
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  std::string Url(std::string_view path) const {
    return "http://" + listener_->Addr().ToString() + std::string(path);
  }

  net::Executor ex_;
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(GunHttpServer, CurlOverHttp1) {
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::TempDir dir;
  const Bytes a(300, 'a'), b = {'b', 'c'};
  const Bytes body = [&] {
    Bytes x = Frame(a), y = Frame(b);
    x.insert(x.end(), y.begin(), y.end());
    return x;
  }();
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  ssl::testcerts::WriteFile(in, std::string(body.begin(), body.end()));
  const std::string code = zarvo::testing::ShellOutput(
      "curl -sS --max-time 60 --http1.1 -o " + out +
      " -w '%{http_code} %{content_type}' -H 'Content-Type: application/grpc' --data-binary @" + in + " " +
      Url("/svc/Tun") + " 2>&1");
  EXPECT_EQ(code, "200 application/grpc");
  const std::string echoed = ssl::testcerts::ReadFile(out);
  auto got = testing::ReadAllOf({Bytes(echoed.begin(), echoed.end())}, 4096);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got.data, want);
  EXPECT_EQ(got.end, "EOF");

  const std::string other = zarvo::testing::ShellOutput(
      "curl -sS --max-time 60 -o /dev/null -w '%{http_code}' " + Url("/svc/Tun") + " 2>&1");
  EXPECT_EQ(other, "404");
}

}  // namespace
}  // namespace zarvo::gun
