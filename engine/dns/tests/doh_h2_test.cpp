// The HTTP/2 client connection against an in-test nghttp2 server over TLS,
// for what dnsdist does not do on demand: oversized bodies, stream resets,
// requests that are never answered, GOAWAY.
#include "engine/dns/doh_http.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <map>

#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"

namespace zarvo::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Serves one connection: answers by :path.
//   /ok      200, "fine"
//   /huge    200, 70000 bytes
//   /rst     RST_STREAM INTERNAL_ERROR
//   /silent  nothing
//   /goaway  GOAWAY, then the stream is left open
//   /refuse  on the first connection GOAWAY before this stream (refused);
//            later ones answer as /ok
struct H2Server {
  // The connection being served, shared so that TearDown can close it and end a Read that Serve is
  // waiting on.
  net::ConnPtr conn;
  nghttp2_session* s = nullptr;
  // Keyed by stream id, like the two maps below; OnHeader stores the path before Respond looks it
  // up.
  std::map<int32_t, std::string> paths;
  std::map<int32_t, std::string> bodies;
  std::map<int32_t, size_t> sent;
  // Atomic because the test thread compares it while Serve counts on the runtime's thread.
  std::atomic<int> accepted{0};

  ~H2Server() {
    if (s) nghttp2_session_del(s);
  }

  // nghttp2 calls this again for each piece of a body and takes at most len bytes, so the place
  // reached is kept in sent. At 16384 bytes a call, the 70000 bytes of /huge need five calls.
  static ssize_t Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                      void* user) {
    auto* self = static_cast<H2Server*>(user);
    const std::string& b = self->bodies[id];
    size_t& off = self->sent[id];
    size_t n = std::min(len, b.size() - off);
    std::memcpy(buf, b.data() + off, n);
    off += n;
    // Makes nghttp2 end the stream after this piece; without it the client would wait for more
    // body.
    if (off == b.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Only queues frames; they leave when Serve next drains nghttp2_session_mem_send.
  void Respond(int32_t id) {
    const std::string& path = paths[id];
    if (path == "/silent") return;
    if (path == "/rst") {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (path == "/refuse" && accepted == 1) {
      // Client streams have odd ids, so id - 2 is the request before this one. With /ok on stream
      // 1 and /refuse on stream 3 the GOAWAY names 1, which tells the client that stream 3 was not
      // processed and may be sent again.
      nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
      return;
    }
    if (path == "/goaway") {
      // Names this very stream as the last one accepted, so unlike /refuse the client cannot take
      // it as unprocessed.
      nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
      return;
    }
    // Kept in the map because Read fetches it later, when the frames are produced.
    bodies[id] = path == "/huge" ? std::string(70000, 'x') : "fine";
    static const std::string kStatus = ":status", k200 = "200";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(k200.data())), kStatus.size(), k200.size(),
                  NGHTTP2_NV_FLAG_NONE};
    nghttp2_data_provider dp{};
    dp.read_callback = &Read;
    nghttp2_submit_response(s, id, &nv, 1, &dp);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* user) {
    // nghttp2 reports the fields one by one, before OnFrame sees the finished frame, so the path
    // is in place when Respond runs.
    if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":path")
      static_cast<H2Server*>(user)->paths[f->hd.stream_id] = std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    // END_STREAM on the HEADERS frame means a request without a body, the only kind answered here.
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      static_cast<H2Server*>(user)->Respond(f->hd.stream_id);
    return 0;
  }

  // Serves one connection at a time: the next is accepted only after the current one's loop has
  // ended. The coroutine holds its own share of the server, which keeps the raw pointer given to
  // nghttp2 valid.
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l, ssl::ConfigPtr tls, std::shared_ptr<H2Server> self) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++self->accepted;
      auto t = ssl::Server(*c, tls);
      if (!t) co_return;
      self->conn = *t;
      if (self->s) nghttp2_session_del(self->s);
      // Stream ids start again at 1 on a new connection. A leftover sent[1] of 4 would make Read
      // take a new "fine" on stream 1 as finished and send an empty body.
      self->paths.clear();
      self->bodies.clear();
      self->sent.clear();
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
      nghttp2_session_server_new(&self->s, cbs, self.get());
      nghttp2_session_callbacks_del(cbs);
      // HTTP/2 wants SETTINGS as the server's first frame, so it is queued here and the loop below
      // sends before it reads.
      nghttp2_submit_settings(self->s, NGHTTP2_FLAG_NONE, nullptr, 0);
      std::vector<uint8_t> buf(16384);
      for (;;) {
        std::vector<uint8_t> out;
        // nghttp2 keeps these bytes valid only until the next mem_send call, hence the copy into
        // out.
        const uint8_t* d;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(self->s, &d)) > 0) out.insert(out.end(), d, d + n);
        if (!out.empty() && !co_await self->conn->Write(out)) break;
        auto r = co_await self->conn->Read(buf);
        if (!r) break;
        if (nghttp2_session_mem_recv(self->s, buf.data(), *r) < 0) break;
      }
      self->conn->Close();
    }
  }
};

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(ca_.ok());
    auto leaf = ca_.Issue("h2", "IP:127.0.0.1");
    auto cfg = std::make_shared<ssl::Config>();
    cfg->Certificates.push_back(*ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem));
    // h2 alone, so ALPN cannot settle on the http/1.1 that Transport also offers.
    cfg->NextProtos = {"h2"};
    listener_ = std::move(*net::TcpListener::Listen(rt_.ExecutorAt(0), {netip::Addr::V4Loopback(), 0}));
    asio::co_spawn(rt_.ExecutorAt(0), H2Server::Serve(listener_, cfg, server_), asio::detached);
  }
  void TearDown() override {
    for (auto& t : transports_) t->CloseAll();
    transports_.clear();
    // The server lives on the runtime's thread; it is closed there, and the
    // closes run before the runtime goes.
    RunOnTest([](std::shared_ptr<net::TcpListener> l, std::shared_ptr<H2Server> srv) -> Task<int> {
      if (l) l->Close();
      if (srv->conn) srv->conn->Close();
      co_return 0;
    }(listener_, server_));
    RunOnTest([]() -> Task<int> { co_return 0; }());
  }

  // Each transport is also kept in transports_, so that TearDown can close its connections before
  // the server goes.
  HttpTransportPtr Transport() {
    HttpTransportOptions o;
    o.dial = [](Context, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
      const netip::AddrPort to = *netip::ParseAddrPort(address);
      auto c = co_await net::DialTcp(to);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    o.tls = std::make_shared<ssl::Config>();
    o.tls->RootCAs = std::make_shared<ssl::CertPool>();
    o.tls->RootCAs->AppendCertsFromPEM(ca_.ca().cert_pem);
    o.tls->ServerName = "127.0.0.1";
    o.tls->NextProtos = {"http/1.1", "h2"};
    transports_.push_back(NewHttpTransport(o));
    return transports_.back();
  }

  // Blocks the test thread until the request ends. The limit becomes the context's deadline, so an
  // unanswered request fails with ContextDeadline instead of hanging the test.
  Result<HttpResponse> Get(HttpTransportPtr t, std::string path, std::chrono::milliseconds limit = 10s) {
    return RunOnTest([](HttpTransportPtr t, std::string addr, std::string path,
                        std::chrono::milliseconds limit) -> Task<Result<HttpResponse>> {
      auto [ctx, cancel] = async::WithTimeout(Context::Background(), limit);
      HttpHeader none;
      auto r = co_await t->Get(ctx, addr, path, none);
      cancel();
      co_return r;
    }(t, listener_->Addr().ToString(), std::move(path), limit));
  }
  template <class T>
  T RunOnTest(Task<T> t) {
    return testing::RunOn(rt_.ExecutorAt(0), std::move(t));
  }

  ssl::testcerts::TestCA ca_;
  // Members are destroyed in reverse order, so the runtime outlives the fixture's hold on the
  // listener, server and transports.
  async::Runtime rt_{1};
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<H2Server> server_ = std::make_shared<H2Server>();
  std::vector<HttpTransportPtr> transports_;
};

