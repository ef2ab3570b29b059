// The round-tripper against our own server on loopback: one connection per
// authority with the trace hook telling new from reused, cached-only round
// trips, idle closing, Close, request bodies streamed up and responses read
// as a stream.
#include "lib/h3/roundtrip.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "lib/h3/tests/h3_support.h"
#include "tests/support/coro.h"

namespace zarvo::h3 {
namespace {

namespace asio = boost::asio;

// /up: the request body's length; anything else: "ok".
net::Task<void> RtHandler(std::shared_ptr<ServerRequest> r) {
  auto rd = r->ReadAll();
  auto body = co_await std::move(rd);
  if (!body) co_return;
  auto wr = r->WriteResponse(Response{200, {}});
  (void)co_await std::move(wr);
  const std::string text = r->Req().path == "/up" ? std::to_string(body->size()) : "ok";
  auto wb = r->WriteBody(net::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  (void)co_await std::move(wb);
}

// A dial hook over a fresh loopback socket to target, whatever authority.
QuicDialer LoopbackDialer(net::Executor ex, netip::AddrPort target) {
  return [ex, target](async::Context, std::string) { return testutil::DialQuic(ex, target); };
}

struct Traced {
  std::shared_ptr<std::vector<bool>> reused = std::make_shared<std::vector<bool>>();
  RoundTripOpt Opt(bool onlyCached = false) const {
    auto t = std::make_shared<ClientTrace>();
    t->GotConn = [r = reused](const GotConnInfo& i) { r->push_back(i.reused); };
    RoundTripOpt o;
    o.onlyCachedConn = onlyCached;
    o.trace = t;
    return o;
  }
};

net::Task<std::string> BodyText(std::shared_ptr<ClientStream> s) {
  auto ra = s->ReadAll();
  auto b = co_await std::move(ra);
  co_return b ? std::string(b->begin(), b->end()) : "error: " + b.error().Text();
}

Request RtGet(std::string authority, std::string path) {
  return Request{"GET", "https", std::move(authority), std::move(path), {}};
}

net::Task<void> CachingAndTrace() {
  auto ex = co_await asio::this_coro::executor;
  auto srv = testutil::StartServer(ex, RtHandler);
  CO_ASSERT_TRUE(srv.has_value());
  auto rt = RoundTripper::New(TransportConfig{LoopbackDialer(ex, srv->ep->Addr()), {}});
  auto ctx = async::Context::Background();
  Traced tr;

  // Cached-only before any connection: refused without dialling.
  auto c0 = rt->RoundTrip(ctx, RtGet("a.test:443", "/"), {}, tr.Opt(true));
  auto r0 = co_await std::move(c0);
  CO_ASSERT_FALSE(r0.has_value());
  EXPECT_TRUE(Is(r0.error(), ErrNoCachedConn()));
  EXPECT_EQ(rt->Dials(), 0u);

  // New, then reused (cached-only now works); another authority dials.
  for (auto [auth, cachedOnly] :
       {std::pair{"a.test:443", false}, {"a.test:443", true}, {"b.test:443", false}}) {
    auto c = rt->RoundTrip(ctx, RtGet(auth, "/"), {}, tr.Opt(cachedOnly));
    auto r = co_await std::move(c);
    CO_ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->resp.status, 200);
    auto bt = BodyText(r->stream);
    EXPECT_EQ(co_await std::move(bt), "ok");
  }
  EXPECT_EQ(*tr.reused, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(rt->Dials(), 2u);

  // A request still being read keeps its connection through idle closing.
  auto busyOp = rt->RoundTrip(ctx, RtGet("a.test:443", "/"), {}, tr.Opt(true));
  auto busy = co_await std::move(busyOp);
  CO_ASSERT_TRUE(busy.has_value());
  rt->CloseIdleConnections();
  auto bt = BodyText(busy->stream);
  EXPECT_EQ(co_await std::move(bt), "ok");
  busy->stream.reset();
  auto stillOp = rt->RoundTrip(ctx, RtGet("a.test:443", "/"), {}, tr.Opt(true));
  auto still = co_await std::move(stillOp);
  EXPECT_TRUE(still.has_value());
  still->stream.reset();
  auto goneOp = rt->RoundTrip(ctx, RtGet("b.test:443", "/"), {}, tr.Opt(true));
  auto gone = co_await std::move(goneOp);
  CO_ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), ErrNoCachedConn()));

  // Idle now: closed, so the next request dials again.
  rt->CloseIdleConnections();
  auto againOp = rt->RoundTrip(ctx, RtGet("a.test:443", "/"), {}, tr.Opt());
  auto again = co_await std::move(againOp);
  CO_ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(tr.reused->back());
  EXPECT_EQ(rt->Dials(), 3u);

  EXPECT_TRUE(rt->Close().has_value());
  auto closedOp = rt->RoundTrip(ctx, RtGet("a.test:443", "/"), {}, tr.Opt());
  auto closed = co_await std::move(closedOp);
  CO_ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), errs::Closed()));
}

TEST(RoundTripper, CachingTraceIdleAndClose) { zarvo::testing::Await(CachingAndTrace()); }

// The request body goes up in pieces after the headers.
net::Task<void> StreamedUpload() {
  auto ex = co_await asio::this_coro::executor;
  auto srv = testutil::StartServer(ex, RtHandler);
  CO_ASSERT_TRUE(srv.has_value());
  auto rt = RoundTripper::New(TransportConfig{LoopbackDialer(ex, srv->ep->Addr()), {}});
  auto o =
      rt->OpenRequest(async::Context::Background(), Request{"POST", "https", "a.test:443", "/up", {}}, {});
  auto s = co_await std::move(o);
  CO_ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto piece = testutil::Generated(100000);
  for (int i = 0; i < 5; ++i) {
    auto w = (*s)->WriteBody(piece);
    CO_ASSERT_TRUE((co_await std::move(w)).has_value());
  }
  auto f = (*s)->Finish();
  CO_ASSERT_TRUE((co_await std::move(f)).has_value());
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  CO_ASSERT_TRUE(resp.has_value());
  auto bt = BodyText(*s);
  EXPECT_EQ(co_await std::move(bt), "500000");
}

TEST(RoundTripper, StreamsTheRequestBody) { zarvo::testing::Await(StreamedUpload()); }

}  // namespace
}  // namespace zarvo::h3
