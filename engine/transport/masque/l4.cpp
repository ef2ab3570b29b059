// The layer-4 mode: one classic HTTP/3 CONNECT per TCP flow, the flows
// sharing one HTTP/3 connection that is dialled again after it fails.
#include <atomic>

#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/transport/masque/masque.h"
#include "lib/h3/conn.h"
#include "lib/quic/io/io.h"

namespace zarvo::masque {

namespace {

// A flow: the request stream's body both ways. Deadlines close nothing
// here: the outbound's connection wrapper emulates them.
class l4StreamConn final : public net::Conn {
 public:
  l4StreamConn(std::shared_ptr<h3::ClientStream> s, QuicConnPtr qc) : s_(std::move(s)), qc_(std::move(qc)) {}
  ~l4StreamConn() override { Close(); }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto rd = s_->ReadBody(buf);
    co_return co_await std::move(rd);
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto wr = s_->WriteBody(buf);
    if (auto r = co_await std::move(wr); !r) co_return Fail(r.error());
    co_return buf.size();
  }
  Task<Result<void>> CloseWrite() override {
    auto f = s_->Finish();
    co_return co_await std::move(f);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    s_->Cancel(0);
  }
  netip::AddrPort LocalAddr() const override { return qc_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return qc_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return qc_->GetExecutor(); }

 private:
  std::shared_ptr<h3::ClientStream> s_;
  QuicConnPtr qc_;
  std::atomic<bool> closed_{false};
};

Task<Result<async::LockHold>> HoldUnder(async::Mutex* m) {
  auto lock = m->Hold();
  auto h = co_await std::move(lock);
  if (!h) co_return Fail(errs::Canceled());
  co_return std::move(h);
}

}  // namespace

Task<Result<std::shared_ptr<h3::ClientConn>>> L4Client::dialConn(async::Context ctx) {
  auto lock = HoldUnder(&runLock_);
  auto bound = async::Bind(ctx, std::move(lock));
  auto hold = co_await std::move(bound);
  if (!hold) co_return Fail(hold.error());
  {
    std::lock_guard lk(mu_);
    if (clientConn_) co_return clientConn_;
  }
  if (auto e = runCtx_.Err()) co_return Fail(*e);
  // Ends with the caller or with the client.
  auto [dialCtx, cancel] = async::WithCancel(ctx);
  auto stop = runCtx_.OnDone([cancel = cancel] { cancel(); });
  auto dial = dialFn_(dialCtx);
  auto qc = co_await std::move(dial);
  stop.Release();
  cancel();
  if (!qc) co_return Fail(qc.error());
  auto n = h3::ClientConn::New(*qc);
  auto c = co_await std::move(n);
  if (!c) {
    (*qc)->CloseWithError(0, "client closed");
    co_return Fail(c.error());
  }
  std::lock_guard lk(mu_);
  clientConn_ = *c;
  co_return *c;
}

Task<void> L4Client::closeConn(std::shared_ptr<h3::ClientConn> c) {
  auto lock = runLock_.Hold();
  auto hold = co_await std::move(lock);
  {
    std::lock_guard lk(mu_);
    if (clientConn_ == c) clientConn_.reset();
  }
  c->Quic().CloseWithError(0, "client closed");
}

Task<Result<net::ConnPtr>> L4Client::DialContext(async::Context ctx, std::string, std::string address) {
  auto get = dialConn(ctx);
  auto conn = co_await std::move(get);
  if (!conn) co_return Fail(conn.error());
  h3::Request req;
  req.method = "CONNECT";
  req.authority = address;  // classic CONNECT: the target is "https://" + address, Host = address
  auto open = (*conn)->OpenRequest(std::move(req));
  auto s = co_await std::move(open);
  if (!s) {
    auto drop = closeConn(*conn);
    co_await std::move(drop);
    co_return Fail(s.error());
  }
  auto rr = (*s)->ReadResponse();
  auto bound = async::Bind(ctx, std::move(rr));
  auto resp = co_await std::move(bound);
  if (!resp) {
    (*s)->Cancel();
    co_return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status >= 300) {
    (*s)->Cancel();
    co_return Fail(text::Errorf("CONNECT rejected with status %d", resp->status));
  }
  auto qc = (*conn)->Quic().shared_from_this();
  co_return net::ConnPtr(std::make_shared<l4StreamConn>(*s, std::move(qc)));
}

Result<void> L4Client::Close() {
  std::shared_ptr<h3::ClientConn> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(clientConn_);
  }
  if (c) c->Quic().CloseWithError(0, "client closed");
  return {};
}

}  // namespace zarvo::masque
