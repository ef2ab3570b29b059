#include "engine/transport/vmess/h2.h"

#include <atomic>
#include <mutex>
#include <random>

#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/context_guard.h"
#include "engine/component/http/h2client.h"

namespace zarvo::vmess {

namespace {

using async::Task;

const Error& ErrHostsEmpty() {
  static const Error e("hosts is empty");
  return e;
}

size_t PickHost(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// How long Close lets the end of the request body go out before the
// connection goes (a body write held by flow control would block it).
constexpr auto kH2EndBodyWait = std::chrono::seconds(1);

class H2StreamConn final : public net::Conn {
 public:
  H2StreamConn(net::ConnPtr under, http::H2ClientConnPtr cc, H2Config cfg)
      : under_(std::move(under)), cc_(std::move(cc)), cfg_(std::move(cfg)) {}
  ~H2StreamConn() override { Close(); }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto s = co_await Request();
    if (!s) co_return Fail(s.error());
    co_return co_await (*s)->Read(buf);
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto s = co_await Request();
    if (!s) co_return Fail(s.error());
    co_return co_await (*s)->Write(buf);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    http::H2ClientStreamPtr st;
    {
      std::lock_guard lk(mu_);
      st = stream_;
    }
    if (!st) {
      cc_->Close();
      return;
    }
    async::Spawn(under_->GetExecutor(), EndThenClose(st, cc_));
  }

  netip::AddrPort LocalAddr() const override { return under_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return under_->RemoteAddr(); }
  std::string LocalAddrString() const override { return under_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return under_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return under_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return under_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return under_->GetExecutor(); }
  net::Conn* Upstream() const override { return under_.get(); }

 private:
  static Task<void> EndThenClose(http::H2ClientStreamPtr st, http::H2ClientConnPtr cc) {
    auto end = st->CloseWrite();
    (void)co_await async::Timeout(kH2EndBodyWait, std::move(end));
    cc->Close();
  }

  // The connection's one request, made by whichever of the first read and
  // the first write comes first; the other waits for it. Its outcome holds
  // for the connection's life (no second request after a failure).
  Task<Result<http::H2ClientStreamPtr>> Request() {
    {
      std::lock_guard lk(mu_);
      if (stream_) co_return stream_;
      if (err_) co_return Fail(*err_);
    }
    auto hold = co_await once_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    {
      std::lock_guard lk(mu_);
      if (stream_) co_return stream_;
      if (err_) co_return Fail(*err_);
    }
    auto r = co_await MakeRequest();
    std::lock_guard lk(mu_);
    if (!r) {
      err_ = r.error();
      co_return Fail(r.error());
    }
    stream_ = *r;
    co_return stream_;
  }

  Task<Result<http::H2ClientStreamPtr>> MakeRequest() {
    if (closed_) co_return Fail(errs::Closed());
    if (cfg_.Hosts.empty()) co_return Fail(ErrHostsEmpty());
    http::H2Request req;
    req.method = "PUT";
    req.scheme = "https";
    req.authority = cfg_.Hosts[PickHost(cfg_.Hosts.size())];
    req.path = cfg_.Path.empty() ? "/" : cfg_.Path;
    req.header = {{"Accept-Encoding", "identity"}};
    auto ctx = async::Context::Background();
    auto st = co_await cc_->OpenStream(ctx, req);
    if (!st) co_return Fail(st.error());
    // Ready once the response head came; its status is not judged.
    auto head = co_await (*st)->ReadHead();
    if (!head) {
      (*st)->Reset();
      co_return Fail(head.error());
    }
    co_return *st;
  }

  net::ConnPtr under_;
  http::H2ClientConnPtr cc_;
  const H2Config cfg_;
  std::atomic<bool> closed_{false};
  async::Mutex once_;
  std::mutex mu_;
  http::H2ClientStreamPtr stream_;
  std::optional<Error> err_;
};

}  // namespace

Task<Result<net::ConnPtr>> StreamH2Conn(async::Context ctx, net::ConnPtr conn, H2Config cfg) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto guard = net::SetupContextForConn(ctx, conn);
  // The session runs over conn as it is (prior knowledge: the caller's TLS
  // already chose "h2").
  Result<net::ConnPtr> r = Fail(errs::Closed());
  auto cc = http::NewH2ClientConn(conn);
  if (cc)
    r = net::ConnPtr(std::make_shared<H2StreamConn>(conn, *cc, std::move(cfg)));
  else
    r = Fail(cc.error());
  guard(&r);
  co_return r;
}

}  // namespace zarvo::vmess