// The five requests share one connection, and client streams count 1, 3, 5, 7, 9. That is why the
// /rst error names stream ID 5; a request added before it would change the text.
TEST_F(H2Test, BodiesResetsAndCancelledStreams) {
  auto t = Transport();
  auto ok = Get(t, "/ok");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->proto, "HTTP/2.0");
  EXPECT_EQ(std::string(ok->body.begin(), ok->body.end()), "fine");

  // A body beyond 64 KiB is cut off and reported; the stream is reset.
  auto huge = Get(t, "/huge");
  ASSERT_TRUE(huge) << huge.error().Text();
  // The result itself is a success because the response had begun; only its body failed.
  ASSERT_TRUE(huge->bodyError);
  EXPECT_TRUE(Is(*huge->bodyError, ErrBodyTooLarge()));
  EXPECT_LE(huge->body.size(), 64u * 1024);

  auto rst = Get(t, "/rst");
  ASSERT_FALSE(rst);
  EXPECT_EQ(rst.error().Text(), "stream error: stream ID 5; INTERNAL_ERROR");

  // A request whose caller gives up resets only its own stream.
  auto silent = Get(t, "/silent", 200ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), errs::ContextDeadline())) << silent.error().Text();

  ASSERT_TRUE(Get(t, "/ok"));
  EXPECT_EQ(t->Dials(), 1u);
  EXPECT_EQ(server_->accepted, 1);
}

// The 300ms limit bounds the wait on the open stream; the test asks only that the request fails,
// not with which error.
TEST_F(H2Test, GoawayMovesLaterRequestsToANewConnection) {
  auto t = Transport();
  ASSERT_TRUE(Get(t, "/ok"));
  // The server goes away; its last stream is left open and fails when the
  // session ends.
  auto g = Get(t, "/goaway", 300ms);
  EXPECT_FALSE(g);
  ASSERT_TRUE(Get(t, "/ok"));
  EXPECT_EQ(t->Dials(), 2u);
}

// The caller sees one plain success. On the second connection accepted is 2, so Respond skips the
// GOAWAY and answers the same path with "fine".
TEST_F(H2Test, ARefusedRequestIsSentAgainOnANewConnection) {
  auto t = Transport();
  ASSERT_TRUE(Get(t, "/ok"));
  auto r = Get(t, "/refuse");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "fine");
  EXPECT_EQ(t->Dials(), 2u);
  EXPECT_EQ(server_->accepted, 2);
}

}  // namespace
}  // namespace zarvo::dns
