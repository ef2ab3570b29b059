// The HTTP/3 round tripper: lib/h3's client transport behind the engine's
// round-tripper interface, over QUIC connections the caller's dial opens.
//
// One exchange lives on the executor its round trip ran on: the request
// body is pumped there, the response body is read there, and a cancel (the
// request's context ending, the body closed from another thread) is posted
// there, so the request stream is only ever touched from one executor.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/component/http/roundtrip.h"
#include "lib/h3/roundtrip.h"

namespace zarvo::http {

namespace {

namespace asio = boost::asio;

// The addresses of a QUIC connection as a stream, for the
// connection-obtained hook.
class H3QuicAddrs final : public net::Conn {
 public:
  H3QuicAddrs(netip::AddrPort local, netip::AddrPort remote, net::Executor ex)
      : local_(local), remote_(remote), ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::Closed()); }
  Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(errs::Closed()); }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  netip::AddrPort local_, remote_;
  net::Executor ex_;
};

// One request stream and what may end it early.
struct H3Exchange : std::enable_shared_from_this<H3Exchange> {
  std::shared_ptr<h3::ClientStream> stream;
  net::Executor ex;
  BodyReaderPtr body;  // the request body being pumped, if any
  std::atomic<bool> cancelled{false};
  async::Context::Registration reg;

  // Any thread: resets the stream both ways (once, on its executor) and
  // ends the request body's pending read.
  void Cancel() {
    if (cancelled.exchange(true)) return;
    if (body) body->Close();
    asio::post(ex, [self = shared_from_this()] { self->stream->Cancel(h3::kRequestCancelled); });
  }
};
using H3ExchangePtr = std::shared_ptr<H3Exchange>;

class H3Body final : public BodyReader {
 public:
  explicit H3Body(H3ExchangePtr x) : x_(std::move(x)) {}
  ~H3Body() override {
    // A body dropped before its end releases the stream.
    if (!done_) x_->Cancel();
  }
  Task<Result<size_t>> Read(net::Bytes b) override {
    if (x_->cancelled.load()) co_return Fail(errs::Closed());
    if (done_) co_return Fail(errs::EOF_());
    auto r = co_await x_->stream->ReadBody(b);
    if (!r) {
      if (Is(r.error(), errs::EOF_())) {
        done_ = true;
        co_return Fail(errs::EOF_());
      }
      if (x_->cancelled.load()) co_return Fail(errs::Closed());
      co_return Fail(r.error());
    }
    if (*r == 0) {
      done_ = true;
      co_return Fail(errs::EOF_());
    }
    co_return *r;
  }
  void Close() override {
    if (!done_) x_->Cancel();
  }

 private:
  H3ExchangePtr x_;
  bool done_ = false;
};

// The request body into the stream, then its end.
Task<void> H3PumpBody(H3ExchangePtr x, BodyReaderPtr body) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) {
        // A body that fails aborts the request.
        x->Cancel();
        co_return;
      }
      break;
    }
    if (x->cancelled.load()) break;
    auto w = co_await x->stream->WriteBody(net::ConstBytes(buf.data(), *n));
    if (!w) {
      body->Close();
      co_return;
    }
  }
  if (!x->cancelled.load()) (void)co_await x->stream->Finish();
}

std::string H3Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class H3Transport final : public RoundTripper, public std::enable_shared_from_this<H3Transport> {
 public:
  explicit H3Transport(QuicDialFunc dial) {
    h3::TransportConfig cfg;
    cfg.dial = [dial = std::move(dial)](async::Context ctx, std::string) { return dial(std::move(ctx)); };
    rt_ = h3::RoundTripper::New(std::move(cfg));
  }
  ~H3Transport() override { (void)rt_->Close(); }

  Task<Result<RTResponse>> RoundTrip(RTRequest req) override {
    return Call(shared_from_this(), std::move(req));
  }
  void CloseIdleConnections() override { rt_->CloseIdleConnections(); }
  Result<void> Close() override { return rt_->Close(); }

 private:
  static Task<Result<RTResponse>> Call(std::shared_ptr<H3Transport> self, RTRequest req) {
    auto ex = co_await asio::this_coro::executor;
    // A CONNECT without a target is the classic form: no scheme, no path.
    const bool classic = req.method == "CONNECT" && req.target.empty();
    h3::Request hr{req.method, classic ? "" : "https", req.host, req.target, {}};
    for (const auto& [k, v] : req.header) {
      if (k == "Host" || k == "Content-Length") continue;
      hr.headers.push_back({H3Lower(k), v});
    }
    if (req.body && req.contentLength >= 0)
      hr.headers.push_back({"content-length", std::to_string(req.contentLength)});
    h3::RoundTripOpt opt;
    auto trace = std::make_shared<h3::ClientTrace>();
    const async::Context ctx = req.ctx;
    trace->GotConn = [ctx, ex](const h3::GotConnInfo& i) {
      H3QuicAddrs a(i.conn->LocalAddr(), i.conn->RemoteAddr(), ex);
      httputils::TraceGotConn(ctx, a);
    };
    opt.trace = trace;
    auto op = self->rt_->OpenRequest(req.ctx, std::move(hr), opt);
    auto s = co_await std::move(op);
    if (!s) {
      if (req.body) req.body->Close();
      co_return Fail(s.error());
    }
    auto x = std::make_shared<H3Exchange>();
    x->stream = *s;
    x->ex = ex;
    x->body = req.body;
    // Ending the request's context ends the stream, also after the head.
    x->reg = req.ctx.OnDone([w = std::weak_ptr<H3Exchange>(x)] {
      if (auto p = w.lock()) p->Cancel();
    });
    if (req.body) {
      async::Spawn(ex, H3PumpBody(x, req.body));
    } else {
      auto fin = co_await x->stream->Finish();
      if (!fin) {
        x->Cancel();
        co_return Fail(fin.error());
      }
    }
    auto head = co_await x->stream->ReadResponse();
    if (!head) {
      x->Cancel();
      if (auto e = req.ctx.Err()) co_return Fail(*e);
      co_return Fail(head.error());
    }
    RTResponse r;
    r.StatusCode = head->status;
    r.Status = StatusLine(head->status);
    for (auto& f : head->headers) r.Headers.emplace_back(CanonicalHeaderKey(f.name), std::move(f.value));
    r.Body = std::make_shared<H3Body>(std::move(x));
    co_return r;
  }

  std::shared_ptr<h3::RoundTripper> rt_;
};

}  // namespace

RoundTripperPtr NewH3Transport(QuicDialFunc dial) { return std::make_shared<H3Transport>(std::move(dial)); }

}  // namespace zarvo::http
