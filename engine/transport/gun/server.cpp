// The server half: an HTTP handler that turns gRPC calls into streams.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/format.h"
#include "engine/transport/gun/gun.h"

namespace zarvo::gun {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view HeaderValue(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (EqualFold(k, name)) return v;
  return {};
}

// What a stream may touch of its request while the handler runs. The
// request and the response writer die with the handler's task, and a stream
// may be kept (or read in the background by a deadline wrapper) beyond it:
// once the handler has returned every body operation fails with the
// closed-connection error, and the handler waits for those in flight.
struct HandlerSession {
  http::ServerRequest* req;
  http::ResponseWriter* w;
  std::mutex mu;
  bool over = false;
  int inflight = 0;
  async::Notifier idle;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;

  HandlerSession(http::ServerRequest* r, http::ResponseWriter* rw) : req(r), w(rw) {
    std::tie(ctx, cancel) = async::WithCancel(async::Context::Background());
  }
  bool Enter() {
    std::lock_guard lk(mu);
    if (over) return false;
    ++inflight;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lk(mu);
      --inflight;
    }
    idle.Notify();
  }
  // Ends the session; in-flight operations are cancelled and awaited.
  Task<void> End() {
    {
      std::lock_guard lk(mu);
      over = true;
    }
    cancel();
    for (;;) {
      const uint64_t gen = idle.Generation();
      {
        std::lock_guard lk(mu);
        if (inflight == 0) co_return;
      }
      if (!co_await idle.Wait(gen)) co_return;
    }
  }
};

// Runs one body operation of the session: refused once the session is
// over (the request is gone then: start is not even called), cut short when
// it ends, and counted while it runs.
template <class T>
Task<Result<T>> Guarded(std::shared_ptr<HandlerSession> s, std::function<Task<Result<T>>(HandlerSession&)> start) {
  if (!s->Enter()) co_return Fail(errs::Closed());
  auto op = start(*s);
  auto r = co_await async::Bind(s->ctx, std::move(op));
  s->Leave();
  co_return r;
}

class RequestBody final : public BodyReader {
 public:
  explicit RequestBody(std::shared_ptr<HandlerSession> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(net::Bytes b) override {
    std::function<Task<Result<size_t>>(HandlerSession&)> start = [b](HandlerSession& s) { return s.req->ReadBody(b); };
    auto op = Guarded(s_, std::move(start));
    auto r = co_await std::move(op);
    if (!r && !Is(r.error(), errs::EOF_())) co_return Fail(text::Errorf("h2: %s", r.error().Text()));
    co_return r;
  }
  void Close() override { s_->cancel(); }

 private:
  std::shared_ptr<HandlerSession> s_;
};

class ResponseBody final : public BodyWriter {
 public:
  explicit ResponseBody(std::shared_ptr<HandlerSession> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    return Guarded<size_t>(s_, [b](HandlerSession& s) { return s.w->Write(b); });
  }
  bool CanFlush() const override { return true; }
  Task<Result<void>> Flush() override {
    return Guarded<void>(s_, [](HandlerSession& s) { return s.w->Flush(); });
  }

 private:
  std::shared_ptr<HandlerSession> s_;
};

// The stream as the connection handler sees it: writes are serialised and,
// once the handler has returned, fail with the closed-connection error.
class h2ConnWrapper final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    net::detail::CheckExecutor(*this);
    auto hold = co_await access_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (closed_) co_return Fail(errs::Closed());
    co_return co_await conn_->Write(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    net::detail::CheckExecutor(*this);
    auto hold = co_await access_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (closed_) co_return Fail(errs::Closed());
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  // Buffers reach the stream's own WriteBuffer through the deadline wrapper.
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  Task<void> MarkClosed() {
    auto hold = co_await access_.Hold();
    closed_ = true;
  }

 private:
  async::Mutex access_;
  bool closed_ = false;
};

struct HandlerState {
  std::string path;
  ConnHandler handler;
  http::Handler fallback;
};

Task<Result<InitResult>> ServerInit(std::shared_ptr<HandlerSession> session, netip::AddrPort remote) {
  co_return InitResult{std::make_shared<RequestBody>(std::move(session)), {}, remote};
}

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> Serve(std::shared_ptr<const HandlerState> st, http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.Path != st->path || req.Method != "POST" ||
      !HeaderValue(req.Headers, "Content-Type").starts_with("application/grpc")) {
    co_await st->fallback(req, w);
    co_return;
  }
  w.Headers().push_back({"Content-Type", "application/grpc"});
  w.Headers().push_back({"TE", "trailers"});
  w.WriteHeader(200);
  // The call ends OK when the handler is done with the stream; a gRPC
  // client takes a call that ends without a status for a failed one.
  w.Trailers().push_back({"Grpc-Status", "0"});
  auto session = std::make_shared<HandlerSession>(&req, &w);
  // The response head goes out now: a client waits for it before it reads.
  (void)co_await ResponseBody(session).Flush();

  netip::AddrPort remote;
  if (auto a = netip::ParseAddrPort(req.RemoteAddr)) remote = netip::AddrPort(a->addr().Unmap(), a->port());
  Conn::Options o;
  o.init = [session, remote] { return ServerInit(session, remote); };
  o.writer = std::make_shared<ResponseBody>(session);
  const net::Executor ex = co_await boost::asio::this_coro::executor;
  auto conn = Conn::New(ex, std::move(o));
  conn->StartInit();
  auto wrapped = std::make_shared<h2ConnWrapper>(net::deadline::NewDeadlineConn(conn));
  co_await st->handler(wrapped);
  co_await wrapped->MarkClosed();
  conn->Close();
  co_await session->End();
}

}  // namespace

http::Handler NewServerHandler(std::string serviceName, ConnHandler handler, http::Handler fallback) {
  auto st = std::make_shared<const HandlerState>(
      HandlerState{ServiceNameToPath(serviceName), std::move(handler), std::move(fallback)});
  return [st](http::ServerRequest& req, http::ResponseWriter& w) { return Serve(st, req, w); };
}

}  // namespace zarvo::gun
