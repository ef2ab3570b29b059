/*
 * Runs the gun server handler without a network, on a scripted request and a response writer that
 * records what it is given. The tests call the handler directly and then look at the recorded
 * status, headers, body and flushes. They cover which requests become streams and which go to the
 * fallback, how a stream maps onto request and response, and what a stream does once its handler
 * has returned.
 */
#include <gtest/gtest.h>

#include "engine/transport/gun/gun.h"
#include "engine/transport/gun/tests/fakes.h"
#include "tests/support/coro.h"

namespace zarvo::gun {
namespace {

using testutil::Done;

using testutil::Bytes;
using testutil::Frame;
using testutil::ScriptReader;
using zarvo::testing::Await;

// Feeds the handler a body from a ScriptReader, one chunk per read at most, followed by the given
// end error or EOF. Each test fills in the method, path and headers itself.
class FakeRequest final : public http::ServerRequest {
 public:
  explicit FakeRequest(std::vector<Bytes> body, std::optional<Error> end = std::nullopt)
      : body_(std::move(body), std::move(end)) {}
  // The background context is not cancelled, so a stream that ends here does so through its body
  // or the handler's return.
  async::Context Context() const override { return async::Context::Background(); }
  Task<Result<size_t>> ReadBody(net::Bytes b) override { return body_.Read(b); }

 private:
  ScriptReader body_;
};

// Records the response in plain fields. Status 0 means that no head has been written yet.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header headers;
  int status = 0;
  Bytes body;
  int flushes = 0;
  http::Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins, so a later call cannot hide what the handler sent first.
    if (!status) status = s;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // A body write without a head implies status 200, as in an ordinary HTTP server.
    if (!status) status = 200;
    body.insert(body.end(), b.begin(), b.end());
    co_return b.size();
  }
  Task<Result<void>> Flush() override {
    ++flushes;
    co_return Result<void>{};
  }
  // Without hijacking, the response has to pass through Write and Flush, where it is recorded.
  bool CanHijack() const override { return false; }
  Task<Result<http::Hijacked>> Hijack() override { co_return Fail(Error("not here")); }
};

// Reads one chunk into *read, then writes "ok".
Task<void> ReadThenWrite(net::ConnPtr c, Bytes* read) {
  Bytes b(64);
  auto n = co_await c->Read(b);
  CO_ASSERT_OK(n);
  // The read may be shorter than the buffer, so just the n bytes received are kept.
  read->assign(b.begin(), b.begin() + *n);
  const Bytes ok = {'o', 'k'};
  auto wr = co_await c->Write(ok);
  CO_ASSERT_OK(wr);
}

// Expects the first read to fail and stores the error's text in *got, which must outlive the task.
Task<void> ReadError(net::ConnPtr c, std::string* got) {
  Bytes b(64);
  auto n = co_await c->Read(b);
  CO_ASSERT_FALSE(n);
  *got = n.error().Text();
}

http::Handler NoFallback() {
  return [](http::ServerRequest&, http::ResponseWriter&) { return Done(); };
}

// A stream needs POST, the exact path and a gRPC content type, with a suffix such as +proto
// allowed. Each rejected case breaks one of these conditions.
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
    // The case without a content type sends no such header at all, rather than an empty one.
    if (!c.contentType.empty()) req.Headers.push_back({"Content-Type", c.contentType});
    FakeWriter w;
    Await(h(req, w));
    EXPECT_EQ(streams, c.stream ? 1 : 0) << c.name;
    EXPECT_EQ(fallbacks, c.stream ? 0 : 1) << c.name;
    // The stream callback writes nothing, so the 200 comes from the handler itself.
    EXPECT_EQ(w.status, c.stream ? 200 : 404) << c.name;
    if (c.stream) {
      EXPECT_EQ(w.headers, (http::Header{{"Content-Type", "application/grpc"}, {"TE", "trailers"}}))
          << c.name;
    }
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
        // Keeps a second reference, so the stream object outlives the handler's run.
        kept = c;
        return ReadThenWrite(c, &read);
      },
      NoFallback());
  FakeRequest req(std::vector<Bytes>{Frame({'h', 'i'})});
  req.Method = "POST";
  req.Path = "/GunService/Tun";
  // Lower case on purpose: the header name must be matched without regard to case.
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
    // Reads no longer reach the finished request either.
    Bytes b(8);
    auto rd = co_await c->Read(b);
    CO_ASSERT_FALSE(rd);
  }(kept));
  // The refused write left no trace in the recorded body.
  EXPECT_EQ(w.body, Frame({'o', 'k'}));
}

TEST(GunServer, BodyErrorsAreWrapped) {
  std::string got;
  auto h = NewServerHandler(
      "", [&](net::ConnPtr c) { return ReadError(c, &got); }, NoFallback());
  // With no chunks, the very first body read fails with this error.
  FakeRequest req(std::vector<Bytes>{}, Error("stream reset"));
  req.Method = "POST";
  req.Path = "/GunService/Tun";
  req.Headers.push_back({"Content-Type", "application/grpc"});
  FakeWriter w;
  Await(h(req, w));
  // The stream puts "h2: " in front of the body's own error text.
  EXPECT_EQ(got, "h2: stream reset");
}

}  // namespace
}  // namespace zarvo::gun
