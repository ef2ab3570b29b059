// The HTTP/2 round tripper on the engine's HTTP/2 client.
#include <mutex>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/component/http/h2client.h"
#include "engine/component/http/roundtrip.h"

namespace zarvo::http {

namespace {

class H2Body final : public BodyReader {
 public:
  explicit H2Body(H2ClientStreamPtr s) : s_(std::move(s)) {}
  ~H2Body() override { s_->Reset(); }
  Task<Result<size_t>> Read(net::Bytes b) override { return s_->Read(b); }
  void Close() override { s_->Reset(); }
  Header Trailer() const override {
    Header t;
    for (const auto& [k, v] : s_->Trailers()) t.emplace_back(CanonicalHeaderKey(k), v);
    return t;
  }

 private:
  H2ClientStreamPtr s_;
};

// Copies the request body into the stream; a failed body resets it.
Task<void> PumpStream(BodyReaderPtr body, H2ClientStreamPtr s, async::Context ctx) {
  std::vector<uint8_t> b(32 << 10);
  std::optional<Error> failed;
  for (;;) {
    auto n = co_await body->Read(b);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) {
        auto cw = co_await s->CloseWrite();
        if (!cw) failed = cw.error();
      } else {
        failed = n.error();
        s->Reset();
      }
      break;
    }
    auto w = co_await s->Write(net::ConstBytes(b.data(), *n));
    if (!w) {
      failed = w.error();
      break;
    }
  }
  body->Close();
  httputils::TraceWroteRequest(ctx, failed ? &*failed : nullptr);
}

struct H2RtSession {
  H2ClientConnPtr conn;
  net::ConnPtr raw;
};

class H2Transport final : public RoundTripper, public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(DialFunc dial, H2TransportOptions o) : dial_(std::move(dial)), opts_(o) {
    copts_.pingInterval =
        o.pingInterval > std::chrono::steady_clock::duration::zero()
            ? o.pingInterval
            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24 * 365));
  }

  Task<Result<RTResponse>> RoundTrip(RTRequest req) override {
    auto self = shared_from_this();
    co_return co_await Call(self, std::move(req));
  }
  void CloseIdleConnections() override {
    std::vector<H2RtSession> idle;
    {
      std::lock_guard lk(mu_);
      std::erase_if(sessions_, [&](const H2RtSession& s) {
        if (s.conn->ActiveStreams() != 0) return false;
        idle.push_back(s);
        return true;
      });
    }
    for (auto& s : idle) s.conn->Close();
  }
  Result<void> Close() override {
    std::vector<H2RtSession> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.swap(sessions_);
    }
    for (auto& s : all) s.conn->Close();
    return {};
  }

 private:
  std::optional<H2RtSession> Usable() {
    auto now = std::chrono::steady_clock::now();
    std::vector<H2RtSession> drop;
    std::optional<H2RtSession> out;
    {
      std::lock_guard lk(mu_);
      std::erase_if(sessions_, [&](const H2RtSession& s) {
        bool idle = s.conn->ActiveStreams() == 0;
        if ((!s.conn->CanTakeNewRequest() && idle) ||
            (idle && now - s.conn->IdleSince() > opts_.idleTimeout)) {
          drop.push_back(s);
          return true;
        }
        return false;
      });
      for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        if (it->conn->CanTakeNewRequest()) {
          out = *it;
          break;
        }
    }
    for (auto& s : drop) s.conn->Close();
    return out;
  }

  static Task<Result<H2RtSession>> Get(std::shared_ptr<H2Transport> self, async::Context ctx) {
    if (auto s = self->Usable()) co_return *s;
    auto hold = co_await self->dial_mu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (auto s = self->Usable()) co_return *s;
    auto op = self->dial_(ctx);
    auto c = co_await async::Bind(ctx, std::move(op));
    if (!c) co_return Fail(c.error());
    auto h2 = NewH2ClientConn(*c, self->copts_);
    if (!h2) {
      (*c)->Close();
      co_return Fail(h2.error());
    }
    H2RtSession s{*h2, *c};
    std::lock_guard lk(self->mu_);
    if (self->closed_) {
      s.conn->Close();
      co_return Fail(errs::Closed());
    }
    self->sessions_.push_back(s);
    co_return s;
  }

  static Task<Result<RTResponse>> Call(std::shared_ptr<H2Transport> self, RTRequest req) {
    H2Request hr;
    hr.method = req.method;
    // A CONNECT without a target is the classic form: no scheme, no path.
    hr.scheme = req.method == "CONNECT" && req.target.empty() ? "" : "https";
    hr.authority = req.host;
    hr.path = req.target;
    hr.header = req.header;
    if (req.body && req.contentLength >= 0)
      hr.header.emplace_back("Content-Length", std::to_string(req.contentLength));
    hr.endStream = !req.body;
    H2ClientStreamPtr stream;
    for (int attempt = 0;; ++attempt) {
      auto got = co_await Get(self, req.ctx);
      if (!got) co_return Fail(got.error());
      httputils::TraceGotConn(req.ctx, *got->raw);
      auto op = got->conn->OpenStream(req.ctx, hr);
      auto opened = co_await std::move(op);
      if (opened) {
        stream = *opened;
        break;
      }
      if (attempt > 0 || !Is(opened.error(), ErrH2Closed())) {
        httputils::TraceWroteRequest(req.ctx, &opened.error());
        co_return Fail(opened.error());
      }
    }
    auto body = std::make_shared<H2Body>(stream);
    if (req.body) {
      auto ex = co_await boost::asio::this_coro::executor;
      async::Spawn(ex, PumpStream(req.body, stream, req.ctx));
    } else {
      // HEADERS with END_STREAM: the request is out.
      httputils::TraceWroteRequest(req.ctx, nullptr);
    }
    // Ending the request's context ends the stream, also after the head.
    auto reg = std::make_shared<async::Context::Registration>(req.ctx.OnDone([stream] { stream->Reset(); }));
    auto op = stream->ReadHead();
    auto head = co_await async::Bind(req.ctx, std::move(op));
    if (!head) {
      stream->Reset();
      co_return Fail(head.error());
    }
    httputils::TraceGotFirstResponseByte(req.ctx);
    RTResponse r;
    r.StatusCode = head->status;
    r.Status = StatusLine(head->status);
    for (auto& [k, v] : head->header) r.Headers.emplace_back(CanonicalHeaderKey(k), v);
    r.Body = std::make_shared<KeepAlive>(body, reg);
    co_return r;
  }

  // A body that keeps the context registration as long as it lives.
  class KeepAlive final : public BodyReader {
   public:
    KeepAlive(BodyReaderPtr b, std::shared_ptr<async::Context::Registration> r)
        : b_(std::move(b)), r_(std::move(r)) {}
    Task<Result<size_t>> Read(net::Bytes buf) override { return b_->Read(buf); }
    void Close() override { b_->Close(); }
    Header Trailer() const override { return b_->Trailer(); }

   private:
    BodyReaderPtr b_;
    std::shared_ptr<async::Context::Registration> r_;
  };

  DialFunc dial_;
  H2TransportOptions opts_;
  H2ClientOptions copts_;
  async::Mutex dial_mu_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<H2RtSession> sessions_;
};

}  // namespace

RoundTripperPtr NewH2Transport(DialFunc dial, H2TransportOptions opts) {
  return std::make_shared<H2Transport>(std::move(dial), opts);
}

}  // namespace zarvo::http
