// Handlers of the engine's HTTP server on HTTP/3 request streams.
#include <charconv>

#include <boost/asio/post.hpp>

#include "engine/common/async/timeout.h"
#include "engine/component/http/h3.h"
#include "engine/component/http/internal.h"
#include "engine/component/http/server_internal.h"
#include "lib/h3/conn.h"
#include "platform/platform.h"

namespace zarvo::http {

namespace {

const Error& ErrH3NoHijack() {
  static const Error e("http3: connection cannot be taken over");
  return e;
}

std::string H3SrvLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fields a handler may not set on HTTP/3.
bool H3ConnectionSpecific(std::string_view lowered) {
  return lowered == "connection" || lowered == "keep-alive" || lowered == "proxy-connection" ||
         lowered == "transfer-encoding" || lowered == "upgrade" || lowered == "te";
}

class H3SrvRequest final : public ServerRequest {
 public:
  H3SrvRequest(std::shared_ptr<h3::ServerRequest> r, async::Context ctx)
      : r_(std::move(r)), ctx_(std::move(ctx)) {}
  async::Context Context() const override { return ctx_; }
  Task<Result<size_t>> ReadBody(net::Bytes buf) override {
    auto rd = r_->ReadBody(buf);
    auto n = co_await std::move(rd);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(errs::EOF_());
    co_return *n;
  }

 private:
  std::shared_ptr<h3::ServerRequest> r_;
  async::Context ctx_;
};

class H3SrvWriter final : public ResponseWriter {
 public:
  H3SrvWriter(std::shared_ptr<h3::ServerRequest> r, bool head) : r_(std::move(r)), head_(head) {}
  Header& Headers() override { return hdr_; }
  void WriteHeader(int status) override {
    if (sent_ || status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    auto h = SendHead();
    if (auto r = co_await std::move(h); !r) co_return Fail(r.error());
    if (head_ || b.empty()) co_return b.size();
    auto w = r_->WriteBody(b);
    if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
    co_return b.size();
  }
  Task<Result<void>> Flush() override {
    auto h = SendHead();
    co_return co_await std::move(h);
  }
  bool CanHijack() const override { return false; }
  Task<Result<Hijacked>> Hijack() override { co_return Fail(ErrH3NoHijack()); }

  // After the handler: the head if none went out, then the end.
  Task<void> Finish() {
    auto h = SendHead();
    if (auto r = co_await std::move(h); !r) co_return;
    auto f = r_->Finish();
    (void)co_await std::move(f);
  }

 private:
  Task<Result<void>> SendHead() {
    if (sent_) co_return Result<void>{};
    sent_ = true;
    h3::Response resp;
    resp.status = status_ == 0 ? 200 : status_;
    for (const auto& [k, v] : hdr_) {
      if (!ValidHeaderName(k)) continue;
      std::string name = H3SrvLower(k);
      if (H3ConnectionSpecific(name)) continue;
      resp.headers.push_back({std::move(name), SafeHeaderValue(v)});
    }
    auto w = r_->WriteResponse(std::move(resp));
    co_return co_await std::move(w);
  }

  std::shared_ptr<h3::ServerRequest> r_;
  const bool head_;
  Header hdr_;
  int status_ = 0;
  bool sent_ = false;
};

// Ends a request's context when its QUIC connection ends first (the client
// went away); the watch itself ends with the context.
Task<void> H3WatchConn(std::shared_ptr<quicio::Connection> qc, async::Context ctx, async::CancelFunc cancel) {
  auto wait = qc->WaitClosed();
  auto r = co_await async::Bind(ctx, std::move(wait));
  if (r) cancel();
}

}  // namespace

struct H3Server::Impl {
  Handler handler;
  std::shared_ptr<quicio::Endpoint> ep;
  std::shared_ptr<h3::Server> server;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;

  static Task<void> Serve(std::shared_ptr<Impl> self, std::shared_ptr<h3::ServerRequest> r) {
    const h3::Request& q = r->Req();
    auto [ctx, cancel] = async::WithCancel(self->ctx);
    async::Spawn(r->QuicConn()->GetExecutor(), H3WatchConn(r->QuicConn(), ctx, cancel));
    H3SrvRequest req(r, ctx);
    req.Method = q.method;
    req.Proto = "HTTP/3.0";
    req.ProtoMajor = 3;
    req.Host = q.authority;
    req.RequestURI = q.path;
    SplitTarget(q.path, &req.Path, &req.RawQuery);
    for (const auto& f : q.headers) {
      if (f.name == "host") {
        if (req.Host.empty()) req.Host = f.value;
        continue;
      }
      if (f.name == "content-length") {
        int64_t v = -1;
        auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
        if (ec == std::errc() && p == f.value.data() + f.value.size() && v >= 0) req.ContentLength = v;
      }
      req.Headers.emplace_back(CanonicalHeaderKey(f.name), f.value);
    }
    req.TLS = true;
    req.RemoteAddr = r->RemoteAddr().ToString();
    H3SrvWriter w(r, req.Method == "HEAD");
    auto h = self->handler(req, w);
    co_await std::move(h);
    auto fin = w.Finish();
    co_await std::move(fin);
    cancel();
  }
};

namespace {
Task<void> H3ServeOne(std::weak_ptr<H3Server::Impl> weak, std::shared_ptr<h3::ServerRequest> r) {
  auto self = weak.lock();
  if (!self) co_return;
  auto s = H3Server::Impl::Serve(std::move(self), std::move(r));
  co_await std::move(s);
}
}  // namespace

std::shared_ptr<H3Server> H3Server::Listen(net::PacketConnPtr pc, quic::EndpointConfig ec, Handler handler,
                                           std::function<net::Executor()> connectionExecutor,
                                           std::function<void(quicio::Connection&)> onAccept) {
  std::shared_ptr<H3Server> s(new H3Server());
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  const net::Executor ex = pc->GetExecutor();
  // experimental.quic-go-disable-gso, as the executor left it.
  quicio::ListenOptions opts;
  opts.io = quicio::IoOptionsFrom(platform::GetEnv);
  opts.io.connection_executor = std::move(connectionExecutor);
  impl->ep = quicio::Endpoint::Listen(std::move(pc), std::move(ec), std::move(opts));
  std::weak_ptr<Impl> weak = impl;
  h3::Config hc;
  if (onAccept)
    hc.on_accept = [onAccept = std::move(onAccept)](quicio::Connection& qc) -> Result<void> {
      onAccept(qc);
      return {};
    };
  impl->server = std::make_shared<h3::Server>(
      [weak](std::shared_ptr<h3::ServerRequest> r) { return H3ServeOne(weak, std::move(r)); }, hc);
  async::Spawn(ex, h3::Server::Serve(impl->server, impl->ep));
  s->impl_ = std::move(impl);
  return s;
}

H3Server::~H3Server() { Close(); }

netip::AddrPort H3Server::Addr() const { return impl_->ep->Addr(); }

void H3Server::Close() {
  if (!impl_) return;
  impl_->cancel();
  impl_->ep->Close();
}

}  // namespace zarvo::http
