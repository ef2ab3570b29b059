#include "engine/dns/doh_http.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <deque>
#include <mutex>

#include "engine/common/async/hop.h"
#include "engine/common/async/timeout.h"
#include "engine/common/netip/destination.h"
#include "engine/common/text/format.h"
#include "engine/component/http/h2client.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::dns {

const Error& ErrBodyTooLarge() {
  static const Error e("response body larger than the limit");
  return e;
}

bool AddBodyChunk(HttpResponse& r, const Result<size_t>& n, net::ConstBytes buf, size_t maxBody) {
  if (!n) {
    if (!Is(n.error(), errs::EOF_())) r.bodyError = n.error();
    return false;
  }
  if (r.body.size() + *n > maxBody) {
    r.bodyError = ErrBodyTooLarge();
    return false;
  }
  r.body.insert(r.body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  return true;
}

using H2ClientConnPtr = zarvo::http::H2ClientConnPtr;
using zarvo::http::ErrH2Closed;

namespace {

namespace asio = boost::asio;

// One GET on an HTTP/2 connection, the body read whole up to maxBody (past
// it the stream is reset and the body reported as too large). A caller that
// gives up resets the stream; the connection stays.
Task<Result<HttpResponse>> H2Get(H2ClientConnPtr c, Context ctx, std::string scheme, std::string authority,
                                 std::string path, HttpHeader header, size_t maxBody) {
  zarvo::http::H2Request req;
  req.method = "GET";
  req.scheme = std::move(scheme);
  req.authority = std::move(authority);
  req.path = std::move(path);
  req.header = std::move(header);
  req.endStream = true;
  auto st = co_await c->OpenStream(ctx, std::move(req));
  if (!st) co_return Fail(st.error());
  zarvo::http::H2ClientStreamPtr s = *st;
  auto whole = [](zarvo::http::H2ClientStreamPtr s, size_t maxBody) -> Task<Result<HttpResponse>> {
    auto head = co_await s->ReadHead();
    if (!head) co_return Fail(head.error());
    HttpResponse r;
    r.status = head->status;
    r.proto = "HTTP/2.0";
    r.header = std::move(head->header);
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!AddBodyChunk(r, n, buf, maxBody)) break;
    }
    co_return r;
  }(s, maxBody);
  auto r = co_await async::Bind(ctx, std::move(whole));
  s->Reset();
  co_return r;
}

// std::expected where the library offers it, the project's stand-in where
// it does not (clang builds, as errors.h does for Result).
#if defined(__cpp_lib_expected)
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpect = std::unexpected<E>;
#else
template <class T, class E>
using Expected = zarvo::expected<T, E>;
template <class E>
using Unexpect = zarvo::unexpected<E>;
#endif
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct IdleConn {
  net::ConnPtr conn;
  Clock::time_point since;
};

// The request failed before any byte of a response came: on a reused
// HTTP/1.1 connection (the server may have closed it meanwhile) a fresh one
// is tried.
struct H1Failure {
  Error err;
  bool nothingRead = false;
};

