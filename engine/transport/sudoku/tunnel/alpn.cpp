#include "engine/transport/sudoku/tunnel/alpn.h"

#include "engine/common/httputils/httputils.h"

namespace zarvo::sudokutunnel {

namespace {

// The dial of one side got a connection for the other; the request goes
// there. Never leaves RoundTrip.
const Error& ErrOtherSide() {
  static const Error e("httpmask: connection negotiated the other HTTP version");
  return e;
}

}  // namespace

std::shared_ptr<ALPNTransport> ALPNTransport::New(ALPNDialFunc dial, ALPNTransportOptions opts) {
  std::shared_ptr<ALPNTransport> t(new ALPNTransport(std::move(dial), opts));
  std::weak_ptr<ALPNTransport> weak = t;
  t->h1_ = http::NewH1Transport([weak](async::Context ctx) { return DialFor(weak, std::move(ctx), false); },
                                opts.h1);
  t->h2_ = http::NewH2Transport([weak](async::Context ctx) { return DialFor(weak, std::move(ctx), true); },
                                opts.h2);
  return t;
}

ALPNTransport::Proto ALPNTransport::Chosen() const {
  std::lock_guard lk(mu_);
  return chosen_;
}

net::ConnPtr ALPNTransport::TakeHandOver(bool h2) {
  net::ConnPtr c, stale;
  {
    std::lock_guard lk(mu_);
    HandOver& slot = h2 ? forH2_ : forH1_;
    if (!slot.conn) return nullptr;
    if (std::chrono::steady_clock::now() - slot.at < opts_.handOverExpiry) {
      c = std::move(slot.conn);
    } else {
      stale = std::move(slot.conn);
    }
    slot = {};
  }
  if (stale) stale->Close();
  return c;
}

void ALPNTransport::Hand(bool h2, net::ConnPtr c) {
  net::ConnPtr replaced;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      replaced = std::move(c);
    } else {
      HandOver& slot = h2 ? forH2_ : forH1_;
      replaced = std::exchange(slot.conn, std::move(c));
      slot.at = std::chrono::steady_clock::now();
    }
  }
  if (replaced) replaced->Close();
}

Task<Result<net::ConnPtr>> ALPNTransport::DialFor(std::weak_ptr<ALPNTransport> weak, async::Context ctx,
                                                  bool h2) {
  auto self = weak.lock();
  if (!self) co_return Fail(errs::Closed());
  if (auto c = self->TakeHandOver(h2)) co_return c;
  {
    std::lock_guard lk(self->mu_);
    // The other side was chosen while this request waited for its dial.
    if (self->chosen_ == (h2 ? Proto::kH1 : Proto::kH2)) co_return Fail(ErrOtherSide());
  }
  auto op = self->dial_(ctx);
  auto d = co_await std::move(op);
  if (!d) co_return Fail(d.error());
  const bool gotH2 = d->protocol == "h2";
  {
    std::lock_guard lk(self->mu_);
    self->chosen_ = gotH2 ? Proto::kH2 : Proto::kH1;
  }
  if (gotH2 == h2) co_return d->conn;
  self->Hand(gotH2, std::move(d->conn));
  co_return Fail(ErrOtherSide());
}

Task<Result<http::RTResponse>> ALPNTransport::RoundTrip(http::RTRequest req) {
  auto self = shared_from_this();
  std::optional<Error> last;
  // A dial that lands on the other side fails before the request is sent,
  // so the same request goes to the side the handshake picked.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool h2;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(errs::Closed());
      h2 = chosen_ != Proto::kH1;
    }
    auto op = (h2 ? h2_ : h1_)->RoundTrip(req);
    auto r = co_await std::move(op);
    if (r || !Is(r.error(), ErrOtherSide())) co_return r;
    last = r.error();
  }
  co_return Fail(*last);
}

void ALPNTransport::CloseIdleConnections() {
  net::ConnPtr a, b;
  {
    std::lock_guard lk(mu_);
    a = std::exchange(forH1_.conn, nullptr);
    b = std::exchange(forH2_.conn, nullptr);
  }
  if (a) a->Close();
  if (b) b->Close();
  h1_->CloseIdleConnections();
  h2_->CloseIdleConnections();
}

Result<void> ALPNTransport::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  CloseIdleConnections();
  httputils::CloseTransport(h1_.get());
  httputils::CloseTransport(h2_.get());
  return {};
}

}  // namespace zarvo::sudokutunnel
