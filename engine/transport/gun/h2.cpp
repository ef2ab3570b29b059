// The gun transport on the engine's HTTP/2 client.
#include "engine/transport/gun/h2.h"

#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/http/h2client.h"
#include "engine/component/tls/tls.h"

namespace zarvo::gun {

namespace {

// The response body of one call.
class StreamReader final : public BodyReader {
 public:
  explicit StreamReader(http::H2ClientStreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return s_->Read(b); }
  void Close() override { s_->Reset(); }

 private:
  http::H2ClientStreamPtr s_;
};

// Copies the request body into the stream until it ends (then ends the
// stream's request side) or fails (then resets the stream).
Task<void> Pump(net::ConnPtr body, http::H2ClientStreamPtr s) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto n = co_await body->Read(b);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) {
        auto cw = co_await s->CloseWrite();
        (void)cw;
      } else {
        s->Reset();
      }
      co_return;
    }
    auto w = co_await s->Write(net::ConstBytes(b.data(), *n));
    if (!w) {
      // The stream is gone: the writer's next message fails on the closed
      // pipe and reports why the call ended.
      body->Close();
      co_return;
    }
  }
}

struct Session {
  http::H2ClientConnPtr conn;
  netip::AddrPort local, remote;
};

class H2RoundTripper final : public RoundTripper, public std::enable_shared_from_this<H2RoundTripper> {
 public:
  H2RoundTripper(DialFn dial, int pingInterval) : dial_(std::move(dial)) {
    // No pings without an interval: a health check that never comes due.
    opts_.pingInterval =
        pingInterval > 0
            ? std::chrono::seconds(pingInterval)
            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24 * 365));
  }

  Task<Result<InitResult>> RoundTrip(CallRequest req) override {
    auto self = shared_from_this();
    co_return co_await Call(self, std::move(req));
  }

  void Close() override {
    std::vector<Session> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.swap(sessions_);
    }
    for (auto& s : all) s.conn->Close();
  }

 private:
  // The connection new streams go to, dialled when there is none that can
  // take one. One dial at a time: streams that wait share its result.
  static Task<Result<Session>> Get(std::shared_ptr<H2RoundTripper> self, async::Context ctx) {
    if (auto s = self->Usable()) co_return *s;
    auto hold = co_await self->dial_mu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (auto s = self->Usable()) co_return *s;
    auto dial = self->dial_;
    auto c = co_await dial(ctx);
    if (!c) co_return Fail(c.error());
    Session s{nullptr, (*c)->LocalAddr(), (*c)->RemoteAddr()};
    auto h2 = http::NewH2ClientConn(*c, self->opts_);
    if (!h2) {
      (*c)->Close();
      co_return Fail(h2.error());
    }
    s.conn = *h2;
    std::lock_guard lk(self->mu_);
    if (self->closed_) {
      s.conn->Close();
      co_return Fail(http::ErrH2Closed());
    }
    self->sessions_.push_back(s);
    co_return s;
  }

  std::optional<Session> Usable() {
    std::lock_guard lk(mu_);
    std::erase_if(sessions_, [](const Session& s) {
      return !s.conn->CanTakeNewRequest() && s.conn->ActiveStreams() == 0;
    });
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
      if (it->conn->CanTakeNewRequest()) return *it;
    return std::nullopt;
  }

  static Task<Result<InitResult>> Call(std::shared_ptr<H2RoundTripper> self, CallRequest req);

  DialFn dial_;
  http::H2ClientOptions opts_;
  async::Mutex dial_mu_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Session> sessions_;
};

Task<Result<InitResult>> H2RoundTripper::Call(std::shared_ptr<H2RoundTripper> self, CallRequest req) {
  http::H2Request hr;
  hr.method = req.method;
  hr.scheme = req.scheme;
  hr.authority = req.authority;
  hr.path = req.path;
  hr.header = req.header;
  // A connection that turned away new streams between the choice and the
  // open (GOAWAY) did not see the request: one more try on a fresh one.
  http::H2ClientStreamPtr stream;
  Session s;
  for (int attempt = 0;; ++attempt) {
    auto got = co_await Get(self, req.ctx);
    if (!got) co_return Fail(got.error());
    s = *got;
    auto op = s.conn->OpenStream(req.ctx, hr);
    auto opened = co_await std::move(op);
    if (opened) {
      stream = *opened;
      break;
    }
    if (attempt > 0 || !Is(opened.error(), http::ErrH2Closed())) co_return Fail(opened.error());
  }
  async::Spawn(req.body->GetExecutor(), Pump(req.body, stream));
  auto op = stream->ReadHead();
  auto head = co_await async::Bind(req.ctx, std::move(op));
  if (!head) {
    stream->Reset();
    co_return Fail(head.error());
  }
  co_return InitResult{std::make_shared<StreamReader>(stream), s.local, s.remote};
}

}  // namespace

RoundTripperPtr NewH2RoundTripper(DialFn dial, int pingIntervalSeconds) {
  return std::make_shared<H2RoundTripper>(std::move(dial), pingIntervalSeconds);
}

TransportPtr NewTransport(DialFn dial, std::optional<vmess::TLSConfig> tls, Config cfg,
                          vmess::CamouflageEngines engines) {
  std::shared_ptr<const vmess::TLSConfig> shared;
  if (tls) shared = std::make_shared<const vmess::TLSConfig>(std::move(*tls));
  DialFn tlsDial = [dial = std::move(dial), shared, engines = std::move(engines)](async::Context ctx) {
    return DialTLS(std::move(ctx), dial, shared, engines);
  };
  auto rt = NewH2RoundTripper(std::move(tlsDial), cfg.PingInterval);
  return std::make_shared<Transport>(std::move(rt), std::move(cfg));
}

}  // namespace zarvo::gun