class Transport final : public HttpTransport, public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(HttpTransportOptions opts) : opts_(std::move(opts)) {}
  // Requests in progress hold the transport: what they open after a
  // CloseAll is closed when the last of them is done.
  ~Transport() override { CloseAll(); }

  Task<Result<HttpResponse>> Get(Context ctx, std::string address, std::string target,
                                 HttpHeader header) override {
    auto self = shared_from_this();
    co_return co_await DoGet(self, ctx, std::move(address), std::move(target), std::move(header));
  }

  void CloseIdleConnections() override {
    std::vector<net::ConnPtr> idle;
    std::vector<H2ClientConnPtr> h2;
    {
      std::lock_guard lk(mu_);
      for (auto& c : idle_) idle.push_back(std::move(c.conn));
      idle_.clear();
      std::erase_if(h2_, [&](const H2ClientConnPtr& c) {
        if (c->ActiveStreams() != 0) return false;
        h2.push_back(c);
        return true;
      });
    }
    for (auto& c : idle) c->Close();
    for (auto& c : h2) c->Close();
  }

  void CloseAll() override {
    std::vector<net::ConnPtr> idle;
    std::vector<H2ClientConnPtr> h2;
    {
      std::lock_guard lk(mu_);
      for (auto& c : idle_) idle.push_back(std::move(c.conn));
      idle_.clear();
      h2.swap(h2_);
    }
    for (auto& c : idle) c->Close();
    for (auto& c : h2) c->Close();
  }

  size_t Dials() const override { return dials_.load(); }

 private:
  // A usable HTTP/2 connection, the newest first. Dead and long idle ones
  // are closed; one the server is winding down (GOAWAY) is kept, not picked,
  // until its last request is done.
  H2ClientConnPtr PickH2() {
    std::vector<H2ClientConnPtr> drop;
    H2ClientConnPtr pick;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      std::erase_if(h2_, [&](const H2ClientConnPtr& c) {
        const bool idle = c->ActiveStreams() == 0;
        bool stale = idle && (!c->CanTakeNewRequest() || now - c->IdleSince() > opts_.idleTimeout);
        if (stale) drop.push_back(c);
        return stale;
      });
      for (auto it = h2_.rbegin(); it != h2_.rend() && !pick; ++it)
        if ((*it)->CanTakeNewRequest()) pick = *it;
    }
    for (auto& c : drop) c->Close();
    return pick;
  }

  // The most recently parked HTTP/1.1 connection that is not too old.
  net::ConnPtr PickIdle() {
    std::vector<net::ConnPtr> drop;
    net::ConnPtr pick;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      while (!idle_.empty()) {
        IdleConn c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c.since > opts_.idleTimeout) {
          drop.push_back(std::move(c.conn));
          continue;
        }
        pick = std::move(c.conn);
        break;
      }
    }
    for (auto& c : drop) c->Close();
    return pick;
  }

  void Park(net::ConnPtr c) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < opts_.maxIdle) {
        idle_.push_back({std::move(c), Clock::now()});
        return;
      }
    }
    c->Close();
  }

  // A new connection: a stream from the dialer, TLS over it when set.
  // Either an HTTP/2 session (ALPN "h2") or an HTTP/1.1 stream.
  struct Dialled {
    net::ConnPtr h1;
    H2ClientConnPtr h2;
  };
  static Task<Result<void>> Handshake(ssl::TlsConnPtr t, Context ctx) {
    co_return co_await t->HandshakeContext(ctx);
  }

  static Task<Result<Dialled>> Dial(std::shared_ptr<Transport> self, Context ctx, std::string address) {
    self->dials_.fetch_add(1);
    auto [dctx, cancelDial] = async::WithTimeout(ctx, self->opts_.dialTimeout);
    auto dial = self->opts_.dial(dctx, "tcp", address);
    auto c = co_await std::move(dial);
    cancelDial();
    if (!c) co_return Fail(c.error());
    if (!self->opts_.tls) co_return Dialled{*c, nullptr};
    auto t = ssl::Client(*c, self->opts_.tls);
    if (!t) {
      (*c)->Close();
      co_return Fail(t.error());
    }
    auto [hctx, cancelHs] = async::WithTimeout(ctx, self->opts_.tlsHandshakeTimeout);
    ssl::TlsConnPtr tc = *t;
    auto hsOp = zarvo::async::On(tc->GetExecutor(), Handshake(tc, hctx));
    auto hs = co_await std::move(hsOp);
    cancelHs();
    if (!hs) {
      (*t)->Close();
      co_return Fail(hs.error());
    }
    if ((*t)->State().NegotiatedProtocol != "h2") co_return Dialled{*t, nullptr};
    zarvo::http::H2ClientOptions h2o;
    h2o.pingInterval = self->opts_.pingInterval;
    h2o.pingTimeout = self->opts_.pingTimeout;
    auto h2 = zarvo::http::NewH2ClientConn(*t, h2o);
    if (!h2) co_return Fail(h2.error());
    {
      std::lock_guard lk(self->mu_);
      self->h2_.push_back(*h2);
    }
    co_return Dialled{nullptr, *h2};
  }

  static Task<Result<HttpResponse>> DoGet(std::shared_ptr<Transport> self, Context ctx, std::string address,
                                          std::string target, HttpHeader header) {
    const std::string scheme = self->opts_.tls ? "https" : "http";
    if (auto h2 = self->PickH2()) {
      auto r = co_await H2Get(h2, ctx, scheme, address, target, header, self->opts_.maxBody);
      // A session that ended just before the request was sent, or that the
      // server refused it on (GOAWAY): it was never processed, so another
      // connection takes it.
      if (r || !Is(r.error(), ErrH2Closed())) co_return r;
      if (auto other = self->PickH2())
        co_return co_await H2Get(other, ctx, scheme, address, std::move(target), std::move(header),
                                 self->opts_.maxBody);
    }
    if (auto idle = self->PickIdle()) {
      auto r = co_await Http1On(self, ctx, idle, address, target, header);
      if (r || !r.error().nothingRead || ctx.Done()) {
        if (r) co_return std::move(*r);
        co_return Fail(r.error().err);
      }
    }
    auto d = co_await Dial(self, ctx, address);
    if (!d) co_return Fail(d.error());
    if (d->h2)
      co_return co_await H2Get(d->h2, ctx, scheme, address, std::move(target), std::move(header),
                               self->opts_.maxBody);
    auto r = co_await Http1On(self, ctx, d->h1, address, target, header);
    if (!r) co_return Fail(r.error().err);
    co_return std::move(*r);
  }

  // A connection is used on its own executor; a pooled one may have been
  // made by a request of another thread.
  static Task<Expected<HttpResponse, H1Failure>> Http1On(std::shared_ptr<Transport> self, Context ctx,
                                                         net::ConnPtr conn, std::string address,
                                                         std::string target, HttpHeader header) {
    auto ex = conn->GetExecutor();
    auto op = zarvo::async::On(
        ex, Http1(self, ctx, conn, std::move(address), std::move(target), std::move(header)));
    co_return co_await std::move(op);
  }

  static Task<Expected<HttpResponse, H1Failure>> Http1(std::shared_ptr<Transport> self, Context ctx,
                                                       net::ConnPtr conn, std::string address,
                                                       std::string target, HttpHeader header) {
    auto fail = [&conn](Error e, bool nothingRead) {
      conn->Close();
      return Unexpect<H1Failure>(H1Failure{std::move(e), nothingRead});
    };
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n";
    for (const auto& [n, v] : header) req += n + ": " + v + "\r\n";
    req += "\r\n";
    // The connection is closed when ctx ends, which ends a read or write in
    // progress.
    auto reg = ctx.OnDone(conn->GetExecutor(), [conn] { conn->Close(); });
    auto ctxErr = [&ctx](const Error& e) { return ctx.Done() ? ctx.Err().value_or(e) : e; };
    const std::span<const uint8_t> reqBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
    auto w = co_await conn->Write(reqBytes);
    if (!w) co_return fail(ctxErr(w.error()), true);

    std::optional<http::response_parser<http::vector_body<uint8_t>>> parser;
    auto freshParser = [&parser, &self] {
      parser.emplace();
      parser->eager(true);
      parser->header_limit(64 * 1024);
      parser->body_limit(self->opts_.maxBody);
    };
    freshParser();
    std::vector<uint8_t> buf(16 * 1024);
    std::vector<uint8_t> pending;
    bool anyRead = false;
    HttpResponse resp;
    auto bodyFailure = [&](Error e) -> Expected<HttpResponse, H1Failure> {
      conn->Close();
      resp.status = parser->get().result_int();
      resp.proto = "HTTP/1.1";
      resp.bodyError = std::move(e);
      return resp;
    };
    for (;;) {
      boost::system::error_code ec;
      if (!pending.empty()) {
        size_t used = parser->put(boost::asio::buffer(pending), ec);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        if (ec == http::error::need_more) ec = {};
        if (ec) {
          if (ec == http::error::body_limit) co_return bodyFailure(ErrBodyTooLarge());
          Error e = text::Errorf("malformed HTTP response: %s", ec.message());
          if (parser->is_header_done()) co_return bodyFailure(e);
          co_return fail(e, false);
        }
        if (parser->is_done()) {
          const int status = parser->get().result_int();
          if (status >= 100 && status < 200 && status != 101) {
            // An interim answer: the real one follows on the same stream.
            freshParser();
            continue;
          }
          break;
        }
        if (used != 0 && !pending.empty()) continue;
      }
      auto n = co_await conn->Read(buf);
      if (!n) {
        if (Is(n.error(), errs::EOF_()) && anyRead) {
          parser->put_eof(ec);
          if (!ec && parser->is_done()) break;
        }
        Error e = ctxErr(Is(n.error(), errs::EOF_()) && anyRead ? errs::UnexpectedEOF() : n.error());
        if (parser->is_header_done()) co_return bodyFailure(e);
        co_return fail(e, !anyRead);
      }
      anyRead = true;
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    reg.Release();
    auto msg = parser->release();
    resp.status = msg.result_int();
    resp.proto = "HTTP/1.1";
    for (const auto& f : msg) resp.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    resp.body = std::move(msg.body());
    if (msg.keep_alive() && pending.empty() && !ctx.Done())
      self->Park(conn);
    else
      conn->Close();
    co_return resp;
  }

  HttpTransportOptions opts_;
  std::mutex mu_;
  std::vector<IdleConn> idle_;  // newest last
  std::vector<H2ClientConnPtr> h2_;
  std::atomic<size_t> dials_{0};
};

}  // namespace

HttpTransportPtr NewHttpTransport(HttpTransportOptions opts) {
  return std::make_shared<Transport>(std::move(opts));
}

}  // namespace zarvo::dns
